// A hit in another process stopped at each of its points while this process
// evicts, removes, compacts around, deletes or recovers the index: the hit never
// answers with another object's bytes or from a record that is gone, and its
// access reaches its own record only.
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
#include "v120/cache/cache2/index/wq_index_test_hooks.h"
#include "v120/cache/cache2/wqcache/wq_module_remove.h"

namespace {

using wqtest_api::key_bytes;
using wqtest_api::key_desc;

const uint32_t k_size = 4000, other_size = 100;
// Record fields: file_id at 1, access_time at 43.
const size_t rec_id = 1, rec_time = 43;

struct Race {
    const char *action;
    const char *expect;   // what the stopped hit must answer
};

class HitRaces : public ::testing::TestWithParam<std::tuple<int, Race>> {
protected:
    void SetUp() override {
        root = tmp.path();
        wqcfg_set_cache_dir(root.c_str());
        // The limit is half of this: 5000 bytes, passed only by the evict case's put.
        ASSERT_EQ(0, setenv("WQCACHE_TEST_FREE_BYTES", "10000", 1));
    }
    void TearDown() override {
        wqcache_cleanup();
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        wqcfg_set_cache_dir(nullptr);
    }
    std::string index_path() const { return root + "/wqcache.idx"; }
    void put(const std::string &key, uint32_t size) {
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        const std::string bytes = key_bytes(key, size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        ASSERT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head));
        ASSERT_EQ(0, wqcache_release(h, 0));
    }
    // The access time of key's record in the index file; -1 when it has none.
    int64_t access_time_of(const std::string &key) {
        const std::string idx = wqtest::read_file(index_path());
        const WQCacheDesc d = key_desc(key);
        for (size_t at = 8; at + 307 <= idx.size(); at += 307) {
            if (memcmp(idx.data() + at + rec_id, d.file_id, 32) != 0) continue;
            int64_t t = 0;
            for (int i = 7; i >= 0; --i) t = (t << 8) | (unsigned char)idx[at + rec_time + i];
            return t;
        }
        return -1;
    }
    void set_access_times(const std::vector<std::pair<std::string, int64_t>> &times) {
        std::string idx = wqtest::read_file(index_path());
        for (const auto &kt : times) {
            const WQCacheDesc d = key_desc(kt.first);
            for (size_t at = 8; at + 307 <= idx.size(); at += 307) {
                if (memcmp(idx.data() + at + rec_id, d.file_id, 32) != 0) continue;
                for (int i = 0; i < 8; ++i) idx[at + rec_time + i] = (char)((uint64_t)kt.second >> (8 * i));
            }
        }
        wqtest::write_file(index_path(), idx);
    }
    void remove_object(const std::string &key) {
        const WQCacheDesc d = key_desc(key);
        int result = 0;
        uint32_t size = 0;
        EXPECT_EQ(0, wq_module_remove_objects(&d.file_id, 1, &result, &size));
    }

    wqtest::TempDir tmp;
    std::string root;
};

TEST_P(HitRaces, StoppedHitAnswersAsTheIndexNowIs) {
    const int point = std::get<0>(GetParam());
    const Race race = std::get<1>(GetParam());
    ASSERT_EQ(0, wqcache_init());
    put("o1", other_size);
    put("k", k_size);
    put("o2", other_size);
    // k is the least recently used: an eviction takes it first, and alone.
    set_access_times({{"k", 1000}, {"o1", 2000}, {"o2", 3000}});

    const std::string paused = tmp.sub("paused"), go = tmp.sub("go");
    WQ_Process *hit = wqtest::spawn_program(
        wqtest::helper_path("hit_race"),
        {std::to_string(point), "k", std::to_string(k_size), race.expect, paused, go},
        {"WQCACHE_DIR=" + root, "WQCACHE_TEST_FREE_BYTES=10000"});
    ASSERT_NE(nullptr, hit);
    ASSERT_TRUE(wqtest::wait_for_file(paused));

    const std::string action = race.action;
    if (action == "evict") {
        put("big", 2000);
    } else if (action == "remove") {
        remove_object("k");
    } else if (action == "compact") {
        remove_object("o1");   // k's record moves to the front
    } else if (action == "delete_dir") {
        EXPECT_EQ(-1, wqcache_delete_dir());
    } else if (action == "recover") {
        // Another file under the name, as a copy put there from outside: the next
        // write takes it as the truth, a generation up.
        const std::string bytes = wqtest::read_file(index_path());
        std::filesystem::remove(index_path());
        wqtest::write_file(index_path(), bytes);
        put("next", other_size);
    }
    wqtest::write_file(go, "1");
    EXPECT_EQ(0, wqtest::finish_process(hit));

    // The hit's access went to k's record, wherever it stands now, and to no other.
    const int64_t o2 = access_time_of("o2");
    if (o2 != -1) {
        EXPECT_EQ(3000, o2);
    }
    if (std::string(race.expect) == "ready") {
        EXPECT_GT(access_time_of("k"), 1000);
    } else {
        EXPECT_EQ(-1, access_time_of("k"));
    }
}

// Processes that opened objects without the index mutex and ended without a
// cleanup: their stamps wait in the shared state, and the next locked operation
// of any process writes them into the records, before an eviction orders them.
class HitStamps : public HitRaces {};

TEST_F(HitStamps, StampsOfEightProcessesReachTheirRecords) {
    ASSERT_EQ(0, setenv("WQCACHE_TEST_FREE_BYTES", "100000000", 1));
    ASSERT_EQ(0, wqcache_init());
    std::vector<std::pair<std::string, int64_t>> old;
    for (int i = 0; i < 40; ++i) {
        put("s" + std::to_string(i), 64);
        old.push_back({"s" + std::to_string(i), 1000 + i});
    }
    set_access_times(old);
    std::vector<WQ_Process *> readers;
    for (int p = 0; p < 8; ++p) {
        std::vector<std::string> args = {"init"};
        for (int i = p * 5; i < p * 5 + 5; ++i) args.push_back("readable:s" + std::to_string(i) + ":64");
        args.push_back("end");   // no cleanup: nothing of this process flushes
        readers.push_back(wqtest::spawn_program(wqtest::helper_path("api_peer"), args, {"WQCACHE_DIR=" + root}));
    }
    for (WQ_Process *r : readers) EXPECT_EQ(0, wqtest::finish_process(r));
    // (A reader whose open found a stamp waiting a second or more took the
    // locked way and flushed what was there; the rest waits for the next.)

    const WQCacheDesc absent = key_desc("absent");
    void *h = &h;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&absent, 0, &h));   // a locked operation
    const int64_t now = wq_time_now();
    for (const auto &kt : old) {
        EXPECT_GE(access_time_of(kt.first), now - 60) << kt.first;
    }
}

TEST_F(HitStamps, EvictionRightAfterHitsElsewhereKeepsTheHitObjects) {
    ASSERT_EQ(0, setenv("WQCACHE_TEST_FREE_BYTES", "66000", 1));   // the limit: 33,000 bytes
    ASSERT_EQ(0, wqcache_init());
    std::vector<std::pair<std::string, int64_t>> old;
    for (int i = 0; i < 30; ++i) {
        put("e" + std::to_string(i), 1000);
        old.push_back({"e" + std::to_string(i), 1000 + i});
    }
    set_access_times(old);
    std::vector<std::string> args = {"init"};
    for (int i = 0; i < 10; ++i) args.push_back("readable:e" + std::to_string(i) + ":1000");
    args.push_back("end");
    EXPECT_EQ(0, wqtest::run_helper("api_peer", args, {"WQCACHE_DIR=" + root}));

    put("big", 4000);   // passes the limit: about a third of the bytes goes
    std::vector<std::string> after = {"init"};
    for (int i = 0; i < 10; ++i) after.push_back("readable:e" + std::to_string(i) + ":1000");
    for (int i = 10; i < 20; ++i) after.push_back("absent:e" + std::to_string(i));
    after.push_back("cleanup");
    EXPECT_EQ(0, wqtest::run_helper("api_peer", after, {"WQCACHE_DIR=" + root}));
}

const Race races[] = {
    {"evict", "absent"}, {"remove", "absent"}, {"compact", "ready"}, {"delete_dir", "absent"}, {"recover", "ready"},
};

INSTANTIATE_TEST_SUITE_P(, HitRaces,
                         ::testing::Combine(::testing::Values((int)wq_hit_checked, (int)wq_hit_opened),
                                            ::testing::ValuesIn(races)),
                         [](const ::testing::TestParamInfo<std::tuple<int, Race>> &info) {
                             return std::string(std::get<0>(info.param) == wq_hit_checked ? "Checked" : "Opened") +
                                    "_" + std::get<1>(info.param).action;
                         });

} // namespace
