// Opening entries, watchers of other processes' writes, the full pending list,
// releases, the handle check, the teardown and the emptying of the cache.
#include "test_index_fixture.h"
#include "support/index_probe.h"

namespace wqtest_index {
namespace {

// The third argument of open_entry tells whether the caller wants to write an object that is not
// there yet: with 1 it may become the writer, with 0 it only looks.
class IndexOpen : public IndexFixture {
protected:
    // As if another process had become the writer of object n.
    void list_as_other_writer(unsigned n) {
        WQCacheDesc d = desc(n);
        // The lock covers the change to the shared list and is given up on return, before the test
        // goes on to open the object.
        WQ_Mutex_Hold g(g_index_mutex);
        WQIndexArrange::list(*idx, &d);
    }
};

// A descriptor that is listed while this process has no entry for it belongs to a writer
// elsewhere. Opening it makes a pending entry marked as watcher, and neither releasing nor tearing
// down that entry may unlist the descriptor, or a second writer could start on the same object.
TEST_F(IndexOpen, WatcherNeverTakesTheWritersDescriptorOffTheList) {
    open_index();
    list_as_other_writer(1);
    WQCacheDesc d = desc(1);

    WQCacheEntry *w = nullptr;
    EXPECT_EQ(Cache_W_Pending, wqtest::open_entry(*idx, &d, 0, &w));
    ASSERT_NE(nullptr, w);
    EXPECT_TRUE(has_line(2, "WQCacheIndex::open_entry find desc in global_pending_map"));
    EXPECT_TRUE(wqtest::entry_state(w).watcher);
    EXPECT_EQ(w, pending(1));
    // The entry's own status reads ready for writing although the open returned pending, so the
    // status alone does not tell a watcher from a writer; the watcher flag does.
    EXPECT_EQ(Cache_W_Ready, wqtest::entry_state(w).status);
    EXPECT_EQ(1, wqtest::entry_state(w).ref_cnt);

    cache_head head;
    // A fill pattern instead of zeros, so that a query which cleared the head would be noticed as
    // well.
    memset(&head, 0x5A, sizeof(head));
    EXPECT_EQ(Cache_W_Pending, idx->query_entry_status(w, &head));
    EXPECT_EQ(0x5A5A5A5Au, head.raw_data_size);   // untouched while pending

    // This was the only reference, so the entry goes away and leaves the pending map, while the
    // shared descriptor stays.
    EXPECT_EQ(0, idx->release_entry(w, 0));
    EXPECT_FALSE(idx->is_valid_entry(w));
    EXPECT_EQ(nullptr, pending(1));
    EXPECT_TRUE(listed(1));

    // Torn down while watching: the descriptor stays listed too.
    EXPECT_EQ(Cache_W_Pending, wqtest::open_entry(*idx, &d, 1, &w));
    // The second open asked to write and still became a watcher, because the descriptor was
    // already listed.
    idx->uninitialize();
    EXPECT_TRUE(listed(1));
}

// The counterpart of the watcher: this entry put the descriptor on the list itself, so the
// teardown must take it off, or other processes would go on waiting for a write that never comes.
TEST_F(IndexOpen, WriterTornDownGivesItsDescriptorBack) {
    open_index();
    WQCacheDesc d = desc(2);
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &e));
    EXPECT_TRUE(listed(2));
    idx->uninitialize();
    EXPECT_FALSE(listed(2));
    EXPECT_FALSE(idx->is_valid_entry(e));
}

TEST_F(IndexOpen, FullListRefusesNewWritersOnly) {
    open_index();
    // Object 1 has to be written before the list is made full, because a full list refuses new
    // writers.
    ASSERT_EQ(0, write_object(1, 10));
    // Only the count is raised; no descriptors are added, so object 2 is not found on the list and
    // the refusal comes from the count alone.
    list_header->count = list_header->capacity;

    WQCacheDesc d = desc(2);
    // Any non-null address will do here: it proves that a failed open clears the caller's pointer.
    WQCacheEntry *e = reinterpret_cast<WQCacheEntry *>(&d);
    EXPECT_EQ(Cache_W_Full, wqtest::open_entry(*idx, &d, 1, &e));
    EXPECT_EQ(nullptr, e);
    EXPECT_TRUE(has_line(0, "WQCacheIndex::open_entry global pending list is full."));

    e = reinterpret_cast<WQCacheEntry *>(&d);
    // Without the wish to write, no slot is needed, so the answer is that the object is absent and
    // not that the list is full.
    EXPECT_EQ(Cache_Not_Open, wqtest::open_entry(*idx, &d, 0, &e));
    EXPECT_EQ(nullptr, e);

    // Known objects open as before.
    WQCacheDesc one = desc(1);
    EXPECT_EQ(Cache_R_Ready, wqtest::open_entry(*idx, &one, 1, &e));
    EXPECT_EQ(known(1), e);
}

TEST_F(IndexOpen, ReleasedKnownEntryIsQueriedAsPending) {
    open_index();
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(0, write_object(1, 10, &e));
    cache_head head;
    EXPECT_EQ(Cache_R_Ready, idx->query_entry_status(e, &head));
    EXPECT_EQ(10u, head.compress_data_size);
    EXPECT_EQ(0, idx->release_entry(e, 77));
    EXPECT_TRUE(idx->is_valid_entry(e));   // stays in the entry map

    // With its last reference gone the entry is back at Cache_Not_Open. Querying it breaks a
    // precondition, which is traced as a failed assert, and the call still returns pending to the
    // caller.
    EXPECT_EQ(Cache_W_Pending, idx->query_entry_status(e, &head));
    EXPECT_TRUE(has_line_starting(0, " assert status != Cache_Not_Open at file "));
    EXPECT_EQ(-1, idx->release_entry(nullptr, 0));
}

TEST_F(IndexOpen, OpenAtTheReferenceLimitGivesNoHandle) {
    open_index();
    WQCacheDesc d = desc(3);
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &e));
    // The first open counts as 1, so these 254 further opens bring the count to 255. One more is
    // refused with -1, clears the handle and leaves the count alone.
    for (int i = 2; i <= 255; ++i) {
        WQCacheEntry *again = nullptr;
        ASSERT_EQ(Cache_W_Pending, wqtest::open_entry(*idx, &d, 1, &again)) << i;
    }
    EXPECT_EQ(255, wqtest::entry_state(e).ref_cnt);
    WQCacheEntry *refused = e;
    EXPECT_EQ(-1, wqtest::open_entry(*idx, &d, 1, &refused));
    EXPECT_EQ(nullptr, refused);
    EXPECT_EQ(255, wqtest::entry_state(e).ref_cnt);
}

TEST_F(IndexOpen, HandleCheckKnowsOnlyTableEntries) {
    open_index();
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(0, write_object(1, 10, &e));
    int on_stack = 0;
    EXPECT_TRUE(idx->is_valid_entry(e));
    EXPECT_FALSE(idx->is_valid_entry(nullptr));
    EXPECT_FALSE(idx->is_valid_entry(&on_stack));
    // An address inside a real entry is refused too: only the exact address of an entry in the
    // tables passes.
    EXPECT_FALSE(idx->is_valid_entry(reinterpret_cast<char *>(e) + 1));
}

TEST_F(IndexOpen, DeleteDirEmptiesTheCacheOneGenerationUp) {
    open_index();
    WQCacheEntry *held = nullptr;
    ASSERT_EQ(0, write_object(1, 10, &held));
    WQCacheEntry *writer = nullptr;
    WQCacheDesc d2 = desc(2);
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d2, 1, &writer));
    // The first directory level is named by the high half of the id's first byte, in hex: 0xab
    // gives "a".
    std::string data_dir = root + "/" + std::string(1, "0123456789abcdef"[desc(1).file_id[0] >> 4]);
    ASSERT_TRUE(wqtest::file_exists(data_dir));

    // References do not protect entries here: the open known entry and the unfinished writer both
    // go, and the writer's descriptor leaves the shared list. Handles obtained earlier must not be
    // used afterwards.
    idx->delete_dir();
    EXPECT_FALSE(idx->is_valid_entry(held));
    EXPECT_FALSE(idx->is_valid_entry(writer));
    EXPECT_TRUE((wqtest::recorded_count(*idx) == 0));
    EXPECT_TRUE((wqtest::pending_count(*idx) == 0));
    EXPECT_FALSE(listed(2));
    EXPECT_FALSE(wqtest::file_exists(data_dir));
    // The generation goes from 0 to 1 instead of starting over, in the file as well as in the
    // shared block.
    EXPECT_EQ(header(0, 2, 1, 1), index_bytes());
    EXPECT_EQ(1u, global.local_version_num);
    EXPECT_EQ(8u, global.append_pos);
    EXPECT_EQ(0u, global.total_entry_cnt);
    EXPECT_EQ(0u, global.total_file_size);
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
    EXPECT_EQ(0u, dirty_flag);

    // The emptied cache takes new objects from position 8.
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(0, write_object(1, 5, &e));
    EXPECT_EQ(8, wqtest::entry_state(e).offset);
}

TEST_F(IndexOpen, WriteCheckRefusesKnownObjectsWatchersAndForeignEntries) {
    open_index();
    WQCacheEntry *a = nullptr;
    ASSERT_EQ(0, write_object(1, 10, &a));
    WQCacheDesc d = desc(2);
    WQCacheEntry *b = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &b));
    const unsigned char bytes[16] = {1, 2, 3};
    cache_head head;
    memset(&head, 0, sizeof(head));
    // Object 1 is already recorded, so its entry cannot be written again, even though this caller
    // holds it open.
    EXPECT_EQ(-1, idx->write_raw(a, bytes, sizeof(bytes), &head));
    EXPECT_EQ(-1, idx->write_raw(nullptr, bytes, sizeof(bytes), &head));

    list_as_other_writer(3);
    WQCacheDesc w = desc(3);
    WQCacheEntry *watcher = nullptr;
    ASSERT_EQ(Cache_W_Pending, wqtest::open_entry(*idx, &w, 1, &watcher));
    EXPECT_EQ(-1, idx->write_raw(watcher, bytes, sizeof(bytes), &head));
    // The return values alone would not show a refused write that had still appended a record; the
    // size of 315 bytes does.
    EXPECT_EQ(8u + 307, wqtest::read_file(index_path()).size());   // only a's record

    // b is the one entry here opened as a new writer, so its write is taken and adds exactly one
    // record, giving 622 bytes.
    EXPECT_EQ(0, idx->write_raw(b, bytes, sizeof(bytes), &head));
    EXPECT_EQ(8u + 2 * 307, wqtest::read_file(index_path()).size());
}

} // namespace
} // namespace wqtest_index
