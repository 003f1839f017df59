// A writer killed at each step of a data file's write (a fault injected at a
// known point: the temporary file made, its bytes written, closed, renamed
// into place): the data file's name never holds part of an object; what the
// writer left under its temporary name goes at the next load, and a whole data
// file it left without a record goes at the next eviction once it is old
// enough; the object can be written again and reads back right.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/hex.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

using wqtest_api::key_bytes;
using wqtest_api::key_desc;
namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)

class KilledWriter : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("cache");
        fs::create_directories(root);
        root = fs::canonical(root).string();
        wqcfg_set_cache_dir(root.c_str());
        wq_set_trace_hook([](int, const char *, void *) {}, nullptr);
    }
    void TearDown() override {
        wqcache_cleanup();
        unsetenv("WQCACHE_TEST_ORPHAN_AGE_S");
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }
    std::string dir_of(const std::string &key) const {
        const std::string hex = wqtest::hex_of(key_desc(key).file_id, 32);
        return root + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2);
    }
    std::string data_path(const std::string &key) const {
        return dir_of(key) + "/" + wqtest::hex_of(key_desc(key).file_id, 32) + ".dat";
    }
    // The names in the object's directory besides its data file.
    std::vector<std::string> others(const std::string &key) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto &e : fs::directory_iterator(dir_of(key), ec))
            if (e.path().string() != data_path(key)) out.push_back(e.path().filename().string());
        return out;
    }
    int write(const std::string &key, uint32_t size) {
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        if (wqcache_open(&d, 1, &h) != Cache_W_Ready) {
            if (h) wqcache_release(h, 0);
            return -1;
        }
        const std::string b = key_bytes(key, size);
        cache_head head;
        memset(&head, 0, sizeof head);
        const int r = wqcache_write_raw_data(h, (const unsigned char *)b.data(), size, &head);
        wqcache_release(h, 0);
        return r;
    }
    bool reads_back(const std::string &key, uint32_t size) {
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        if (wqcache_open(&d, 0, &h) != Cache_R_Ready) {
            if (h) wqcache_release(h, 0);
            return false;
        }
        cache_head head;
        unsigned char *data = nullptr;
        const bool ok = wqcache_read(h, &head, &data) == 0 && data && head.compress_data_size == size &&
                        memcmp(data, key_bytes(key, size).data(), size) == 0;
        wqcache_release(h, 0);
        return ok;
    }

    wqtest::TempDir tmp;
    std::string root;
};

TEST_F(KilledWriter, AtEveryStepLeavesNoPartOfAnObjectUnderItsName) {
    const uint32_t size = 200000;
    for (int step = 1; step <= 4; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const std::string key = "killed at " + std::to_string(step);
        const int code = wqtest::run_helper(
            "api_peer", {"init", "kill_at_step:" + std::to_string(step), "write:" + key + ":" + std::to_string(size)},
            {"WQCACHE_DIR=" + root});
        EXPECT_EQ(128 + 9, code);
        // Under its own name: nothing, or (killed after the rename, before the
        // record) the whole object.
        std::error_code ec;
        if (step < 4) {
            EXPECT_FALSE(fs::exists(data_path(key), ec));
            EXPECT_EQ(1u, others(key).size()) << "the temporary file";
        } else {
            EXPECT_EQ(size, fs::file_size(data_path(key), ec));
            EXPECT_EQ(0u, others(key).size());
        }
        // The next load removes the temporary file: its writer is gone.
        ASSERT_EQ(0, wqcache_init());
        EXPECT_EQ(0u, others(key).size()) << (others(key).empty() ? "" : others(key)[0]);
        wqcache_cleanup();
    }

    // The whole data file without a record goes at the next eviction, once old
    // enough (0 s here); the objects written again read back right.
    setenv("WQCACHE_TEST_ORPHAN_AGE_S", "0", 1);
    setenv("WQCACHE_TEST_FREE_BYTES", "1000000", 1);  // a limit of 500000 bytes
    ASSERT_EQ(0, wqcache_init());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(0, write("filler " + std::to_string(i), size));
    std::error_code ec;
    EXPECT_FALSE(fs::exists(data_path("killed at 4"), ec)) << "orphan left after the eviction";
    for (int step = 1; step <= 4; ++step) {
        const std::string key = "killed at " + std::to_string(step);
        EXPECT_EQ(0, write(key, 1000)) << key;
        EXPECT_TRUE(reads_back(key, 1000)) << key;
    }
}

// A live writer's temporary file is left by another process's load; the
// writer finishes and its object reads back.
TEST_F(KilledWriter, LiveWritersTemporaryFileIsLeftAlone) {
    const std::string key = "held";
    const std::string in_write = tmp.sub("in_write");
    ASSERT_EQ(0, wqcache_init());
    // The peer claims the object, and this process makes the temporary file it
    // would make, as though the peer were between its open and its rename.
    ASSERT_EQ(0, write("other", 10));
    wqcache_cleanup();
    const std::string prog = wqtest::helper_path("api_peer");
    const std::string claim = "claim:" + key, sig = "signal:" + in_write, wait = "wait:" + tmp.sub("go");
    WQ_Process *peer = wqtest::spawn_program(prog, {"init", claim, sig, wait}, {"WQCACHE_DIR=" + root});
    ASSERT_NE(nullptr, peer);
    for (int i = 0; i < 6000 && !wqtest::file_exists(in_write); ++i) wq_sleep_ms(10);
    ASSERT_TRUE(wqtest::file_exists(in_write));
    fs::create_directories(dir_of(key));
    const std::string temporary = data_path(key) + ".7fffffff.0.tmp";
    wqtest::write_file(temporary, "part");
    ASSERT_EQ(0, wqcache_init());
    EXPECT_TRUE(wqtest::file_exists(temporary)) << "a live writer's temporary file was removed";
    wqcache_cleanup();
    wqtest::write_file(tmp.sub("go"), "");
    int code = -1;
    EXPECT_EQ(0, wq_process_wait(peer, 60000, &code));
    EXPECT_EQ(0, code);
    wq_process_free(peer);
    // Its writer gone, the next load removes it.
    ASSERT_EQ(0, wqcache_init());
    EXPECT_FALSE(wqtest::file_exists(temporary));
}

#endif

} // namespace
