// Several processes on one cache root: what one writes the others read, after a
// restart or while running; a waiting reader in another process; a writer killed
// mid-write; emptying the cache under a running process.
#include "api_test_fixture.h"

#include <algorithm>
#include <filesystem>
#include <vector>

namespace wqtest_api {
namespace {

class ApiProcesses : public ApiFixture {
protected:
    int peer(const std::vector<std::string> &commands) {
        return wqtest::run_helper("api_peer", commands, peer_env());
    }
};

TEST_F(ApiProcesses, SecondProcessReadsWhatTheFirstWroteBeforeARestart) {
    ASSERT_EQ(0, wqcache_init());
    for (const char *key : {"alpha", "beta", "gamma"}) {
        void *h = write_new(key, 1000 + (uint32_t)strlen(key));
        EXPECT_EQ(0, wqcache_release(h, 0));
    }
    EXPECT_EQ(0, wqcache_cleanup());   // last one out: the shared segment ends

    EXPECT_EQ(0, peer({"init", "readable:alpha:1005", "readable:beta:1004", "readable:gamma:1005",
                       "absent:delta", "cleanup"}));
}

TEST_F(ApiProcesses, RunningProcessSeesAnotherProcessesAppend) {
    ASSERT_EQ(0, wqcache_init());
    void *mine = write_new("mine", 64);
    EXPECT_EQ(0, wqcache_release(mine, 0));

    EXPECT_EQ(0, peer({"init", "readable:mine:64", "write:theirs:128", "cleanup"}));

    WQCacheDesc d = key_desc("theirs");
    void *h = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &h));
    EXPECT_EQ(key_bytes("theirs", 128), bytes_of(h));
    EXPECT_EQ(0, wqcache_release(h, 0));
    EXPECT_EQ(8u + 2 * 307, wqtest::read_file(index_path()).size());
}

TEST_F(ApiProcesses, WatcherInAnotherProcessGetsTheObjectOnceWritten) {
    ASSERT_EQ(0, wqcache_init());
    WQCacheDesc d = key_desc("slow");
    void *h = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));

    const std::string watching = tmp.sub("watching");
    const std::string prog = wqtest::helper_path("api_peer");
    const std::string env = "WQCACHE_DIR=" + root;
    const std::string a1 = "init", a2 = "watch:slow", a3 = "signal:" + watching, a4 = "ready:slow:4096",
                      a5 = "absent:other", a6 = "cleanup";
    WQ_Process *p = wqtest::spawn_program(prog, {a1, a2, a3, a4, a5, a6}, {env});
    ASSERT_NE(nullptr, p);

    EXPECT_TRUE(wqtest::wait_for_file(watching));

    const std::string bytes = key_bytes("slow", 4096);
    cache_head head;
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), 4096, &head));
    EXPECT_EQ(0, wqcache_release(h, 0));

    int code = -1;
    EXPECT_EQ(0, wq_process_wait(p, 60000, &code));
    EXPECT_EQ(0, code);
    wq_process_free(p);

    // The watcher left the writer's claim alone, and the object has one record.
    EXPECT_EQ(8u + 307, wqtest::read_file(index_path()).size());
}

// An object whose data file was cut short: another process's open finds it lost,
// its release removes the record, and this process, which had the record in its
// table, reloads and becomes the object's writer; the other objects keep their bytes.
TEST_F(ApiProcesses, LostObjectRemovedByOneProcessIsWrittenAnewByAnother) {
    ASSERT_EQ(0, wqcache_init());
    for (const auto &k : std::vector<std::pair<std::string, uint32_t>>{{"alpha", 1000}, {"lost", 2000}, {"omega", 3000}})
        EXPECT_EQ(0, wqcache_release(write_new(k.first, k.second), 0));
    wqtest::write_file(data_path("lost"), key_bytes("lost", 2000).substr(0, 100));

    EXPECT_EQ(0, peer({"init", "lost:lost", "readable:alpha:1000", "readable:omega:3000", "cleanup"}));
    EXPECT_EQ(8u + 2 * 307, wqtest::read_file(index_path()).size());
    EXPECT_FALSE(wqtest::file_exists(data_path("lost")));

    void *h = write_new("lost", 2500);
    EXPECT_EQ(0, wqcache_release(h, 0));
    for (const auto &k : std::vector<std::pair<std::string, uint32_t>>{{"alpha", 1000}, {"omega", 3000}}) {
        WQCacheDesc d = key_desc(k.first);
        void *r = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &r));
        EXPECT_EQ(key_bytes(k.first, k.second), bytes_of(r));
        EXPECT_EQ(0, wqcache_release(r, 0));
    }
    EXPECT_EQ(0, peer({"init", "readable:lost:2500", "readable:alpha:1000", "readable:omega:3000", "cleanup"}));
    EXPECT_EQ(8u + 3 * 307, wqtest::read_file(index_path()).size());
}

#ifndef _WIN32
// A process forks after init, holding a handle and a writer's claim: its child is
// refused on the inherited module until its own cleanup and init, and then is a
// process of its own that never writes the parent's object. See the helper.
TEST_F(ApiProcesses, ForkedChildIsRefusedUntilItsOwnInitAndLeavesTheParentAlone) {
    EXPECT_EQ(0, wqtest::run_helper("fork_peer", {}, peer_env()));
    ASSERT_EQ(0, wqcache_init());
    for (const auto &k : std::vector<std::pair<std::string, uint32_t>>{{"kept", 3000}, {"claimed", 1000}, {"child", 2000}}) {
        WQCacheDesc d = key_desc(k.first);
        void *r = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &r)) << k.first;
        EXPECT_EQ(key_bytes(k.first, k.second), bytes_of(r));
        EXPECT_EQ(0, wqcache_release(r, 0));
    }
    EXPECT_EQ(8u + 3 * 307, wqtest::read_file(index_path()).size());
}
#endif

// A writer killed (SIGKILL, TerminateProcess) while the shared pending list names
// it as the object's writer: its claim ends with it, and this process writes the
// object in its place for a third process to read.
TEST_F(ApiProcesses, WriterKilledMidWriteLeavesTheObjectToTheNext) {
    ASSERT_EQ(0, wqcache_init());
    const std::string claimed = tmp.sub("claimed");
    const std::string prog = wqtest::helper_path("api_peer");
    const std::string env = "WQCACHE_DIR=" + root;
    const std::string a1 = "init", a2 = "claim:orphan", a3 = "signal:" + claimed, a4 = "wait:" + tmp.sub("never");
    WQ_Process *p = wqtest::spawn_program(prog, {a1, a2, a3, a4}, {env});
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(wqtest::wait_for_file(claimed));

    WQCacheDesc d = key_desc("orphan");
    void *h = nullptr;
    ASSERT_EQ(Cache_W_Pending, wqcache_open(&d, 1, &h));  // the other process writes it
    cache_head head;
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(h, &head));
    // A watcher may not write: the object keeps its one writer, and the claim stays.
    const std::string early = key_bytes("orphan", 64);
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(-1, wqcache_write_raw_data(h, (const unsigned char *)early.data(), 64, &head));
    EXPECT_EQ(-1, wqcache_write(h, &head, (const unsigned char *)early.data()));
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(h, &head));
    EXPECT_EQ(0, wqcache_release(h, 0));
    EXPECT_EQ(8u, wqtest::read_file(index_path()).size());
    void *again = nullptr;
    EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 1, &again));
    EXPECT_EQ(0, wqcache_release(again, 0));

    wq_process_kill(p);
    int code = -1;
    EXPECT_EQ(0, wq_process_wait(p, 60000, &code));
    EXPECT_EQ(128 + 9, code);
    wq_process_free(p);

    void *mine = write_new("orphan", 777);
    ASSERT_NE(nullptr, mine);
    EXPECT_EQ(0, wqcache_release(mine, 0));
    EXPECT_EQ(0, peer({"init", "readable:orphan:777", "cleanup"}));
    EXPECT_EQ(8u + 307, wqtest::read_file(index_path()).size());
}

// A watcher's writer in another process ends without a record, by a release
// without a write or by its death: an open for writing here takes the write over
// with the watcher's own handle, whose other holders see pending until the write
// and the object after it.
TEST_F(ApiProcesses, WatcherTakesTheWriteOverWhenItsWriterEnds) {
    ASSERT_EQ(0, wqcache_init());
    struct Case {
        const char *key;
        const char *ending;   // the writer's last command
    } cases[] = {{"dropped", "drop:dropped"}, {"died", "end"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.key);
        const std::string claimed = tmp.sub(std::string("claimed-") + c.key);
        const std::string go = tmp.sub(std::string("go-") + c.key);
        WQ_Process *p = wqtest::spawn_program(wqtest::helper_path("api_peer"),
                                              {"init", std::string("claim:") + c.key, "signal:" + claimed,
                                               "wait:" + go, c.ending, "cleanup"},
                                              peer_env());
        ASSERT_NE(nullptr, p);
        ASSERT_TRUE(wqtest::wait_for_file(claimed));

        WQCacheDesc d = key_desc(c.key);
        void *watcher = nullptr;
        ASSERT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &watcher));
        wqtest::write_file(go, "1");
        EXPECT_EQ(0, wqtest::finish_process(p));

        // Its writer gone, the watcher still answers pending to a poll; an open
        // for reading finds it, one for writing becomes its writer.
        cache_head head;
        EXPECT_EQ(Cache_W_Pending, wqcache_query_status(watcher, &head));
        void *reader = nullptr;
        EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &reader));
        EXPECT_EQ(watcher, reader);
        void *writer = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &writer));
        EXPECT_EQ(watcher, writer);
        EXPECT_EQ(Cache_W_Pending, wqcache_query_status(watcher, &head));
        // Listed again: another process waits for this one.
        EXPECT_EQ(0, peer({"init", std::string("watch:") + c.key, "cleanup"}));

        const std::string bytes = key_bytes(c.key, 300);
        ASSERT_EQ(0, wqcache_write_raw_data(writer, (const unsigned char *)bytes.data(), 300, &head));
        memset(&head, 0, sizeof(head));
        EXPECT_EQ(Cache_R_Ready, wqcache_query_status(watcher, &head));
        EXPECT_EQ(300u, head.compress_data_size);
        for (int i = 0; i < 3; ++i) EXPECT_EQ(0, wqcache_release(writer, 0));
        EXPECT_EQ(0, peer({"init", std::string("readable:") + c.key + ":300", "cleanup"}));
    }
    EXPECT_EQ(8u + 2 * 307, wqtest::read_file(index_path()).size());
}

// The index file is cut on the record grid behind the cache's back while this
// process runs; another process loads it and appends past this one's old end.
// This process must reload, not read on from its old end: its next open of an
// object that went finds nothing, and no record of the other's is rewritten.
TEST_F(ApiProcesses, IndexCutWhileRunningMakesEveryProcessReload) {
    ASSERT_EQ(0, wqcache_init());
    for (const char *k : {"j0", "k1", "k2"}) EXPECT_EQ(0, wqcache_release(write_new(k, 100), 0));
    std::string idx = wqtest::read_file(index_path());
    ASSERT_EQ(8u + 3 * 307, idx.size());
    wqtest::write_file(index_path(), idx.substr(0, 8 + 307));

    EXPECT_EQ(0, peer({"init", "write:x1:100", "write:x2:100", "write:x3:100", "cleanup"}));
    ASSERT_EQ(8u + 4 * 307, wqtest::read_file(index_path()).size());

    WQCacheDesc d = key_desc("k2");
    void *h = &d;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &h));
    EXPECT_EQ(nullptr, h);
    for (const char *k : {"j0", "x1", "x2"}) {
        SCOPED_TRACE(k);
        WQCacheDesc o = key_desc(k);
        void *r = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&o, 0, &r));
        EXPECT_EQ(key_bytes(k, 100), bytes_of(r));
        EXPECT_EQ(0, wqcache_release(r, 0));
    }
    const std::string after = wqtest::read_file(index_path());
    ASSERT_EQ(8u + 4 * 307, after.size());
    const char *order[] = {"j0", "x1", "x2", "x3"};
    for (size_t i = 0; i < 4; ++i) {
        WQCacheDesc o = key_desc(order[i]);
        EXPECT_EQ(0, memcmp(after.data() + 8 + i * 307 + 1, o.file_id, 32)) << order[i];
    }
    EXPECT_EQ(0, peer({"init", "readable:x1:100", "readable:x2:100", "readable:x3:100", "absent:k2", "cleanup"}));
}

// The index file replaced in place by bytes of no index, longer than the shared
// block says, while two processes that loaded it run. The next append refuses
// it (a dead appender's leftover would carry the file's header), the next
// holder throws it away with the tree, and neither process ever takes its bytes
// or an old position for a record: an object that went is written anew by its
// next writer, never adopted.
TEST_F(ApiProcesses, IndexReplacedInPlaceIsNeverReadForRecords) {
    ASSERT_EQ(0, wqcache_init());
    for (const char *k : {"k1", "k2"}) EXPECT_EQ(0, wqcache_release(write_new(k, 100), 0));
    const std::string loaded = tmp.sub("loaded"), replaced = tmp.sub("replaced");
    WQ_Process *p = wqtest::spawn_program(wqtest::helper_path("api_peer"),
                                          {"init", "readable:k1:100", "signal:" + loaded, "wait:" + replaced,
                                           "write_fails:x1:100", "absent:k1", "write:x2:100", "readable:x2:100",
                                           "cleanup"},
                                          peer_env());
    ASSERT_NE(nullptr, p);
    ASSERT_TRUE(wqtest::wait_for_file(loaded));
    std::string garbage(wqtest::read_file(index_path()).size() + 100, '\0');
    for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = (char)(i * 131 + 7);
    garbage[5] = 7;   // never the format version
    wqtest::write_file(index_path(), garbage);   // the other process waits, this one is idle
    wqtest::write_file(replaced, "1");
    EXPECT_EQ(0, wqtest::finish_process(p));

    WQCacheDesc d = key_desc("k2");
    void *slot = &d;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &slot));
    d = key_desc("k1");
    void *writer = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &writer));
    cache_head head;
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(writer, &head));   // its own, not adopted
    const std::string bytes = key_bytes("k1", 100);
    ASSERT_EQ(0, wqcache_write_raw_data(writer, (const unsigned char *)bytes.data(), 100, &head));
    EXPECT_EQ(0, wqcache_release(writer, 0));

    const std::string after = wqtest::read_file(index_path());
    ASSERT_EQ(8u + 2 * 307, after.size());
    const char *order[] = {"x2", "k1"};
    for (size_t i = 0; i < 2; ++i) {
        WQCacheDesc o = key_desc(order[i]);
        EXPECT_EQ(0, memcmp(after.data() + 8 + i * 307 + 1, o.file_id, 32)) << order[i];
    }
    EXPECT_EQ(0, peer({"init", "readable:x2:100", "readable:k1:100", "absent:k2", "cleanup"}));
}

TEST_F(ApiProcesses, EmptyingTheCacheElsewhereDropsThisProcessesEntries) {
    ASSERT_EQ(0, wqcache_init());
    void *h = write_new("doomed", 32);
    EXPECT_EQ(0, wqcache_release(h, 0));

    EXPECT_EQ(0, peer({"init", "readable:doomed:32", "delete_dir", "absent:doomed", "cleanup"}));

    // The new index is a generation up: this process reloads instead of trusting
    // the old positions.
    WQCacheDesc d = key_desc("doomed");
    void *slot = &d;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &slot));
    EXPECT_EQ(nullptr, slot);
    EXPECT_EQ(nullptr, wqcache_get_desc(h));

    void *next = write_new("next", 16);
    EXPECT_EQ(0, wqcache_release(next, 0));
    EXPECT_EQ(8u + 307, wqtest::read_file(index_path()).size());
    EXPECT_EQ(0, peer({"init", "readable:next:16", "absent:doomed", "cleanup"}));
}

// The user empties ~/.cache under a running process: that process's next write
// makes the root and the index again, one generation up, and goes on; the others
// reload; no data file stays behind unlisted.
TEST_F(ApiProcesses, RootRemovedUnderARunningProcessIsMadeAgainByItsNextWrite) {
    ASSERT_EQ(0, wqcache_init());
    void *mine = write_new("mine", 50);
    EXPECT_EQ(0, wqcache_release(mine, 0));

    // The signals lie outside the root, which goes.
    wqtest::TempDir signals;
    const std::string started = signals.sub("started"), removed = signals.sub("removed");
    const std::string prog = wqtest::helper_path("api_peer");
    const std::string env = "WQCACHE_DIR=" + root;
    const std::string a1 = "init", a2 = "write:first:100", a3 = "signal:" + started, a4 = "wait:" + removed,
                      a5 = "write:second:200", a6 = "readable:second:200", a7 = "absent:first", a8 = "absent:mine",
                      a9 = "cleanup";
    WQ_Process *p = wqtest::spawn_program(prog, {a1, a2, a3, a4, a5, a6, a7, a8, a9}, {env});
    ASSERT_NE(nullptr, p);
    EXPECT_TRUE(wqtest::wait_for_file(started));
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    ASSERT_FALSE(ec) << ec.message();
    wqtest::write_file(removed, "1");
    int code = -1;
    ASSERT_EQ(0, wq_process_wait(p, 60000, &code));
    wq_process_free(p);
    EXPECT_EQ(0, code);

    // This process reloads the new generation: what went with the old root is gone.
    WQCacheDesc d = key_desc("mine");
    void *slot = &d;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &slot));
    d = key_desc("second");
    void *h = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &h));
    EXPECT_EQ(key_bytes("second", 200), bytes_of(h));
    EXPECT_EQ(0, wqcache_release(h, 0));
    void *next = write_new("third", 16);
    EXPECT_EQ(0, wqcache_release(next, 0));
    EXPECT_EQ(8u + 2 * 307, wqtest::read_file(index_path()).size());

    // Every data file left is one the index lists.
    std::vector<std::string> data_files;
    for (const auto &it : std::filesystem::recursive_directory_iterator(root)) {
        if (it.path().extension() == ".dat") data_files.push_back(it.path().lexically_normal().make_preferred().string());
    }
    std::sort(data_files.begin(), data_files.end());
    std::vector<std::string> listed;
    for (const char *key : {"second", "third"}) {
        listed.push_back(std::filesystem::path(data_path(key)).lexically_normal().make_preferred().string());
    }
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, data_files);
}

// A writer whose bytes do not all reach the data file (here a file-size limit of
// its own) leaves no part of them behind, and the object stays free to write.
TEST_F(ApiProcesses, WriteCutShortLeavesNoDataFile) {
    ASSERT_EQ(0, wqcache_init());   // attached first: the limited peer need not size the segment
    EXPECT_EQ(0, peer({"fsize:4096", "init", "write_fails:big:100000", "write:small:100", "cleanup"}));
    EXPECT_FALSE(wqtest::file_exists(data_path("big")));
    EXPECT_TRUE(wqtest::file_exists(data_path("small")));
    void *h = write_new("big", 100000);
    EXPECT_EQ(0, wqcache_release(h, 0));
}

} // namespace
} // namespace wqtest_api
