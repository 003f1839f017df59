// A cache root that the previous version used, which kept the index mutex and
// the pending segment in /dev/shm: this version takes it over without losing an
// object and removes those objects, once no process of that version is attached
// to them; while one is, init fails with a level-0 line (the two would order
// their index work by different mutexes).
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "test_util_child.h"

using wqtest_api::key_bytes;
using wqtest_api::key_desc;

namespace {

#if !defined(_WIN32)

TEST(OldVersionRoot, ObjectsInDevShmAreTakenOverWithoutLoss) {
    wqtest::TempDir tmp;
    std::filesystem::create_directories(tmp.sub("cache"));
    const std::string root = std::filesystem::canonical(tmp.sub("cache")).string();
    wqcfg_set_cache_dir(root.c_str());
    std::vector<std::string> lines;
    wq_set_trace_hook(
        [](int level, const char *text, void *ctx) {
            if (level == 0) static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        },
        &lines);
    const std::vector<std::string> keys = {"one", "two", "three"};
    ASSERT_EQ(0, wqcache_init());
    for (const std::string &k : keys) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        const std::string b = key_bytes(k, 300);
        cache_head head;
        memset(&head, 0, sizeof head);
        EXPECT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)b.data(), 300, &head));
        wqcache_release(h, 0);
    }
    wqcache_cleanup();

    // A process of the previous version, attached to its segment of this root.
    const std::string hold = tmp.sub("hold");
    const std::string prog = wqtest::helper_path("util_probe");
    const std::string report = tmp.sub("report");
    WQ_Process *old = wqtest::spawn_program(prog, {"segment", "wqcache_pending_shared_data", report, hold, "-"},
                                            {"WQCACHE_DIR=" + root});
    ASSERT_NE(nullptr, old);
    ASSERT_TRUE(wqtest::wait_for_file(hold + ".ready"));
    const std::string object = wq_shared_object_name("wqcache_pending_shared_data");
    ASSERT_TRUE(wqtest::shared_object_exists(object));

    lines.clear();
    EXPECT_EQ(-1, wqcache_init());
    bool said = false;
    for (const std::string &l : lines) said = said || l.find("must not run on one cache root together") != std::string::npos;
    EXPECT_TRUE(said);
    wqcache_cleanup();

    // Killed: its object stays behind, and goes with the next init.
    wq_process_kill(old);
    int code = -1;
    EXPECT_EQ(0, wq_process_wait(old, 60000, &code));
    wq_process_free(old);
    EXPECT_TRUE(wqtest::shared_object_exists(object));
    ASSERT_EQ(0, wqcache_init());
    EXPECT_FALSE(wqtest::shared_object_exists(object));
    for (const std::string &k : keys) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &h)) << k;
        cache_head head;
        unsigned char *data = nullptr;
        ASSERT_EQ(0, wqcache_read(h, &head, &data));
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(0, memcmp(data, key_bytes(k, 300).data(), 300)) << k;
        wqcache_release(h, 0);
    }
    wqcache_cleanup();
    wq_set_trace_hook(nullptr, nullptr);
    wqcfg_set_cache_dir(nullptr);
}

#endif

} // namespace
