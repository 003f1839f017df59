// A writer killed at each step of a data file's write (a fault injected at a
// known point: the file made, unnamed or under a temporary name, its bytes
// written, closed, placed under its name): the data file's name never holds
// part of an object; a load leaves what the writer left (it reads only the
// index); a whole data file it left without a record gives way to the object's
// next writer, and the sweep that follows the next eviction's deletions removes
// what is left under a temporary name, and a whole data file nobody writes again
// once old enough; the object can be written again and reads back right.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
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
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"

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
    int write(const std::string &key, uint32_t size) { return wqtest_api::put_object(key, size); }
    // Writes objects of 200000 bytes until one starts an eviction (the limit
    // from WQCACHE_TEST_FREE_BYTES, set before init), then makes locked calls
    // (opens of an object nobody wrote) until its deletions and the sweep of the
    // tree after them are done.
    void evict_and_sweep(const std::string &tag) {
        const std::string list = root + "/wqcache.del";
        for (int i = 0; i < 20 && !wqtest::file_exists(list); ++i) ASSERT_EQ(0, write(tag + std::to_string(i), 200000));
        ASSERT_TRUE(wqtest::file_exists(list));
        ASSERT_TRUE(wqtest::wait_until([&] {
            const WQCacheDesc none = key_desc("never written");
            void *h = nullptr;
            (void)wqcache_open(&none, 0, &h);
            return !wqtest::file_exists(list);
        }, 20000));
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
    // A file made with no name is named, then closed; one made under a temporary
    // name (where the system makes no unnamed files) is closed, then renamed.
    struct Way {
        const char *name;
        bool named;
    } ways[] = {{"unnamed", false}, {"temporary name", true}};
    std::vector<std::string> keys, whole;
    for (const Way &w : ways) {
        for (int step = wq_write_made; step <= wq_write_placed; ++step) {
            const std::string key = std::string(w.name) + " killed at " + std::to_string(step);
            SCOPED_TRACE(key);
            keys.push_back(key);
            std::vector<std::string> args = {"init"};
            if (w.named) args.push_back("named_files");
            args.push_back("kill_at_step:" + std::to_string(step));
            args.push_back("write:" + key + ":" + std::to_string(size));
            EXPECT_EQ(128 + 9, wqtest::run_helper("api_peer", args, {"WQCACHE_DIR=" + root}));
            const bool placed = step == wq_write_placed || (!w.named && step == wq_write_closed);
            // Under its own name: nothing, or (killed once it was placed, before
            // the record) the whole object. An unnamed file leaves no name at all.
            std::error_code ec;
            if (!placed) {
                EXPECT_FALSE(fs::exists(data_path(key), ec));
                EXPECT_EQ(w.named ? 1u : 0u, others(key).size()) << "the temporary file";
            } else {
                EXPECT_EQ(size, fs::file_size(data_path(key), ec));
                EXPECT_EQ(0u, others(key).size());
                whole.push_back(key);
            }
            // A load reads the index and nothing else.
            ASSERT_EQ(0, wqcache_init());
            EXPECT_EQ(w.named && !placed ? 1u : 0u, others(key).size());
            wqcache_cleanup();
        }
    }

    // A whole data file that a writer left which ended before its record: the
    // next writer of the object takes its name over, and reads back right.
    ASSERT_EQ(2u + 1u, whole.size());
    const std::string left = whole.back();
    whole.pop_back();
    ASSERT_EQ(0, wqcache_init());
    for (const std::string &key : whole) {
        EXPECT_EQ(0, write(key, 1000)) << key;
        EXPECT_TRUE(reads_back(key, 1000)) << key;
    }
    wqcache_cleanup();
    // The temporary files of the dead writers, and the one whole data file nobody
    // writes again once old enough (0 s here), go with the sweep after the next
    // eviction.
    setenv("WQCACHE_TEST_ORPHAN_AGE_S", "0", 1);
    setenv("WQCACHE_TEST_FREE_BYTES", "1000000", 1);  // a limit of 500000 bytes
    ASSERT_EQ(0, wqcache_init());
    evict_and_sweep("filler ");
    std::error_code ec;
    EXPECT_FALSE(fs::exists(data_path(left), ec)) << "orphan left after the eviction";
    // The objects written again read back right.
    for (const std::string &key : keys) {
        EXPECT_EQ(0u, others(key).size()) << key << ": " << (others(key).empty() ? "" : others(key)[0]);
        if (std::find(whole.begin(), whole.end(), key) != whole.end()) continue;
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
    setenv("WQCACHE_TEST_FREE_BYTES", "1000000", 1);  // a limit of 500000 bytes
    ASSERT_EQ(0, wqcache_init());
    evict_and_sweep("filler ");
    EXPECT_TRUE(wqtest::file_exists(temporary)) << "a live writer's temporary file was removed";
    wqcache_cleanup();
    wqtest::write_file(tmp.sub("go"), "");
    int code = -1;
    EXPECT_EQ(0, wq_process_wait(peer, 60000, &code));
    EXPECT_EQ(0, code);
    wq_process_free(peer);
    // Its writer gone, the sweep after the next eviction removes it.
    ASSERT_EQ(0, wqcache_init());
    evict_and_sweep("more filler ");
    EXPECT_FALSE(wqtest::file_exists(temporary));
}

#endif

} // namespace
