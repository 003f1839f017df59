// A data file's name taken while this process writes the object (another process
// that claims the object put a file there meanwhile, as a second writer through
// a state made anew would): the put never replaces that file, fails with the
// open's line under the data file's name, and records nothing, whichever way the
// file is put in place. Once that writer has ended without a record, its file
// gives way to the next writer's.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>

#include "helpers/api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/hex.h"
#include "support/spawned.h"
#include "support/test_support.h"
#include "support/trace_capture.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"

using wqtest_api::key_bytes;
using wqtest_api::key_desc;
namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)

class TakenName : public ::testing::Test {
protected:
    void SetUp() override {
        root = fs::canonical(tmp.path()).string();
        wqcfg_set_cache_dir(root.c_str());
    }
    void TearDown() override {
        wqcache_cleanup();
        wq_refuse_unnamed_files(false);
        wqcfg_set_cache_dir(nullptr);
    }
    std::string data_path(const std::string &key) const {
        const std::string hex = wqtest::hex_of(key_desc(key).file_id, 32);
        return root + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex + ".dat";
    }
    // The entry's line at `level` that ends in `text` (after the entry's tag).
    bool has_entry_line(int level, const std::string &text) const {
        for (const wqtest::TraceLine &l : trace.lines) {
            if (l.level == level && l.text.size() > text.size() &&
                l.text.compare(l.text.size() - text.size(), text.size(), text) == 0 &&
                l.text.compare(0, 20, "[V120] [CacheEntry_0") == 0 &&
                l.text.compare(l.text.size() - text.size() - 2, 2, "] ") == 0)
                return true;
        }
        return false;
    }

    wqtest::TempDir tmp;
    std::string root;
    wqtest::TraceCapture trace{0};
};

TEST_F(TakenName, PutNeverReplacesALiveWritersFileAndTakesOverAnEndedOnes) {
    for (const bool named : {false, true}) {
        const std::string key = named ? "taken, temporary name" : "taken, unnamed";
        SCOPED_TRACE(key);
        wq_refuse_unnamed_files(named);
        ASSERT_EQ(0, wqcache_init());
        const uintmax_t records = fs::file_size(root + "/wqcache.idx");
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));

        // A second writer claims the object and puts its file under the name.
        const std::string placed = tmp.sub(key + " placed"), go = tmp.sub(key + " go");
        wqtest::Spawned other("api_peer", {"place:" + key + ":300", "signal:" + placed, "wait:" + go},
                              {"WQCACHE_DIR=" + root});
        ASSERT_TRUE(other.started());
        ASSERT_TRUE(wqtest::wait_for_file(placed));
        const std::string ours = key_bytes(key, 1000);
        cache_head head;
        memset(&head, 0, sizeof head);
        trace.lines.clear();
        EXPECT_EQ(-1, wqcache_write_raw_data(h, (const unsigned char *)ours.data(), 1000, &head));
        EXPECT_TRUE(has_entry_line(0, "write_data_to_file2: m_data_file_name=" + data_path(key) + " for write: " +
                                          wq_strerror(EEXIST) + " errno = " + std::to_string(EEXIST) +
                                          " data_size = 1000"));
        EXPECT_TRUE(has_entry_line(0, "write_raw_data write_data_to_file error"));
        for (const wqtest::TraceLine &l : trace.lines) EXPECT_EQ(std::string::npos, l.text.find(".tmp")) << l.text;
        EXPECT_EQ(key_bytes(key, 300), wqtest::read_file(data_path(key)));
        EXPECT_EQ(1, std::distance(fs::directory_iterator(fs::path(data_path(key)).parent_path()),
                                   fs::directory_iterator()));
        EXPECT_EQ(0, wqcache_release(h, 0));
        EXPECT_EQ(records, fs::file_size(root + "/wqcache.idx"));

        // Its writer ended without a record: nothing is recorded, and the next
        // writer's file takes the name.
        wqtest::write_file(go, "");
        EXPECT_EQ(0, other.wait());
        EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "absent:" + key, "cleanup"}, {"WQCACHE_DIR=" + root}));
        EXPECT_EQ(key_bytes(key, 300), wqtest::read_file(data_path(key)));
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        EXPECT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)ours.data(), 1000, &head));
        EXPECT_EQ(0, wqcache_release(h, 0));
        EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "readable:" + key + ":1000", "cleanup"},
                                        {"WQCACHE_DIR=" + root}));
        EXPECT_EQ(0, wqcache_cleanup());
    }
}

#endif

} // namespace
