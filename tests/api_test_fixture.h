// Shared fixture of the interface tests: the cache as a caller sees it, through the
// exported functions of the shared library, over a cache root of the test's own.
#ifndef WQ_API_TEST_FIXTURE_H
#define WQ_API_TEST_FIXTURE_H

#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "helpers/api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

#include "support/hex.h"
#include "support/trace_capture.h"

namespace wqtest_api {

using wqtest::hex_of;

// Gives a test its own cache root in a temporary directory, but leaves the module uninitialised: a
// test or derived fixture calls wqcache_init itself, and write_new and bytes_of need that first.
class ApiFixture : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.path().c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        ASSERT_FALSE(root.empty());
    }
    // Cleanup runs while the root is still configured and tmp, a member, still exists; the
    // directory setting is reset after that.
    void TearDown() override {
        wqcache_cleanup();
        wqcfg_set_cache_dir(nullptr);
    }
    bool has_line(int level, const std::string &text) const { return trace.has_line(level, text); }
    bool has_line_starting(int level, const std::string &prefix) const {
        return trace.has_line_starting(level, prefix);
    }

    std::string index_path() const { return root + "/wqcache.idx"; }
    // Data files lie two levels down, by first hex digit and first byte: a file_id starting with
    // ba 78 is at root/b/ba/ under a 64-digit name that begins ba78.
    std::string data_path(const std::string &key) const {
        WQCacheDesc d = key_desc(key);
        std::string h = hex_of(d.file_id, 1);
        return root + "/" + h.substr(0, 1) + "/" + h + "/" + hex_of(d.file_id, 32) + ".dat";
    }

    // Opens key for writing and stores its bytes; the handle stays held.
    void *write_new(const std::string &key, uint32_t size) {
        WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        // EXPECT rather than ASSERT, since a fatal assertion needs a void function; after a
        // failure the caller may get null.
        EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        std::string bytes = key_bytes(key, size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        EXPECT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head));
        return h;
    }
    std::string bytes_of(void *h) {
        cache_head head;
        unsigned char *data = nullptr;
        if (wqcache_read(h, &head, &data) != 0 || data == nullptr) return "<none>";
        return std::string((const char *)data, head.compress_data_size);
    }

    std::vector<std::string> peer_env() const { return {"WQCACHE_DIR=" + root}; }

    wqtest::TempDir tmp;
    std::string root;
    wqtest::TraceCapture trace{0};
    // Bound to trace.lines, so it has to be declared after trace.
    std::vector<wqtest::TraceLine> &lines = trace.lines;
};

} // namespace wqtest_api

#endif
