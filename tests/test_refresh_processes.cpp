// What one process learns at its next index operation from another process's
// append and compaction, with real processes over one cache root.
#include <stdlib.h>
#include "support/index_probe.h"

#include "test_refresh_fixture.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

using namespace wqtest_refresh;

namespace {

// Runs the module-level calls (wqcache_init, wqcache_open and so on) on g_index in this process,
// while helper processes work on the same cache root. The tests let a peer change the index, wait
// for it to exit, and then check what this process's next call makes of the change.
class RefreshAcrossProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.path().c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        // Peers get the root through their environment, since wqcfg_set_cache_dir acts on this
        // process only.
        env = {"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=-1"};
    }
    void TearDown() override {
        wqcache_cleanup();
        // One test sets this variable in its own process; left in place, it would carry over to
        // later tests of the same run.
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        wqcfg_set_cache_dir(nullptr);
    }

    // Starts the peer with commands; the caller waits for it.
    WQ_Process *start_peer(const std::vector<std::string> &cmds) {
        return wqtest::spawn_program(wqtest::helper_path("refresh_peer"), cmds, env);
    }
    static int finish(WQ_Process *p) { return wqtest::finish_process(p); }
    static bool wait_for(const std::string &path) { return wqtest::wait_for_file(path); }
    static void touch(const std::string &path) { wqtest::write_file(path, ""); }

    // With keep, the opening reference passes to the caller, who must release it; without it, the
    // object is released at once. A failed ASSERT leaves only this helper, so the calling test
    // goes on.
    void write_object(unsigned n, uint32_t size, void **keep = nullptr) {
        WQCacheDesc d = desc_of(n);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        std::string bytes = payload_of(n, size);
        cache_head head;
        ASSERT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head));
        if (keep) *keep = h;
        else ASSERT_EQ(0, wqcache_release(h, 0));
    }
    WQCacheEntry *entry(unsigned n) const {
        WQCacheDesc d = desc_of(n);
        return WQIndexObserver::recorded(*g_index, d.file_id);
    }

    wqtest::TempDir tmp;
    std::string root;
    std::vector<std::string> env;
};

TEST_F(RefreshAcrossProcesses, WatcherBecomesReadableOnceTheWritersRecordLands) {
    ASSERT_EQ(0, wqcache_init());
    const std::string ready = tmp.sub("ready"), go = tmp.sub("go");
    // The two files order the processes: ready appears once the peer has claimed object 1, and the
    // peer holds that claim unfinished until go appears. The open below therefore falls between
    // claim and record.
    WQ_Process *writer = start_peer({"init", "begin:1", "signal:" + ready, "wait:" + go, "finish:1:500", "cleanup"});
    ASSERT_NE(nullptr, writer);
    ASSERT_TRUE(wait_for(ready));

    WQCacheDesc d = desc_of(1);
    void *h = nullptr;
    ASSERT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &h));
    ASSERT_NE(nullptr, h);
    cache_head head;
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(h, &head));

    touch(go);
    // The peer has exited by here, so its record is complete and the query below needs no polling.
    ASSERT_EQ(0, finish(writer));

    EXPECT_EQ(Cache_R_Ready, wqcache_query_status(h, &head));
    EXPECT_EQ(500u, head.compress_data_size);
    unsigned char *data = nullptr;
    ASSERT_EQ(0, wqcache_read(h, &head, &data));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(payload_of(1, 500), std::string((const char *)data, 500));
    EXPECT_EQ(0, wqcache_release(h, 0));
}

// Objects 1, 2, 3 of 100 bytes each, last accessed in that order; the other
// process appends 4 and passes the limit (350): 1 and 2 are evicted.
TEST_F(RefreshAcrossProcesses, CompactionByAnotherProcessIsSeenAtTheNextOperation) {
    // Both processes get the same figure. Three objects make 300 bytes, below 350; the fourth
    // makes 400.
    ASSERT_EQ(0, setenv("WQCACHE_TEST_FREE_BYTES", "700", 1));
    env.push_back("WQCACHE_TEST_FREE_BYTES=700");
    ASSERT_EQ(0, wqcache_init());
    void *h1 = nullptr;
    write_object(1, 100, &h1);   // held across the compaction
    write_object(2, 100);
    write_object(3, 100);
    cache_head head;
    unsigned char *lent = nullptr;
    ASSERT_EQ(0, wqcache_read(h1, &head, &lent));
    ASSERT_NE(nullptr, lent);
    // Object 2 lost its data file: its open answers pending, with a handle to release.
    ASSERT_EQ(0, remove(data_path_of(root, 2).c_str()));
    const WQCacheDesc d2 = desc_of(2);
    void *h2 = nullptr;
    ASSERT_EQ(Cache_W_Pending, wqcache_open(&d2, 0, &h2));
    ASSERT_NE(nullptr, h2);
    // Kept to show later that the reload updates the entry of object 3 in place and makes no new
    // one.
    WQCacheEntry *e3 = entry(3);
    {
        WQ_Mutex_Hold g(g_index_mutex);
        for (unsigned n = 1; n <= 3; ++n) {
            WQCacheEntry *e = entry(n);
            // Fixed times 1, 2, 3 settle the eviction order; writes in quick succession could
            // otherwise carry equal times.
            WQEntryArrange::set_access_time(*e, n);
            ASSERT_EQ(0, WQIndexArrange::record_access(*g_index, e));
        }
    }

    ASSERT_EQ(0, finish(start_peer({"init", "write:4:100", "absent:1", "absent:2", "readable:3:100",
                                    "readable:4:100", "cleanup"})));

    WQCacheDesc d3 = desc_of(3);
    void *h3 = nullptr;
    // First cache call here since the peer's compaction, so this open has to bring the table up to
    // date.
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d3, 0, &h3));
    EXPECT_EQ(e3, wqtest::handle_entry(h3));
    // The compacted file starts with object 3 right after the 8-byte header; object 4 follows one
    // record later, at 8 + 307 = 315.
    EXPECT_EQ(8, wqtest::entry_state(e3).offset);
    ASSERT_NE(nullptr, entry(4));
    EXPECT_EQ(315, wqtest::entry_state(entry(4)).offset);
    EXPECT_EQ(nullptr, entry(1));
    EXPECT_EQ(nullptr, entry(2));
    EXPECT_EQ(2u, wqtest::recorded_count(*g_index));
    EXPECT_EQ(1u, wqtest::local_info(*g_index).local_version_num);
    // Objects 3 and 4 remain, 100 bytes each.
    EXPECT_EQ(200u, wqtest::local_info(*g_index).total_file_size);

    // The evicted objects still held here: their handles work until their last
    // release, which destroys the entry; lent bytes stay valid until then.
    EXPECT_EQ(2u, WQIndexObserver::state(*g_index).detached);
    ASSERT_NE(nullptr, wqcache_get_desc(h2));
    EXPECT_EQ(0, memcmp(d2.file_id, wqcache_get_desc(h2)->file_id, 32));
    // The open gave one reference and this adds a second, so two releases succeed and a third
    // finds no entry and returns -1.
    EXPECT_EQ(2, wqcache_reference(h2));
    EXPECT_EQ(0, wqcache_release(h2, 0));
    EXPECT_EQ(0, wqcache_release(h2, 0));
    EXPECT_EQ(nullptr, wqcache_get_desc(h2));
    EXPECT_EQ(-1, wqcache_release(h2, 0));
    EXPECT_EQ(1u, WQIndexObserver::state(*g_index).detached);
    const WQCacheDesc d1 = desc_of(1);
    ASSERT_NE(nullptr, wqcache_get_desc(h1));
    EXPECT_EQ(0, memcmp(d1.file_id, wqcache_get_desc(h1)->file_id, 32));
    EXPECT_EQ(2, wqcache_reference(h1));
    unsigned char *again = nullptr;
    ASSERT_EQ(0, wqcache_read(h1, &head, &again));
    // The same pointer comes back: a repeated read lends the bytes already loaded.
    EXPECT_EQ(lent, again);
    EXPECT_EQ(Cache_R_Ready, wqcache_query_status(h1, &head));
    EXPECT_EQ(0, wqcache_release(h1, 0));
    // One reference is still held here, so the bytes must be compared before the release below,
    // which ends their life.
    EXPECT_EQ(payload_of(1, 100), std::string((const char *)lent, 100));
    EXPECT_EQ(0, wqcache_release(h1, 0));
    EXPECT_EQ(0u, WQIndexObserver::state(*g_index).detached);
    EXPECT_EQ(nullptr, wqcache_get_desc(h1));
    EXPECT_EQ(-1, wqcache_release(h1, 0));
    EXPECT_FALSE(wqtest::file_exists(data_path_of(root, 1)));
    EXPECT_FALSE(wqtest::file_exists(data_path_of(root, 2)));
    EXPECT_TRUE(wqtest::file_exists(data_path_of(root, 3)));
    EXPECT_EQ(0, wqcache_release(h3, 0));
}

} // namespace
