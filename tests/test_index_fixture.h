// Shared fixture of the index object tests: an index of the test's own over a
// local shared block and pending list, index files laid out byte by byte (without
// the library's serialiser), and captured trace lines.
#ifndef WQ_TEST_INDEX_FIXTURE_H
#define WQ_TEST_INDEX_FIXTURE_H

#include <gtest/gtest.h>
#include "support/index_probe.h"
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/hex.h"
#include "support/test_objects.h"
#include "support/test_support.h"
#include "support/trace_capture.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

namespace wqtest_index {

inline WQCacheDesc desc(unsigned n) { return wqtest::object_desc(n); }
inline std::string payload(unsigned n, uint32_t size) { return wqtest::object_bytes(n, size); }

inline void put_le(std::string &out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out += (char)((v >> (8 * i)) & 0xFF);
}

inline uint64_t get_le(const std::string &in, size_t at, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | (unsigned char)in[at + i];
    return v;
}

inline std::string header(uint32_t replace_idx, uint8_t minor, uint8_t main, uint16_t generation) {
    std::string h;
    put_le(h, replace_idx, 4);
    h += (char)minor;
    h += (char)main;
    put_le(h, generation, 2);
    return h;
}

// One record in the file's layout: mark, id, flag, size, reserved, opened, time, name.
inline std::string record(unsigned n, uint32_t size, int64_t access_time = 1000, uint8_t opened = 0,
                          uint8_t flag = 0) {
    std::string r;
    r += (char)0xFF;
    WQCacheDesc d = desc(n);
    r.append((const char *)d.file_id, 32);
    r += (char)flag;
    put_le(r, size, 4);
    put_le(r, 0, 4);
    r += (char)opened;
    put_le(r, (uint64_t)access_time, 8);
    r.append(256, '\0');
    return r;
}

class IndexFixture : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.path().c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        ASSERT_FALSE(root.empty());
        memset(&global, 0, sizeof(global));
        list_header = static_cast<wq_pending_header *>(calloc(1, sizeof(wq_pending_header)));
        list_header->capacity = cache_shared_slots;
        slots = calloc(1, cache_shared_size);
        unsetenv("WQCACHE_TEST_FREE_BYTES");
    }
    void TearDown() override {
        if (idx) {
            idx->uninitialize();
            delete idx;
        }
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        free(slots);
        free(list_header);
        wqcfg_set_cache_dir(nullptr);
    }

    // Makes the index and loads whatever index file there is.
    void open_index() {
        idx = new WQCacheIndex(&g_index_mutex, list_header, &slots, global, &dirty_flag);
        idx->init();
    }
    // A second load as wqcache_delete_dir runs it: tables emptied first.
    int reload_from_disk() {
        idx->uninitialize();
        WQ_Mutex_Hold g(g_index_mutex);
        return WQIndexArrange::load_map(*idx);
    }

    std::string index_path() const { return root + "/wqcache.idx"; }
    // Where the entries keep object n: root/h/hl/<64 hex digits>.dat.
    std::string data_path(unsigned n) const {
        WQCacheDesc d = desc(n);
        const std::string h = wqtest::hex_of(d.file_id, 1);
        return root + wqtest::native("/" + h.substr(0, 1) + "/" + h + "/" + wqtest::hex_of(d.file_id, 32) + ".dat");
    }
    std::string index_bytes() const { return wqtest::read_file(index_path()); }
    void put_index(const std::string &bytes) {
        std::filesystem::create_directories(root);
        wqtest::write_file(index_path(), bytes);
    }

    WQCacheEntry *known(unsigned n) const { return WQIndexObserver::recorded(*idx, desc(n).file_id); }
    WQCacheEntry *pending(unsigned n) const { return WQIndexObserver::pending(*idx, desc(n).file_id); }
    bool listed(unsigned n) {
        WQCacheDesc d = desc(n);
        WQ_Mutex_Hold g(g_index_mutex);
        return WQIndexObserver::listed(*idx, &d);
    }

    // Opens object n for writing and stores `size` bytes of its payload, the way
    // wqcache_write_raw_data does. Returns write_entry's result.
    int write_object(unsigned n, uint32_t size, WQCacheEntry **out = nullptr) {
        WQCacheDesc d = desc(n);
        WQCacheEntry *e = nullptr;
        EXPECT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &e));
        if (!e) return -100;
        if (out) *out = e;
        std::string bytes = payload(n, size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        EXPECT_EQ(0, e->write_raw_data(&head, size, (const unsigned char *)bytes.data()));
        return idx->write_entry(e);
    }

    bool has_line(int level, const std::string &text) const { return trace.has_line(level, text); }
    bool has_line_starting(int level, const std::string &prefix) const {
        return trace.has_line_starting(level, prefix);
    }

    wqtest::TempDir tmp;
    std::string root;
    index_info global;   // stands for the shared block
    wq_pending_header *list_header = nullptr;
    void *slots = nullptr;
    uint32_t dirty_flag = 0;
    WQCacheIndex *idx = nullptr;
    wqtest::TraceCapture trace{2};
    std::vector<wqtest::TraceLine> &lines = trace.lines;
};

} // namespace wqtest_index

#endif
