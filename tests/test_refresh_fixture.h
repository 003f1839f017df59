// Shared fixture of the refresh, eviction and recovery tests: an index object of
// the test's own over a local shared block and pending list, index files crafted
// byte by byte, and data files at the paths the entries use.
#ifndef WQ_TEST_REFRESH_FIXTURE_H
#define WQ_TEST_REFRESH_FIXTURE_H

#include <gtest/gtest.h>
#include "support/index_probe.h"
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "helpers/refresh_common.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

#include "support/hex.h"
#include "support/trace_capture.h"

namespace wqtest_refresh {

using wqtest::hex_of;

// Where the entries keep object n: root/h/hl/<64 hex digits>.dat.
inline std::string data_path_of(const std::string &root, unsigned n) {
    // A file_id whose first byte is 0x01 gives h = "01", so the path runs root/0/01/01....dat: the
    // first digit, then the first byte, then all 32 bytes.
    WQCacheDesc d = desc_of(n);
    std::string h = hex_of(d.file_id, 1);
    return root + wqtest::native("/" + h.substr(0, 1) + "/" + h + "/" + hex_of(d.file_id, 32) + ".dat");
}

// Parent directories are made first, so a test can place a data file in a tree that does not exist
// yet.
inline void put_file(const std::string &path, const std::string &bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    wqtest::write_file(path, bytes);
}

// Both version numbers come from the caller, so a test can craft a header of another format, as
// the recovery cases do with main version 2.
inline std::string header_bytes(uint32_t replace_idx, uint8_t minor, uint8_t main, uint16_t generation) {
    unsigned char buf[index_header_size];
    WQ_Byte_Stream s(buf, sizeof(buf));
    write_index_header(s, replace_idx, minor, main, generation);
    return std::string((const char *)buf, s.position);
}

// The string is cut to the bytes written, not the size of the buffer. The positions in the tests
// rest on this: records of 307 bytes behind a header of 8 start at 8, 315 and 622.
inline std::string record_bytes(const index_record &r) {
    unsigned char buf[index_record_buffer_size] = {};
    WQ_Byte_Stream s(buf, sizeof(buf));
    write_index_record(s, r);
    return std::string((const char *)buf, s.position);
}

// When ok is false, the other fields still hold their defaults and say nothing about the file.
struct ParsedIndex {
    bool ok = false;
    uint32_t replace_idx = 0;
    uint8_t minor = 0, main = 0;
    uint16_t generation = 0;
    std::vector<index_record> records;
};

inline ParsedIndex parse_index(const std::string &bytes) {
    ParsedIndex p;
    // The first test keeps the unsigned subtraction from wrapping on a short file. The second
    // wants whole records only: 622 bytes pass, since 614 is 2 * 307, while 722 leave a rest of
    // 100 and fail.
    if (bytes.size() < (size_t)index_header_size || (bytes.size() - index_header_size) % index_record_size != 0)
        return p;
    std::vector<unsigned char> buf(bytes.begin(), bytes.end());
    WQ_Byte_Stream s(buf.data(), (uint32_t)buf.size());
    read_index_header(s, &p.replace_idx, &p.minor, &p.main, &p.generation);
    while (s.position < buf.size()) {
        index_record r;
        memset(&r, 0, sizeof(r));
        read_index_record(s, r);
        p.records.push_back(r);
    }
    p.ok = true;
    return p;
}

class IndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.path().c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        ASSERT_FALSE(root.empty());
        memset(&global, 0, sizeof(global));
        header = static_cast<wq_pending_header *>(calloc(1, sizeof(wq_pending_header)));
        header->capacity = cache_shared_slots;
        slots = calloc(1, cache_shared_size);
    }
    void TearDown() override {
        // idx is null if the test never opened an index. It has to go before slots and header are
        // freed, because it was given pointers to both.
        if (idx) {
            idx->uninitialize();
            delete idx;
        }
        free(slots);
        free(header);
        wqcfg_set_cache_dir(nullptr);
    }

    // Makes the index and loads the index file as it stands.
    void open_index() {
        idx = new WQCacheIndex(&g_index_mutex, header, &slots, global, &dirty_flag);
        idx->init();
        // Tests start from a local copy equal to the shared block, so any later difference is one
        // they made themselves.
        ASSERT_EQ(0, memcmp(&wqtest::local_info(*idx), &global, sizeof(global)));
    }

    std::string index_path() const { return root + wqtest::native("/wqcache.idx"); }
    std::string data_path(unsigned n) const { return data_path_of(root, n); }

    // The record an entry of object n would write, with its data file put in place.
    index_record record(unsigned n, uint32_t size, int64_t access_time = 100, bool with_data = true) {
        index_record r;
        memset(&r, 0, sizeof(r));
        r.record_mark = 0xFF;
        WQCacheDesc d = desc_of(n);
        memcpy(r.file_id, d.file_id, 32);
        r.compress_data_size = size;
        r.access_time = access_time;
        set_name(r, data_path(n));
        // The data file is written at once, even if the record is never put into an index. Its
        // length equals compress_data_size.
        if (with_data) put_file(data_path(n), payload_of(n, size));
        return r;
    }
    static void set_name(index_record &r, const std::string &path) {
        std::u16string name = wq_utf8_to_utf16(path.c_str());
        memset(r.data_file_name, 0, sizeof(r.data_file_name));
        // UTF-16 units take two bytes, so 100 units fill 200. A longer path is cut at the end of
        // the field, with no zero behind it.
        memcpy(r.data_file_name, name.data(), std::min(sizeof(r.data_file_name), name.size() * 2));
    }

    // Replaces the whole file but leaves global alone. To play a compaction by another process,
    // the test must also set local_version_num and append_pos.
    void write_index(const std::vector<index_record> &recs, uint16_t generation = 0, uint32_t replace_idx = 0) {
        std::string bytes = header_bytes(replace_idx, index_minor_version, index_main_version, generation);
        for (const index_record &r : recs) bytes += record_bytes(r);
        put_file(index_path(), bytes);
    }
    // The shared end does not move with the file. Three records appended at 315 with append_pos
    // set to 929 leave the third one outside the run.
    void append_to_index(const std::string &bytes) {
        put_file(index_path(), wqtest::read_file(index_path()) + bytes);
    }
    ParsedIndex read_index() const { return parse_index(wqtest::read_file(index_path())); }

    // An object can be in one table and not the other: reading its record moves a pending entry to
    // the recorded ones, and the same pointer then comes back from entry().
    WQCacheEntry *entry(unsigned n) const { return WQIndexObserver::recorded(*idx, desc_of(n).file_id); }
    WQCacheEntry *pending(unsigned n) const { return WQIndexObserver::pending(*idx, desc_of(n).file_id); }

    // The index operations below expect the mutex held by their caller.
    int refresh() {
        WQ_Mutex_Hold g(g_index_mutex);
        return WQIndexArrange::refresh_map(*idx);
    }
    int evict() {
        WQ_Mutex_Hold g(g_index_mutex);
        return WQIndexArrange::evict(*idx);
    }
    // The deletions an eviction left, run to their end as later operations would.
    bool finish_deletions() {
        WQ_Mutex_Hold g(g_index_mutex);
        return WQIndexArrange::finish_deletions(*idx);
    }

    bool has_line_starting(int level, const std::string &prefix) const {
        return trace.has_line_starting(level, prefix);
    }
    bool has_level0_line() const {
        for (const wqtest::TraceLine &l : lines)
            if (l.level == 0) return true;
        return false;
    }

    wqtest::TempDir tmp;
    std::string root;
    index_info global;            // stands for the shared block
    // Set to 1 before refresh(), it makes the index rebuild global from the file. It is 0 again
    // after success and stays 1 if recovery fails.
    uint32_t dirty_flag = 0;      // stands for the shared mark of an operation under way
    wq_pending_header *header = nullptr;
    void *slots = nullptr;        // stands for the mapped slots
    WQCacheIndex *idx = nullptr;
    wqtest::TraceCapture trace{0};
    // Bound to a member of trace, so it must stay declared below it.
    std::vector<wqtest::TraceLine> &lines = trace.lines;
};

} // namespace wqtest_refresh

#endif
