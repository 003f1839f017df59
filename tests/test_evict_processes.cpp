// An eviction's deletions across processes: they run after the eviction's hold,
// in slices that any process's locked calls run, so they outlive the process
// that evicted; an object written anew while its old data file waits keeps its
// new bytes; a reader meanwhile reads each object's own bytes or nothing.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "helpers/api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/hex.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/wq_index_test_hooks.h"

using wqtest_api::key_bytes;
using wqtest_api::key_desc;

namespace {

#if !defined(_WIN32)

const uint32_t k_size = 10000;
const int k_fill = 101;   // 100 objects fill the limit below; the 101st evicts a third

class EvictProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("cache");
        wqcfg_set_cache_dir(root.c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        setenv("WQCACHE_TEST_FREE_BYTES", "2000000", 1);   // a limit of 1000000 bytes
        wq_set_trace_hook([](int, const char *, void *) {}, nullptr);
    }
    void TearDown() override {
        wq_deletions_held_hook = nullptr;
        wqcache_cleanup();
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }
    std::vector<std::string> env() const { return {"WQCACHE_DIR=" + root, "WQCACHE_TEST_FREE_BYTES=2000000"}; }
    std::string data_path(const std::string &key) const {
        const std::string hex = wqtest::hex_of(key_desc(key).file_id, 32);
        return root + "/" + hex.substr(0, 1) + "/" + hex.substr(0, 2) + "/" + hex + ".dat";
    }
    std::string list_path() const { return root + "/wqcache.del"; }
    int write(const std::string &key, uint32_t size) { return wqtest_api::put_object(key, size); }
    // Cache_R_Ready with exactly the bytes of (key, size), Cache_Not_Open, or
    // what else the open answered (-2: ready with other bytes).
    int read(const std::string &key, uint32_t size) {
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        int r = wqcache_open(&d, 0, &h);
        if (r == Cache_R_Ready) {
            cache_head head;
            unsigned char *data = nullptr;
            const std::string want = key_bytes(key, size);
            const bool ok = wqcache_read(h, &head, &data) == 0 && data && head.compress_data_size == size &&
                            memcmp(data, want.data(), size) == 0;
            if (!ok) r = -2;
        }
        if (h) wqcache_release(h, 0);
        return r;
    }
    // Locked calls of this process (opens of an object nobody wrote) until the
    // deletions and the sweep after them are done.
    bool finish_deletions() {
        return wqtest::wait_until([&] {
            const WQCacheDesc none = key_desc("never written");
            void *h = nullptr;
            (void)wqcache_open(&none, 0, &h);
            return !wqtest::file_exists(list_path());
        }, 20000);
    }
    int files_of_fill() const {
        int n = 0;
        for (int i = 0; i < k_fill; ++i) n += wqtest::file_exists(data_path("obj" + std::to_string(i)));
        return n;
    }

    wqtest::TempDir tmp;
    std::string root;
};

// Killed right after the put that evicted returned (the index rewritten, no
// data file deleted yet): the next process deletes them all; every object left
// is recorded with its whole data file, and no data file stays without a record.
TEST_F(EvictProcesses, KilledAfterTheRewriteTheNextProcessFinishesTheDeletions) {
    EXPECT_EQ(128 + 9, wqtest::run_helper("api_peer",
                                          {"init", "write_range:obj:" + std::to_string(k_fill) + ":" +
                                                       std::to_string(k_size), "kill"},
                                          env()));
    ASSERT_TRUE(wqtest::file_exists(list_path()));
    EXPECT_EQ(k_fill, files_of_fill()) << "deleted before the put returned";

    ASSERT_EQ(0, wqcache_init());
    ASSERT_TRUE(finish_deletions());
    int recorded = 0;
    for (int i = 0; i < k_fill; ++i) {
        const std::string key = "obj" + std::to_string(i);
        const int r = read(key, k_size);
        EXPECT_TRUE(r == Cache_R_Ready || r == Cache_Not_Open) << key << " answers " << r;
        EXPECT_EQ(r == Cache_R_Ready, wqtest::file_exists(data_path(key))) << key;
        recorded += r == Cache_R_Ready;
    }
    EXPECT_GT(recorded, k_fill / 2);
    EXPECT_LT(recorded, k_fill - 30);
}

// The oldest object is evicted, and another process writes it anew with other
// bytes while its old data file waits for deletion: recorded before the
// deletions run, or held between its data file and its record while they run.
// The new bytes survive every deletion and the sweep.
struct AnewCase {
    const char *name;
    bool paused_before_record;
};
void PrintTo(const AnewCase &c, std::ostream *os) { *os << c.name; }

class EvictProcessesAnew : public EvictProcesses, public ::testing::WithParamInterface<AnewCase> {};

TEST_P(EvictProcessesAnew, NewBytesSurviveTheDeletions) {
    // Until the peer's new data file is in place, this process's calls leave the
    // deletions waiting too.
    wq_deletions_held_hook = [] { return true; };
    ASSERT_EQ(0, wqcache_init());
    for (int i = 0; i < k_fill; ++i) ASSERT_EQ(0, write("obj" + std::to_string(i), k_size));
    ASSERT_TRUE(wqtest::file_exists(list_path()));
    ASSERT_TRUE(wqtest::file_exists(data_path("obj0"))) << "deleted in the put";
    EXPECT_EQ(Cache_Not_Open, read("obj0", k_size));

    const uint32_t new_size = 12345;
    const std::string in_write = tmp.sub("in_write"), go = tmp.sub("go");
    std::vector<std::string> args = {"init", "hold_deletions"};
    if (GetParam().paused_before_record) args.push_back("pause_at_step:4:" + in_write + ":" + go);
    args.push_back("write:obj0:" + std::to_string(new_size));
    WQ_Process *peer = wqtest::spawn_program(wqtest::helper_path("api_peer"), args, env());
    ASSERT_NE(nullptr, peer);
    if (GetParam().paused_before_record) {
        ASSERT_TRUE(wqtest::wait_for_file(in_write));
        EXPECT_TRUE(wqtest::file_exists(list_path()));
        wq_deletions_held_hook = nullptr;
        EXPECT_TRUE(finish_deletions());   // while the new data file waits for its record
        wqtest::write_file(go, "");
    }
    EXPECT_EQ(0, wqtest::finish_process(peer));
    EXPECT_TRUE(wqtest::file_exists(list_path()) || GetParam().paused_before_record);
    wq_deletions_held_hook = nullptr;
    EXPECT_TRUE(finish_deletions());
    EXPECT_EQ(Cache_R_Ready, read("obj0", new_size));
    EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "readable:obj0:" + std::to_string(new_size)}, env()));
    EXPECT_FALSE(wqtest::file_exists(data_path("obj1")));
}

INSTANTIATE_TEST_SUITE_P(Cases, EvictProcessesAnew,
                         ::testing::Values(AnewCase{"RecordedBeforeTheDeletions", false},
                                           AnewCase{"BetweenItsDataFileAndItsRecord", true}),
                         [](const ::testing::TestParamInfo<AnewCase> &i) { return std::string(i.param.name); });

// A reader in another process, round after round over every object while the
// deletions run (in its calls and in this process's) and new objects come:
// whatever it finds ready holds that object's own bytes.
TEST_F(EvictProcesses, ReaderDuringTheDeletionsReadsOnlyEachObjectsOwnBytes) {
    ASSERT_EQ(0, wqcache_init());
    for (int i = 0; i < k_fill - 1; ++i) ASSERT_EQ(0, write("obj" + std::to_string(i), k_size));
    const std::string stop = tmp.sub("stop");
    WQ_Process *reader = wqtest::spawn_program(
        wqtest::helper_path("api_peer"),
        {"init", "read_loop:obj:" + std::to_string(k_fill + 40) + ":" + std::to_string(k_size) + ":" + stop}, env());
    ASSERT_NE(nullptr, reader);
    // Evictions one after another, the deletions of each run by both processes.
    for (int i = k_fill - 1; i < k_fill + 40; ++i) {
        ASSERT_EQ(0, write("obj" + std::to_string(i), k_size));
        EXPECT_EQ(Cache_R_Ready, read("obj" + std::to_string(i), k_size));
    }
    EXPECT_TRUE(finish_deletions());
    wqtest::write_file(stop, "");
    EXPECT_EQ(0, wqtest::finish_process(reader));
}

#endif

} // namespace
