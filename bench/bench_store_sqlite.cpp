// SQLite as a user would set it up for a shared object store: one database file in
// the root, WAL journal, synchronous=OFF (no fsync, as the cache does none), one
// table keyed by the 32-byte id, one autocommitted INSERT per put and one prepared
// SELECT per get. Everything else keeps SQLite's defaults.
#include <sqlite3.h>
#include <stdio.h>

#include "bench_store.h"

namespace wqbench {

namespace {

// Keeps one connection and two compiled statements per object, which put and get rebind, step and
// reset each time. prepare() leaves the table and journal mode in the file and closes again;
// open() then compiles the statements, which needs that table to exist. Failures in set-up go
// through one helper that prints SQLite's message.
const char sqlite_file_name[] = "/bench.sqlite";
const int sqlite_busy_ms = 60000;

class SqliteStore : public Store {
public:
    SqliteStore() : m_db(nullptr), m_insert(nullptr), m_select(nullptr) {}
    ~SqliteStore() override { close(); }

    const char *name() const override { return "sqlite"; }

    bool prepare(const std::string &root) override {
        if (!open_db(root)) return false;
        // WAL mode is recorded in the database file, so later connections inherit it. The
        // synchronous setting belongs to a connection, which is why open() sets that one each
        // time.
        const bool ok = exec("PRAGMA journal_mode=WAL") &&
                        exec("CREATE TABLE IF NOT EXISTS obj(id BLOB PRIMARY KEY NOT NULL, data BLOB NOT NULL)");
        close();
        return ok;
    }

    bool open(const std::string &root, size_t) override {
        if (!open_db(root)) return false;
        if (!exec("PRAGMA synchronous=OFF")) return false;
        if (sqlite3_prepare_v2(m_db, "INSERT INTO obj(id, data) VALUES(?1, ?2)", -1, &m_insert, nullptr) != SQLITE_OK)
            return report("prepare insert");
        if (sqlite3_prepare_v2(m_db, "SELECT data FROM obj WHERE id = ?1", -1, &m_select, nullptr) != SQLITE_OK)
            return report("prepare select");
        return true;
    }

    void close() override {
        // Statements go first: sqlite3_close refuses a connection that still has unfinalized ones.
        // Finalizing null does nothing, so this also works after a partial open or a second call.
        sqlite3_finalize(m_insert);
        sqlite3_finalize(m_select);
        m_insert = m_select = nullptr;
        if (m_db) sqlite3_close(m_db);
        m_db = nullptr;
    }

    bool put(const ObjectId &id, const unsigned char *data, size_t size) override {
        // SQLITE_STATIC makes SQLite keep the caller's pointers without copying, so the bytes must
        // stay put until the step is done.
        sqlite3_bind_blob(m_insert, 1, id.bytes, (int)sizeof(id.bytes), SQLITE_STATIC);
        sqlite3_bind_blob(m_insert, 2, data, (int)size, SQLITE_STATIC);
        const int rc = sqlite3_step(m_insert);
        // Without the reset the next bind would be refused. The result is taken from the step; an
        // id already in the table breaks the primary key, so put returns false.
        sqlite3_reset(m_insert);
        return rc == SQLITE_DONE;
    }

    bool get(const ObjectId &id, uint64_t number, size_t size) override {
        sqlite3_bind_blob(m_select, 1, id.bytes, (int)sizeof(id.bytes), SQLITE_STATIC);
        bool ok = false;
        if (sqlite3_step(m_select) == SQLITE_ROW) {
            // The blob belongs to the statement and is gone after the reset, so it is checked in
            // place first. The reset also ends the read transaction, which would otherwise hold
            // back WAL checkpoints.
            const unsigned char *p = static_cast<const unsigned char *>(sqlite3_column_blob(m_select, 0));
            ok = (size_t)sqlite3_column_bytes(m_select, 0) == size && check_payload(p, size, number);
        }
        sqlite3_reset(m_select);
        return ok;
    }

    bool put_many(const std::vector<ObjectId> &ids, const std::vector<uint64_t> &numbers, size_t size) override {
        // BEGIN suspends autocommit, so the rows are committed together instead of one by one.
        // After a failure the result stays false even if the ROLLBACK succeeds.
        if (!exec("BEGIN")) return false;
        const bool ok = Store::put_many(ids, numbers, size);
        return exec(ok ? "COMMIT" : "ROLLBACK") && ok;
    }

private:
    bool open_db(const std::string &root) {
        const std::string path = root + sqlite_file_name;
        if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
            return report("open");
        // A connection that finds the database locked by another process retries for up to 60000
        // ms, one minute, before its call fails with SQLITE_BUSY.
        sqlite3_busy_timeout(m_db, sqlite_busy_ms);
        return true;
    }

    bool exec(const char *sql) {
        if (sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return report(sql);
        return true;
    }

    // Always returns false, so a caller can return its result directly. A failed open usually
    // still leaves a handle, which holds the message and which close() must release.
    bool report(const char *what) {
        fprintf(stderr, "sqlite: %s: %s\n", what, m_db ? sqlite3_errmsg(m_db) : "no database");
        return false;
    }

    sqlite3 *m_db;
    sqlite3_stmt *m_insert;
    sqlite3_stmt *m_select;
};

} // namespace

std::unique_ptr<Store> make_sqlite_store() { return std::unique_ptr<Store>(new SqliteStore()); }

} // namespace wqbench
