// Bringing the entry table up to the index file: the run of new records, the
// whole-file reload after a compaction, and the adoption of pending entries.
#include "test_refresh_fixture.h"
#include "support/index_probe.h"

using namespace wqtest_refresh;

namespace {

class Refresh : public IndexTest {};

TEST_F(Refresh, InStepTouchesNoFile) {
    write_index({record(1, 10)});
    open_index();
    ASSERT_EQ(0, remove(index_path().c_str()));   // a read would fail now

    EXPECT_EQ(0, refresh());
    EXPECT_FALSE(has_level0_line());
    ASSERT_NE(nullptr, entry(1));
    EXPECT_EQ(8, wqtest::entry_state(entry(1)).offset);
}

TEST_F(Refresh, BehindReadsOnlyTheRunUpToTheSharedEnd) {
    write_index({record(1, 10)});
    open_index();
    ASSERT_EQ(315u, wqtest::local_info(*idx).append_pos);

    // Another process appended two records; a third lies past the shared end.
    append_to_index(record_bytes(record(2, 20)) + record_bytes(record(3, 30)) + record_bytes(record(4, 40)));
    global.append_pos = 929;
    global.total_entry_cnt = 3;
    global.total_file_size = 60;

    EXPECT_EQ(0, refresh());
    ASSERT_NE(nullptr, entry(2));
    ASSERT_NE(nullptr, entry(3));
    EXPECT_EQ(315, wqtest::entry_state(entry(2)).offset);
    EXPECT_EQ(622, wqtest::entry_state(entry(3)).offset);
    EXPECT_EQ(20u, wqtest::entry_state(entry(2)).head.compress_data_size);
    EXPECT_EQ(Cache_Not_Open, wqtest::entry_state(entry(3)).status);
    EXPECT_EQ(nullptr, wqtest::entry_state(entry(3)).data);   // loaded at the first open only
    EXPECT_EQ(nullptr, entry(4));
    EXPECT_EQ(8, wqtest::entry_state(entry(1)).offset);
    EXPECT_EQ(3u, wqtest::recorded_count(*idx));
    EXPECT_EQ(0, memcmp(&wqtest::local_info(*idx), &global, sizeof(global)));
    EXPECT_TRUE(idx->is_valid_entry(entry(2)));
}

TEST_F(Refresh, CutOffRecordAtTheEndIsNotParsed) {
    write_index({record(1, 10)});
    open_index();
    std::string partial = record_bytes(record(3, 30)).substr(0, 100);
    append_to_index(record_bytes(record(2, 20)) + partial);
    global.append_pos = 315 + 307 + 100;

    EXPECT_EQ(0, refresh());
    EXPECT_NE(nullptr, entry(2));
    EXPECT_EQ(nullptr, entry(3));
    EXPECT_EQ(2u, wqtest::recorded_count(*idx));
}

TEST_F(Refresh, SharedEndBelowLocalEndFailsWithoutReading) {
    write_index({record(1, 10)});
    open_index();
    ASSERT_EQ(0, remove(index_path().c_str()));
    const index_info local_before = wqtest::local_info(*idx);
    global.append_pos = 8;

    EXPECT_EQ(-1, refresh());
    EXPECT_TRUE(has_line_starting(0, " assert m_global_info_ref.append_pos >= m_local_info.append_pos at file "));
    EXPECT_FALSE(has_line_starting(0, "WQCacheIndex::refresh_map"));
    EXPECT_EQ(0, memcmp(&local_before, &wqtest::local_info(*idx), sizeof(local_before)));
}

TEST_F(Refresh, UnreadableRunFailsAndIsReadAgainNextTime) {
    write_index({record(1, 10)});
    open_index();
    global.append_pos = 622;   // the record at 315 has not reached the file yet

    EXPECT_EQ(-1, refresh());
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::refresh_map read index file failed: "));
    EXPECT_EQ(315u, wqtest::local_info(*idx).append_pos);

    append_to_index(record_bytes(record(2, 20)));
    EXPECT_EQ(0, refresh());
    ASSERT_NE(nullptr, entry(2));
    EXPECT_EQ(315, wqtest::entry_state(entry(2)).offset);
}

TEST_F(Refresh, ProcessThatNeverLoadedReadsTheWholeFile) {
    write_index({});
    open_index();
    append_to_index(record_bytes(record(1, 10)) + record_bytes(record(2, 20)));
    global.append_pos = 622;
    wqtest::change_local_info(*idx, [](index_info &i) { memset(&i, 0, sizeof(i)); });   // as after a failed load

    EXPECT_EQ(0, refresh());
    ASSERT_EQ(2u, wqtest::recorded_count(*idx));   // nothing made from the header's bytes
    EXPECT_EQ(8, wqtest::entry_state(entry(1)).offset);
    EXPECT_EQ(315, wqtest::entry_state(entry(2)).offset);
}

// A record for an object that this process waits for (a watcher) or was to write
// itself: the entry becomes readable in place, with its bytes loaded.
TEST_F(Refresh, RecordForPendingEntriesAdoptsThemWithTheirData) {
    write_index({});
    open_index();
    WQCacheDesc watched = desc_of(1), own = desc_of(2);
    WQCacheEntry *watcher = nullptr, *writer = nullptr;
    {
        WQ_Mutex_Hold g(g_index_mutex);
        WQIndexArrange::list(*idx, &watched);   // another process writes it
    }
    ASSERT_EQ(Cache_W_Pending, wqtest::open_entry(*idx, &watched, 0, &watcher));
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &own, 1, &writer));
    ASSERT_EQ(watcher, pending(1));
    ASSERT_EQ(writer, pending(2));
    EXPECT_TRUE(wqtest::entry_state(watcher).watcher);

    append_to_index(record_bytes(record(1, 500)) + record_bytes(record(2, 70)));
    global.append_pos = 622;

    EXPECT_EQ(0, refresh());
    EXPECT_TRUE((wqtest::pending_count(*idx) == 0));
    ASSERT_EQ(watcher, entry(1));
    ASSERT_EQ(writer, entry(2));
    EXPECT_EQ(8, wqtest::entry_state(watcher).offset);
    EXPECT_EQ(315, wqtest::entry_state(writer).offset);
    for (WQCacheEntry *e : {watcher, writer}) {
        EXPECT_EQ(Cache_R_Ready, wqtest::entry_state(e).status);
        EXPECT_FALSE(wqtest::entry_state(e).watcher);
        EXPECT_TRUE(idx->is_valid_entry(e));
    }
    ASSERT_NE(nullptr, wqtest::entry_state(watcher).data);
    EXPECT_EQ(500u, wqtest::entry_state(watcher).head.compress_data_size);
    EXPECT_EQ(500u, wqtest::entry_state(watcher).head.raw_data_size);
    EXPECT_EQ(payload_of(1, 500), std::string((const char *)wqtest::entry_state(watcher).data, 500));

    cache_head head;
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(1, idx->query_entry_status(watcher, &head));
    EXPECT_EQ(500u, head.compress_data_size);

    // Only the process's own claim leaves the shared list; the writer's stays.
    WQ_Mutex_Hold g(g_index_mutex);
    EXPECT_TRUE(WQIndexObserver::listed(*idx, &watched));
    EXPECT_FALSE(WQIndexObserver::listed(*idx, &own));
}

// After a compaction that kept 3 and 1 (in that order), dropped 2 and 4, and
// recorded 5: new positions, new entries, the dropped ones gone from the table.
TEST_F(Refresh, OutdatedGenerationReloadsTheWholeFile) {
    write_index({record(1, 10), record(2, 20), record(3, 30), record(4, 40)});
    open_index();
    WQCacheEntry *held = nullptr;
    WQCacheDesc d4 = desc_of(4);
    ASSERT_EQ(Cache_R_Ready, wqtest::open_entry(*idx, &d4, 0, &held));
    ASSERT_NE(nullptr, wqtest::entry_state(held).data);
    const unsigned char *lent = wqtest::entry_state(held).data;
    WQCacheEntry *e1 = entry(1), *e2 = entry(2), *e3 = entry(3);

    write_index({record(3, 30), record(1, 10), record(5, 50)}, 1, 4);
    global.local_version_num = 1;
    global.append_pos = 8 + 3 * 307;
    wq_set_trace_level(2);

    EXPECT_EQ(0, refresh());
    EXPECT_TRUE(has_line_starting(2, "WQCacheIndex::reload_map"));
    EXPECT_EQ(e3, entry(3));
    EXPECT_EQ(e1, entry(1));
    EXPECT_EQ(8, wqtest::entry_state(e3).offset);
    EXPECT_EQ(315, wqtest::entry_state(e1).offset);
    ASSERT_NE(nullptr, entry(5));
    EXPECT_EQ(622, wqtest::entry_state(entry(5)).offset);
    EXPECT_EQ(nullptr, entry(2));
    EXPECT_EQ(nullptr, entry(4));
    EXPECT_EQ(3u, wqtest::recorded_count(*idx));
    EXPECT_FALSE(idx->is_valid_entry(e2));
    // The held entry lives on outside the maps, its lent bytes with it, until
    // its last release destroys it.
    EXPECT_TRUE(idx->is_valid_entry(held));
    EXPECT_EQ(1u, WQIndexObserver::state(*idx).detached);
    EXPECT_EQ(payload_of(4, 40), std::string((const char *)lent, 40));
    EXPECT_EQ(Cache_R_Ready, wqtest::entry_state(held).status);
    EXPECT_EQ(0, memcmp(&wqtest::local_info(*idx), &global, sizeof(global)));
    EXPECT_EQ(0, idx->release_entry(held, 0));
    EXPECT_FALSE(idx->is_valid_entry(held));
    EXPECT_EQ(0u, WQIndexObserver::state(*idx).detached);
}

TEST_F(Refresh, ReloadThatCannotOpenTheFileIsRepeatedNextTime) {
    write_index({record(1, 10), record(2, 20)});
    open_index();
    const std::string saved = wqtest::read_file(index_path());
    ASSERT_EQ(0, remove(index_path().c_str()));
    global.local_version_num = 1;

    EXPECT_EQ(-1, refresh());
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::reload_map open index file failed, m_index_file_name=" +
                                         index_path() + ", reason="));
    ASSERT_EQ(2u, wqtest::recorded_count(*idx));
    EXPECT_EQ(0, wqtest::entry_state(entry(1)).offset);
    EXPECT_EQ(0, wqtest::entry_state(entry(2)).offset);
    EXPECT_EQ(0u, wqtest::local_info(*idx).local_version_num);

    // Back as the file of the raised generation (its header says so).
    std::string raised = saved;
    raised[6] = 1;
    put_file(index_path(), raised);
    EXPECT_EQ(0, refresh());
    EXPECT_EQ(8, wqtest::entry_state(entry(1)).offset);
    EXPECT_EQ(315, wqtest::entry_state(entry(2)).offset);
    EXPECT_EQ(1u, wqtest::local_info(*idx).local_version_num);
}

} // namespace
