// The life of a handle across its entry's life: known after its last release,
// the same value at every open, kept across another process's deletion while
// held, refused for good once its entry is destroyed; and the access record an
// open writes.
#include <algorithm>

#include "api_test_fixture.h"

namespace wqtest_api {
namespace {

class ApiHandles : public ApiFixture {
protected:
    void SetUp() override {
        ApiFixture::SetUp();
        ASSERT_EQ(0, wqcache_init());
    }
    int peer(const std::vector<std::string> &commands) {
        return wqtest::run_helper("api_peer", commands, peer_env());
    }
    // The record of the first object in the index file, as bytes.
    std::string first_record() {
        const std::string idx = wqtest::read_file(index_path());
        return idx.size() >= 8 + 307 ? idx.substr(8, 307) : std::string();
    }
};

// The record's fields at their places in the 307 bytes.
const size_t rec_reserved = 38, rec_opened = 42;

uint32_t le32(const std::string &b, size_t at) {
    return (uint32_t)(unsigned char)b[at] | (uint32_t)(unsigned char)b[at + 1] << 8 |
           (uint32_t)(unsigned char)b[at + 2] << 16 | (uint32_t)(unsigned char)b[at + 3] << 24;
}

// Every export on the handle of an entry written here and released for the last
// time: the entry stays in the table, so its handle is accepted and answers as
// the entry's operations do for an entry that is not open.
TEST_F(ApiHandles, ReleasedKnownHandleAnswersEveryExport) {
    const WQCacheDesc d = key_desc("known");
    void *h = write_new("known", 40);
    ASSERT_NE(nullptr, h);
    ASSERT_EQ(0, wqcache_release(h, 0));

    const WQCacheDesc *own = wqcache_get_desc(h);
    ASSERT_NE(nullptr, own);
    EXPECT_EQ(0, memcmp(own->file_id, d.file_id, 32));

    // Not open: the assertion line, and pending; the head stays untouched.
    cache_head head;
    memset(&head, 0x33, sizeof(head));
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(h, &head));
    EXPECT_TRUE(has_line_starting(0, " assert status != Cache_Not_Open at file "));
    EXPECT_EQ(0x33333333u, head.raw_data_size);

    // A release at count 0 changes nothing and answers 0.
    EXPECT_EQ(0, wqcache_release(h, 0));

    // No bytes in memory: a raw read refuses, a read loads them from the file.
    std::string raw(40, '\0');
    uint32_t size = 0;
    EXPECT_EQ(-1, wqcache_read_raw_data(h, (unsigned char *)&raw[0], &size));
    EXPECT_EQ(key_bytes("known", 40), bytes_of(h));
    EXPECT_EQ(0, wqcache_read_raw_data(h, (unsigned char *)&raw[0], &size));
    EXPECT_EQ(key_bytes("known", 40), raw);

    // An object is written once.
    const std::string other = key_bytes("other", 40);
    EXPECT_EQ(-1, wqcache_write_raw_data(h, (const unsigned char *)other.data(), 40, &head));
    EXPECT_EQ(315u, wqtest::read_file(index_path()).size());

    // A reference counts from nothing, and is released as any other.
    EXPECT_EQ(1, wqcache_reference(h));
    void *again = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &again));
    EXPECT_EQ(h, again);
    EXPECT_EQ(3, wqcache_reference(h));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, wqcache_release(h, 0));
    EXPECT_EQ(own, wqcache_get_desc(h));

    // Every later open, for reading or writing, hands out the same value.
    for (unsigned char flag : {0, 1, 0}) {
        void *next = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, flag, &next));
        EXPECT_EQ(h, next);
        EXPECT_EQ(0, wqcache_release(next, 0));
    }
}

// Another process deletes the cache: a handle held here keeps its entry, bytes
// and answers until its last release, then is refused for good; an unheld one
// is refused at once. No later handle takes either value.
TEST_F(ApiHandles, HeldHandleOutlivesAnotherProcessesDeletion) {
    void *held = write_new("held", 30);
    void *idle = write_new("idle", 30);
    ASSERT_EQ(0, wqcache_release(idle, 0));

    ASSERT_EQ(0, peer({"init", "delete_dir", "cleanup"}));
    WQCacheDesc d = key_desc("idle");
    void *fresh = nullptr;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &fresh));   // the refresh swept it
    EXPECT_EQ(nullptr, wqcache_get_desc(idle));

    EXPECT_NE(nullptr, wqcache_get_desc(held));
    EXPECT_EQ(key_bytes("held", 30), bytes_of(held));
    EXPECT_EQ(2, wqcache_reference(held));
    EXPECT_EQ(0, wqcache_release(held, 0));
    EXPECT_EQ(0, wqcache_release(held, 0));
    EXPECT_EQ(nullptr, wqcache_get_desc(held));
    EXPECT_EQ(-1, wqcache_release(held, 0));

    std::vector<void *> later;
    for (const char *key : {"held", "idle", "third", "fourth"}) {
        void *h = write_new(key, 10);
        later.push_back(h);
        EXPECT_NE(held, h);
        EXPECT_NE(idle, h);
    }
    for (void *h : later) EXPECT_EQ(0, wqcache_release(h, 0));
}

// An open loads the object and rewrites its access record: the record carries
// what the load leaves, the reserved word cleared and the opened flag set.
TEST_F(ApiHandles, AccessRecordCarriesWhatTheLoadLeaves) {
    void *h = write_new("stamped", 64);
    ASSERT_EQ(0, wqcache_release(h, 0));
    ASSERT_EQ(0, wqcache_cleanup());
    std::string idx = wqtest::read_file(index_path());
    ASSERT_EQ(315u, idx.size());
    for (size_t i = 0; i < 4; ++i) idx[8 + rec_reserved + i] = 0x5A;
    idx[8 + rec_opened] = 0;
    wqtest::write_file(index_path(), idx);

    ASSERT_EQ(0, peer({"init", "readable:stamped:64", "cleanup"}));
    const std::string rec = first_record();
    ASSERT_EQ(307u, rec.size());
    EXPECT_EQ(0u, le32(rec, rec_reserved));
    EXPECT_EQ(1, rec[rec_opened]);
}

// The root is fixed at init: a change of the setting afterwards moves nothing,
// neither the record, the data file, nor the exclusion with the root's other
// processes; it takes effect at the next init.
TEST_F(ApiHandles, RootIsFixedAtInit) {
    const std::string other = tmp.sub("elsewhere");
    wqcfg_set_cache_dir(other.c_str());

    // Another process of the first root holds the index mutex: this one must
    // wait for that same mutex, here for 200 ms, and give up.
    const std::string ready = tmp.sub("holding"), go = tmp.sub("let-go");
    WQ_Process *holder = wqtest::spawn_program(wqtest::helper_path("rel_worker"), {"hold", ready, go}, peer_env());
    ASSERT_NE(nullptr, holder);
    ASSERT_TRUE(wqtest::wait_for_file(ready));
    wqcfg_set_lock_timeout_ms(200);
    WQCacheDesc d = key_desc("rooted");
    void *h = &d;
    EXPECT_EQ(-1, wqcache_open(&d, 1, &h));
    wqtest::write_file(go, "1");
    EXPECT_EQ(0, wqtest::finish_process(holder));
    wqcfg_set_lock_timeout_ms(-1);

    void *w = write_new("rooted", 50);
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0, wqcache_release(w, 0));
    EXPECT_EQ(8u + 307, wqtest::read_file(index_path()).size());
    EXPECT_TRUE(wqtest::file_exists(data_path("rooted")));
    EXPECT_FALSE(wqtest::file_exists(other));
    EXPECT_EQ(0, peer({"init", "readable:rooted:50", "cleanup"}));

    // The next init takes the setting as it is now.
    ASSERT_EQ(0, wqcache_cleanup());
    ASSERT_EQ(0, wqcache_init());
    EXPECT_TRUE(wqtest::file_exists(other + "/wqcache.idx"));
}

// With the counters narrowed to 3 bits: slots whose generations are used up are
// retired, and the eighth table of a process refuses init with a level-0 line.
TEST_F(ApiHandles, HandleValuesNeverComeBack) {
    const std::string log = tmp.sub("trace.log");
    std::vector<std::string> env = peer_env();
    env.push_back("WQCACHE_TRACE_FILE=" + log);
    EXPECT_EQ(0, wqtest::run_helper("handle_wrap", {"generation", "100"}, env));
    EXPECT_EQ(0, wqtest::run_helper("handle_wrap", {"epoch"}, env));
    EXPECT_NE(std::string::npos, wqtest::read_file(log).find("wqcache: no handle values left in this process"));
}

} // namespace
} // namespace wqtest_api
