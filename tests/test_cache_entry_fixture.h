// Shared fixture of the cache entry tests: a cache root of the test's own, captured
// trace lines, and data file paths computed independently of the entry.
#ifndef WQ_TEST_CACHE_ENTRY_FIXTURE_H
#define WQ_TEST_CACHE_ENTRY_FIXTURE_H

#include <gtest/gtest.h>
#include "support/index_probe.h"
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "support/hex.h"
#include "support/trace_capture.h"
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"

namespace wqtest_entry {

inline WQCacheDesc make_desc(unsigned char first, unsigned char fill = 0x11) {
    WQCacheDesc d;
    for (int i = 0; i < 32; ++i) d.file_id[i] = (unsigned char)(fill + i);
    d.file_id[0] = first;
    return d;
}

using wqtest::hex_of;

// root "/" h "/" hl: the leaf directory of an object.
inline std::string leaf_dir(const std::string &root, const WQCacheDesc &d) {
    return root + wqtest::native("/" + hex_of(d.file_id, 1).substr(0, 1) + "/" + hex_of(d.file_id, 1));
}

inline std::string data_path(const std::string &root, const WQCacheDesc &d) {
    return leaf_dir(root, d) + wqtest::native("/" + hex_of(d.file_id, 32) + ".dat");
}

inline std::string u8(const char16_t *s) { return wq_utf16_to_utf8(s); }

class EntryTest : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.path().c_str());
        root = u8(wqcfg_get_cache_dir_unicode());
        ASSERT_FALSE(root.empty());
    }
    void TearDown() override { wqcfg_set_cache_dir(nullptr); }
    bool has_line(int level, const std::string &text) const { return trace.has_line(level, text); }
    bool has_line_starting(int level, const std::string &prefix) const {
        return trace.has_line_starting(level, prefix);
    }
    static std::string tag(WQCacheEntry &e) { return std::string("[V120] [") + wqtest::entry_state(&e).obj_key + "] "; }

    // A record as the index file would hold it for an object of `size` stored bytes.
    index_record make_record(const WQCacheDesc &d, uint32_t size, uint32_t reserved = 0, uint8_t flag = 0,
                             uint8_t opened = 0, int64_t access_time = 1000) const {
        index_record r;
        memset(&r, 0, sizeof(r));
        r.record_mark = 0xFF;
        memcpy(r.file_id, d.file_id, 32);
        r.compress_flag = flag;
        r.compress_data_size = size;
        r.reserved = reserved;
        r.opened = opened;
        r.access_time = access_time;
        std::u16string name = wq_utf8_to_utf16(data_path(root, d).c_str());
        memcpy(r.data_file_name, name.data(), std::min(sizeof(r.data_file_name), name.size() * 2));
        return r;
    }

    wqtest::TempDir tmp;
    std::string root;
    wqtest::TraceCapture trace{0};
    std::vector<wqtest::TraceLine> &lines = trace.lines;
};

} // namespace wqtest_entry

#endif
