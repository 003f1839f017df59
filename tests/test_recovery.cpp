// The next holder of the index mutex after one that died between changing the
// index file and the shared block: the block is rebuilt from the file.
#include <stdlib.h>

#include <algorithm>

#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/index_probe.h"

#include "test_refresh_fixture.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

using namespace wqtest_refresh;

namespace {

struct RecoveryCase {
    const char *name;
    bool file_present;
    uint8_t main_version;           // of the crafted header
    uint16_t header_generation;
    uint32_t shared_generation;     // what the dead holder left in the shared block
    unsigned whole_records;         // objects 1..n, 10 * n bytes each
    unsigned tail_bytes;            // a cut-off record behind them
    // expected
    unsigned records_after;
    uint32_t generation_after;
    bool tree_emptied;              // the data files go with a file of another format
};
void PrintTo(const RecoveryCase &c, std::ostream *os) { *os << c.name; }

class Recovery : public IndexTest, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, SharedBlockIsRebuiltFromTheFile) {
    const RecoveryCase &c = GetParam();
    write_index({});
    open_index();

    std::vector<index_record> recs;
    uint32_t total = 0;
    for (unsigned n = 1; n <= c.whole_records; ++n) {
        recs.push_back(record(n, 10 * n));
        total += 10 * n;
    }
    std::string bytes = header_bytes(7, index_minor_version, c.main_version, c.header_generation);
    for (const index_record &r : recs) bytes += record_bytes(r);
    bytes += std::string(c.tail_bytes, '\x5a');
    if (c.file_present) put_file(index_path(), bytes);
    else ASSERT_EQ(0, remove(index_path().c_str()));
    const std::string data_dir = root + wqtest::native("/0/01");
    std::filesystem::create_directories(data_dir);
    put_file(data_dir + wqtest::native("/01") + std::string(62, 'e') + ".dat", "old bytes");

    // The block as the dead holder left it: one record behind the file.
    global.local_version_num = c.shared_generation;
    global.append_pos = 8;
    global.total_entry_cnt = 0;
    global.total_file_size = 0;
    global.max_total_file_size = 12345;
    WQIndexArrange::set_local_info(*idx, global);
    dirty_flag = 1;

    ASSERT_EQ(0, refresh());

    const uint32_t expected_len = 8 + 307 * c.records_after;
    EXPECT_EQ(0u, dirty_flag);
    EXPECT_EQ(c.generation_after, global.local_version_num);
    EXPECT_EQ(expected_len, global.append_pos);
    EXPECT_EQ(c.records_after, global.total_entry_cnt);
    EXPECT_EQ(c.records_after ? total : 0u, global.total_file_size);
    // The limit comes from the volume, as a load sets it: a state made anew
    // holds 0 there, and every write would evict.
    uint64_t free_bytes = 0;
    ASSERT_EQ(0, wq_disk_free_bytes(wqcfg_get_cache_dir_unicode(), &free_bytes));
    EXPECT_EQ(std::min<uint64_t>(free_bytes / 2, 0x40000000u), global.max_total_file_size);
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::"));

    ParsedIndex out = read_index();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(expected_len, wqtest::read_file(index_path()).size());
    EXPECT_EQ(index_main_version, out.main);
    EXPECT_EQ(index_minor_version, out.minor);
    EXPECT_EQ((uint16_t)c.generation_after, out.generation);
    EXPECT_EQ(c.records_after, out.records.size());
    EXPECT_EQ(!c.tree_emptied, std::filesystem::exists(data_dir));

    // This process reloaded too: its table is the file's.
    EXPECT_EQ(0, memcmp(&wqtest::local_info(*idx), &global, sizeof(global)));
    EXPECT_EQ(c.records_after, wqtest::recorded_count(*idx));
    for (unsigned n = 1; n <= c.records_after; ++n) {
        ASSERT_NE(nullptr, entry(n));
        EXPECT_EQ((int32_t)(8 + 307 * (n - 1)), wqtest::entry_state(entry(n)).offset);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Recovery,
    ::testing::Values(
        RecoveryCase{"CutOffTailIsTruncated", true, 1, 3, 3, 2, 100, 2, 4, false},
        RecoveryCase{"HeaderGenerationAboveShared", true, 1, 9, 2, 3, 0, 3, 10, false},
        RecoveryCase{"SharedGenerationAboveHeader", true, 1, 1, 7, 1, 0, 1, 8, false},
        RecoveryCase{"OtherVersionBecomesEmptyIndex", true, 2, 4, 1, 2, 0, 0, 5, true},
        RecoveryCase{"MissingFileBecomesEmptyIndex", false, 1, 0, 6, 0, 0, 0, 7, false}),
    [](const ::testing::TestParamInfo<RecoveryCase> &i) { return std::string(i.param.name); });

TEST_F(IndexTest, RecoveryThatCanMakeNoFileKeepsTheFlagAndReadsNothing) {
    write_index({record(1, 10)});
    open_index();
    ASSERT_EQ(0, remove(index_path().c_str()));
    std::filesystem::create_directory(index_path());   // neither readable nor creatable as a file
    const index_info before = global;
    dirty_flag = 1;

    EXPECT_EQ(-1, refresh());
    EXPECT_EQ(1u, dirty_flag);
    EXPECT_EQ(0, memcmp(&before, &global, sizeof(before)));
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::recover_index_state"));
    EXPECT_NE(nullptr, entry(1));
}

// A process that compacted the file died after the rename, before it updated the
// shared block. Another process, already running, finds the flag at its next
// operation; this one, too, ends up with the file's state.
TEST(RecoveryAcrossProcesses, NextOperationOfAnotherProcessRecovers) {
    wqtest::TempDir tmp;
    wqcfg_set_cache_dir(tmp.path().c_str());
    const std::string root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
    const std::string index_path = root + "/wqcache.idx";
    ASSERT_EQ(0, wqcache_init());
    ASSERT_EQ(s_shared_room->index_dirty, WQIndexObserver::state(*g_index).dirty);
    for (unsigned n = 1; n <= 3; ++n) {
        WQCacheDesc d = desc_of(n);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        std::string bytes = payload_of(n, 10 * n);
        cache_head head;
        ASSERT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), 10 * n, &head));
        ASSERT_EQ(0, wqcache_release(h, 0));
    }
    ASSERT_EQ(929u, wqtest::shared_info(*g_index).append_pos);

    const std::string ready = tmp.sub("ready"), go = tmp.sub("go");
    std::string prog = wqtest::helper_path("refresh_peer");
    std::vector<std::string> args{"init", "signal:" + ready, "wait:" + go, "absent:2",
                                  "readable:1:10", "readable:3:30", "cleanup"};
    WQ_Process *peer = wqtest::spawn_program(prog, args, {"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=-1"});
    ASSERT_NE(nullptr, peer);
    ASSERT_TRUE(wqtest::wait_for_file(ready));

    {
        // What the dead compaction left: the new file in place (2 evicted), the
        // flag raised, the shared block still describing the old file.
        WQ_Mutex_Hold g(g_index_mutex);
        ParsedIndex old = parse_index(wqtest::read_file(index_path));
        ASSERT_EQ(3u, old.records.size());
        std::string bytes = header_bytes(3, index_minor_version, index_main_version, 1) +
                            record_bytes(old.records[0]) + record_bytes(old.records[2]);
        wqtest::write_file(index_path, bytes);
        ASSERT_EQ(0, remove(data_path_of(root, 2).c_str()));
        s_shared_room->index_dirty = 1;
    }
    wqtest::write_file(go, "");
    int code = -1;
    ASSERT_EQ(0, wq_process_wait(peer, 60000, &code));
    wq_process_free(peer);
    EXPECT_EQ(0, code);

    EXPECT_EQ(0u, WQIndexObserver::state(*g_index).dirty);
    EXPECT_EQ(622u, wqtest::shared_info(*g_index).append_pos);
    EXPECT_EQ(2u, wqtest::shared_info(*g_index).total_entry_cnt);
    EXPECT_EQ(40u, wqtest::shared_info(*g_index).total_file_size);
    EXPECT_EQ(2u, wqtest::shared_info(*g_index).local_version_num);

    WQCacheDesc d3 = desc_of(3);
    void *h3 = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d3, 0, &h3));
    EXPECT_EQ(315, wqtest::entry_state(wqtest::handle_entry(h3)).offset);
    EXPECT_EQ(2u, wqtest::recorded_count(*g_index));
    EXPECT_EQ(0, memcmp(&wqtest::local_info(*g_index), &wqtest::shared_info(*g_index), sizeof(index_info)));
    EXPECT_EQ(0, wqcache_release(h3, 0));
    EXPECT_EQ(0, wqcache_cleanup());
    wqcfg_set_cache_dir(nullptr);
}

} // namespace
