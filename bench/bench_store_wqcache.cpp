// The cache through its exported interface, as a caller uses it: a put opens the
// object for writing, writes its bytes and releases it; a get opens it for reading,
// borrows its bytes with wqcache_read and releases it.
#include <stdio.h>
#include <string.h>

#include "bench_store.h"
#include "orb_conf_wqcache.h"
#include "support/util/wq_config.h"

namespace wqbench {

namespace {

class CacheStore : public Store {
public:
    CacheStore() : m_open(false) {}
    ~CacheStore() override { close(); }

    const char *name() const override { return "wqcache"; }

    // Several processes meet in wqcache_init; nothing has to exist before.
    bool prepare(const std::string &) override { return true; }

    bool open(const std::string &root, size_t) override {
        wqcfg_set_cache_dir(root.c_str());
        if (wqcache_init() != 0) {
            fprintf(stderr, "wqcache: wqcache_init failed\n");
            return false;
        }
        m_open = true;
        return true;
    }

    void close() override {
        if (m_open) wqcache_cleanup();
        m_open = false;
    }

    bool put(const ObjectId &id, const unsigned char *data, size_t size) override {
        WQCacheDesc desc;
        memcpy(desc.file_id, id.bytes, sizeof(desc.file_id));
        void *handle = nullptr;
        const int32_t opened = wqcache_open(&desc, 1, &handle);
        if (handle == nullptr) return false;
        bool ok = false;
        if (opened == Cache_W_Ready) {
            cache_head head;
            memset(&head, 0, sizeof(head));
            ok = wqcache_write_raw_data(handle, data, (uint32_t)size, &head) == 0;
        }
        wqcache_release(handle, 0);
        return ok;
    }

    bool get(const ObjectId &id, uint64_t number, size_t size) override {
        WQCacheDesc desc;
        memcpy(desc.file_id, id.bytes, sizeof(desc.file_id));
        void *handle = nullptr;
        const int32_t opened = wqcache_open(&desc, 0, &handle);
        if (handle == nullptr) return false;
        bool ok = false;
        if (opened == Cache_R_Ready) {
            cache_head head;
            unsigned char *data = nullptr;
            ok = wqcache_read(handle, &head, &data) == 0 && head.compress_data_size == size &&
                 check_payload(data, size, number);
        }
        wqcache_release(handle, 0);
        return ok;
    }

private:
    bool m_open;
};

} // namespace

std::unique_ptr<Store> make_wqcache_store() { return std::unique_ptr<Store>(new CacheStore()); }

} // namespace wqbench
