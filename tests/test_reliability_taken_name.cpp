// A data file's name taken by another process that claims the object (a writer
// listed nowhere this process looks, as one through a state made anew would
// be): this process never becomes the object's second writer, and the file
// stays. Once that writer has ended without a record, its file gives way to
// the next writer's, whichever way the file is put in place.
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
        const WQCacheDesc d = key_desc(key);

        // Another process claims the object (listed nowhere this process looks,
        // as a writer through a state made anew would be) and puts its file
        // under the name: this process becomes no second writer.
        const std::string placed = tmp.sub(key + " placed"), go = tmp.sub(key + " go");
        wqtest::Spawned other("api_peer", {"place:" + key + ":300", "signal:" + placed, "wait:" + go},
                              {"WQCACHE_DIR=" + root});
        ASSERT_TRUE(other.started());
        ASSERT_TRUE(wqtest::wait_for_file(placed));
        void *h = nullptr;
        EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 1, &h));
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(0, wqcache_release(h, 0));
        EXPECT_EQ(key_bytes(key, 300), wqtest::read_file(data_path(key)));

        // Its writer ended without a record: nothing is recorded, and the next
        // writer's file takes the name.
        wqtest::write_file(go, "");
        EXPECT_EQ(0, other.wait());
        EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "absent:" + key, "cleanup"}, {"WQCACHE_DIR=" + root}));
        EXPECT_EQ(key_bytes(key, 300), wqtest::read_file(data_path(key)));
        const std::string ours = key_bytes(key, 1000);
        cache_head head;
        memset(&head, 0, sizeof head);
        h = nullptr;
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
