// LMDB as a user would set it up for a shared object store: one environment in the
// root opened with MDB_NOSYNC (no fsync, as the cache does none), the unnamed
// database keyed by the 32-byte id, one write transaction per put and one read-only
// transaction per get. The map is sized well above what any run stores.
#include <lmdb.h>
#include <stdio.h>

#include "bench_store.h"

namespace wqbench {

namespace {

// Runs each operation in a transaction of its own on an environment that open() sets up and
// close() tears down. The handle from open() serves all later transactions, so open() must succeed
// before a put or get. Writes share one insert helper, and the caller of that helper decides
// whether to commit or abort. The cast comes before the shift because 8 << 30 (8 GiB) would
// overflow an int.
const size_t lmdb_map_bytes = (size_t)8 << 30;

class LmdbStore : public Store {
public:
    LmdbStore() : m_env(nullptr), m_dbi(0) {}
    ~LmdbStore() override { close(); }

    const char *name() const override { return "lmdb"; }

    // Opening once creates the environment's files and closing releases them, so no handle is left
    // over when the processes open the root. The size 0 is ignored.
    bool prepare(const std::string &root) override {
        const bool ok = open(root, 0);
        close();
        return ok;
    }

    bool open(const std::string &root, size_t) override {
        if (!check(mdb_env_create(&m_env), "env_create")) return false;
        if (!check(mdb_env_set_mapsize(m_env, lmdb_map_bytes), "set_mapsize")) return false;
        if (!check(mdb_env_open(m_env, root.c_str(), MDB_NOSYNC, 0600), "env_open")) return false;
        // A named or unnamed database can only be opened inside a transaction. The handle outlives
        // it only if the commit succeeds; after an abort it would be invalid.
        MDB_txn *txn = nullptr;
        if (!check(mdb_txn_begin(m_env, nullptr, 0, &txn), "txn_begin")) return false;
        if (!check(mdb_dbi_open(txn, nullptr, 0, &m_dbi), "dbi_open")) {
            mdb_txn_abort(txn);
            return false;
        }
        return check(mdb_txn_commit(txn), "txn_commit");
    }

    void close() override {
        // Also needed after a failed mdb_env_open, which leaves the created handle to be closed.
        // Clearing the pointer lets the destructor call this again after an explicit close.
        if (m_env) mdb_env_close(m_env);
        m_env = nullptr;
    }

    bool put(const ObjectId &id, const unsigned char *data, size_t size) override {
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(m_env, nullptr, 0, &txn) != 0) return false;
        if (!put_in(txn, id, data, size)) {
            mdb_txn_abort(txn);
            return false;
        }
        // The commit frees the transaction even when it fails, so no abort may follow it.
        return mdb_txn_commit(txn) == 0;
    }

    bool get(const ObjectId &id, uint64_t number, size_t size) override {
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(m_env, nullptr, MDB_RDONLY, &txn) != 0) return false;
        MDB_val key{sizeof(id.bytes), const_cast<unsigned char *>(id.bytes)};
        MDB_val val{0, nullptr};
        // The value points straight into the map and is valid only until the transaction ends, so
        // the check has to run before the abort. Size is compared first, so the check never reads
        // past a shorter value.
        const bool ok = mdb_get(txn, m_dbi, &key, &val) == 0 && val.mv_size == size &&
                        check_payload(static_cast<const unsigned char *>(val.mv_data), size, number);
        mdb_txn_abort(txn);
        return ok;
    }

    bool put_many(const std::vector<ObjectId> &ids, const std::vector<uint64_t> &numbers, size_t size) override {
        // One buffer serves every object, since mdb_put copies the bytes before the next stamp
        // overwrites them. A failure at any object aborts the lot.
        AlignedBuffer buf(size, 4096);
        fill_pattern(buf.data(), size);
        MDB_txn *txn = nullptr;
        if (mdb_txn_begin(m_env, nullptr, 0, &txn) != 0) return false;
        for (size_t k = 0; k < ids.size(); ++k) {
            stamp_payload(buf.data(), size, numbers[k]);
            if (!put_in(txn, ids[k], buf.data(), size)) {
                mdb_txn_abort(txn);
                return false;
            }
        }
        return mdb_txn_commit(txn) == 0;
    }

private:
    bool put_in(MDB_txn *txn, const ObjectId &id, const unsigned char *data, size_t size) {
        MDB_val key{sizeof(id.bytes), const_cast<unsigned char *>(id.bytes)};
        MDB_val val{size, const_cast<unsigned char *>(data)};
        // With flags 0, an id already present gets its value replaced.
        return mdb_put(txn, m_dbi, &key, &val, 0) == 0;
    }

    bool check(int rc, const char *what) {
        if (rc == 0) return true;
        fprintf(stderr, "lmdb: %s: %s\n", what, mdb_strerror(rc));
        return false;
    }

    MDB_env *m_env;
    MDB_dbi m_dbi;
};

} // namespace

std::unique_ptr<Store> make_lmdb_store() { return std::unique_ptr<Store>(new LmdbStore()); }

} // namespace wqbench
