// Eviction: which records go, the order of those that stay, the rewritten file
// and the shared block, and which files are deleted.
#include <stdlib.h>
#include "support/index_probe.h"

#include "test_refresh_fixture.h"

using namespace wqtest_refresh;

namespace {

// Sets up an index file with chosen sizes and access times, puts the cache over its limit and runs
// the eviction. The outcome is then compared in the rewritten index file, the shared block, the
// process's local copy of it and the data files on disk. Most tests call the eviction directly
// after load; others reach it through ordinary writes that push the total past the limit. Failure
// tests snapshot the state just before the call and expect it back unchanged.
class Evict : public IndexTest {
protected:
    // Loads an index of the given records (objects 1..n) and makes its limit one
    // byte below their total.
    void load(const std::vector<index_record> &recs, uint16_t generation = 5) {
        write_index(recs, generation);
        open_index();
        // Eviction does nothing at or below the limit, so one byte less is just enough to start
        // it. Tests wanting another limit set it after this call.
        global.max_total_file_size = (uint64_t)global.total_file_size - 1;
    }
    // Joins the first two id bytes, low byte first: 0x34 and 0x12 give 0x1234. It makes a mismatch
    // readable; the full 32 bytes are compared separately.
    static uint64_t id_key(const index_record &r) { return r.file_id[0] | (uint64_t)r.file_id[1] << 8; }
};

// Objects are numbered from 1, so kept entry 3 refers to sizes[2] and times[2]. The kept list runs
// from the oldest access to the latest, not in the original file order.
struct EvictCase {
    const char *name;
    std::vector<uint32_t> sizes;    // object i + 1 has sizes[i] bytes ...
    std::vector<int64_t> times;     // ... and was last accessed at times[i]
    std::vector<unsigned> kept;     // objects in the rewritten file, in order
};
// GoogleTest finds this by argument-dependent lookup and prints the case name; without it, a
// failure would show the raw bytes of the struct.
void PrintTo(const EvictCase &c, std::ostream *os) { *os << c.name; }

class EvictTable : public Evict, public ::testing::WithParamInterface<EvictCase> {};

TEST_P(EvictTable, KeepsTheRecentlyUsedInAccessOrder) {
    const EvictCase &c = GetParam();
    std::vector<index_record> recs;
    uint32_t total = 0;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        recs.push_back(record((unsigned)i + 1, c.sizes[i], c.times[i]));
        total += c.sizes[i];
    }
    load(recs);
    const index_info before = global;
    const index_info local_before = wqtest::local_info(*idx);
    wq_set_trace_level(2);

    ASSERT_EQ(0, evict());

    ParsedIndex out = read_index();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ((uint32_t)recs.size(), out.replace_idx);
    EXPECT_EQ(index_minor_version, out.minor);
    EXPECT_EQ(index_main_version, out.main);
    EXPECT_EQ(6, out.generation);
    ASSERT_EQ(c.kept.size(), out.records.size());
    uint32_t kept_bytes = 0;
    for (size_t i = 0; i < c.kept.size(); ++i) {
        const index_record &want = recs[c.kept[i] - 1];
        EXPECT_EQ(id_key(want), id_key(out.records[i])) << "position " << i;
        EXPECT_EQ(0, memcmp(&want.file_id, out.records[i].file_id, 32));
        EXPECT_EQ(want.access_time, out.records[i].access_time);
        kept_bytes += want.compress_data_size;
    }
    // The victims' data files wait for the slices after the hold.
    for (size_t n = 1; n <= recs.size(); ++n) EXPECT_TRUE(wqtest::file_exists(data_path((unsigned)n))) << n;
    EXPECT_EQ(c.kept.size() < recs.size(), wqtest::file_exists(root + "/wqcache.del"));

    EXPECT_EQ(before.local_version_num + 1, global.local_version_num);
    EXPECT_EQ(8u + 307u * c.kept.size(), global.append_pos);
    EXPECT_EQ((uint32_t)recs.size(), global.replace_idx);
    EXPECT_EQ(kept_bytes, global.total_file_size);
    EXPECT_EQ(before.total_entry_cnt - (recs.size() - c.kept.size()), global.total_entry_cnt);
    EXPECT_EQ(before.max_total_file_size, global.max_total_file_size);
    EXPECT_EQ(0, memcmp(&local_before, &wqtest::local_info(*idx), sizeof(local_before)));   // until the reload
    EXPECT_EQ(0u, dirty_flag);
    EXPECT_FALSE(wqtest::file_exists(root + "/wqcache.idx.tmp"));
    EXPECT_TRUE(has_line_starting(2, "WQCacheIndex::remove_old_entries_from_index_file before remove entries"
                                     " total_file_size: " + std::to_string(total) +
                                     " total_entry_cnt: " + std::to_string(recs.size())));
    EXPECT_TRUE(has_line_starting(2, "WQCacheIndex::remove_old_entries_from_index_file after remove entries"
                                     " total_file_size: " + std::to_string(kept_bytes)));

    ASSERT_TRUE(finish_deletions());
    for (size_t n = 1; n <= recs.size(); ++n) {
        bool kept = false;
        for (unsigned k : c.kept) kept = kept || k == n;
        EXPECT_EQ(kept, wqtest::file_exists(data_path((unsigned)n))) << "object " << n;
    }
    EXPECT_FALSE(wqtest::file_exists(root + "/wqcache.del"));
}

// Records go oldest first until the freed bytes reach the target, and the latest one stays
// regardless. In EqualTimesGoInFileOrder the first 10 bytes are enough, so only object 1 goes. In
// MostRecentStaysWhateverTheTarget objects 1 and 2 free just 2 bytes, yet object 3 with its 100 is
// kept. With a limit of 1 the target is 0, so nothing goes, but the file is still rewritten in
// access order.
INSTANTIATE_TEST_SUITE_P(
    Cases, EvictTable,
    ::testing::Values(
        // target 33: 20 (t 1) and then 40 (t 2) go, 60 >= 33.
        EvictCase{"WorkedExample", {10, 20, 30, 40}, {4, 1, 3, 2}, {3, 1}},
        EvictCase{"EqualTimesGoInFileOrder", {10, 10, 10}, {7, 7, 7}, {2, 3}},
        EvictCase{"NegativeTimeSortsFirst", {5, 5, 5}, {3, -20, 1}, {3, 1}},
        EvictCase{"SingleRecordStaysButIsRewritten", {90}, {1}, {1}},
        EvictCase{"TargetZeroOnlyReorders", {1, 1}, {9, 3}, {2, 1}},
        EvictCase{"MostRecentStaysWhateverTheTarget", {1, 1, 100}, {1, 2, 3}, {3}}),
    [](const ::testing::TestParamInfo<EvictCase> &i) { return std::string(i.param.name); });

// A record of 4 GiB - 1 beside small ones: the totals hold the true sum, so the
// next append finds the cache past its limit and evicts the large object.
TEST_F(Evict, TotalsPastFourGiBDoNotWrapAndTheNextAppendEvicts) {
    const uint64_t large = 0xFFFFFFFFull;
    write_index({record(1, (uint32_t)large, 1, false), record(2, 10, 2), record(3, 20, 3)});
    open_index();
    EXPECT_EQ(large + 30, global.total_file_size);
    EXPECT_EQ(large + 30, wqtest::local_info(*idx).total_file_size);
    ASSERT_LE(global.max_total_file_size, 0x40000000u);

    WQCacheDesc d = desc_of(4);
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &e));
    ASSERT_NE(nullptr, e);
    const std::string bytes = payload_of(4, 40);
    cache_head head;
    memset(&head, 0, sizeof(head));
    ASSERT_EQ(0, e->write_raw_data(&head, 40, (const unsigned char *)bytes.data()));
    ASSERT_EQ(0, idx->write_entry(e));
    EXPECT_EQ(0, idx->release_entry(e, 0));

    EXPECT_EQ(1u, global.local_version_num);
    EXPECT_EQ(70u, global.total_file_size);
    EXPECT_EQ(3u, global.total_entry_cnt);
    EXPECT_EQ(nullptr, entry(1));
    ParsedIndex out = read_index();
    ASSERT_EQ(3u, out.records.size());
    for (const index_record &r : out.records) EXPECT_NE(0, memcmp(desc_of(1).file_id, r.file_id, 32));
    EXPECT_TRUE(wqtest::file_exists(data_path(2)));
}

TEST_F(Evict, AtTheLimitNothingHappens) {
    load({record(1, 10), record(2, 20)});
    // Raises the limit that load had set one byte lower, so total and limit are both 30.
    global.max_total_file_size = global.total_file_size;
    const std::string file_before = wqtest::read_file(index_path());
    const index_info before = global;
    wq_set_trace_level(2);

    EXPECT_EQ(0, evict());
    EXPECT_EQ(file_before, wqtest::read_file(index_path()));
    // Comparing the whole block also covers the version number and append position, which a
    // needless rewrite would move.
    EXPECT_EQ(0, memcmp(&before, &global, sizeof(before)));
    EXPECT_FALSE(has_line_starting(2, "WQCacheIndex::remove_old_entries_from_index_file"));
}

TEST_F(Evict, FutureTimeIsLoggedAndWrittenBackAsZero) {
    const int64_t future = wq_time_now() + 100000;
    load({record(1, 1, 5), record(2, 1, future)});   // target 0: both stay

    ASSERT_EQ(0, evict());
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::remove_old_entries_from_index_file the time in the future"
                                     " file name = " + data_path(2)));
    ParsedIndex out = read_index();
    ASSERT_EQ(2u, out.records.size());
    // The time is reset before sorting, so object 2 comes ahead of object 1 with its time of 5.
    // Kept as a future time, it would have sorted last and outlived everything else.
    EXPECT_EQ(0, memcmp(desc_of(2).file_id, out.records[0].file_id, 32));   // time 0 sorts first
    EXPECT_EQ(0, out.records[0].access_time);
    EXPECT_EQ(5, out.records[1].access_time);
}

// A record's name text is never what gets deleted: only the object's own file in
// the cache tree.
TEST_F(Evict, RecordNamingAFileOutsideTheRootLeavesThatFileAlone) {
    wqtest::TempDir elsewhere;
    const std::string outside = elsewhere.sub("precious.dat");
    wqtest::write_file(outside, "keep me");
    index_record r1 = record(1, 50, 1);
    set_name(r1, outside);
    load({r1, record(2, 10, 2)});

    ASSERT_EQ(0, evict());
    ASSERT_TRUE(finish_deletions());
    EXPECT_TRUE(wqtest::file_exists(outside));
    EXPECT_EQ("keep me", wqtest::read_file(outside));
    EXPECT_FALSE(wqtest::file_exists(data_path(1)));
    EXPECT_TRUE(wqtest::file_exists(data_path(2)));
}

// The list of deletions is checked when read: a cut-off last id is dropped, a
// file of another form names nothing (its victims wait for the sweep, as
// unrecorded data files younger than a minute stay), a link planted as the list
// goes as a link. No recorded object loses its data file, and the list goes.
struct ListCase {
    const char *name;
    int damage;   // 0 a cut-off id appended, 1 other bytes, 2 a link to a file outside
    bool victims_deleted;
};
void PrintTo(const ListCase &c, std::ostream *os) { *os << c.name; }
class EvictList : public Evict, public ::testing::WithParamInterface<ListCase> {};

TEST_P(EvictList, IsCheckedWhenRead) {
    load({record(1, 10, 1), record(2, 20, 2), record(3, 30, 3)});   // target 20: 1 and 2 go
    ASSERT_EQ(0, evict());
    const std::string list = root + "/wqcache.del";
    ASSERT_TRUE(wqtest::file_exists(list));
    wqtest::TempDir elsewhere;
    const std::string outside = elsewhere.sub("precious");
    wqtest::write_file(outside, "keep me");
    if (GetParam().damage == 0) {
        wqtest::write_file(list, wqtest::read_file(list) + "cut!!");
    } else if (GetParam().damage == 1) {
        wqtest::write_file(list, std::string(16 + 64, 'x'));
    } else {
        std::filesystem::remove(list);
        std::error_code ec;
        std::filesystem::create_symlink(outside, list, ec);
        if (ec) GTEST_SKIP() << "no symbolic link can be made here: " << ec.message();
    }
    EXPECT_TRUE(finish_deletions());
    EXPECT_FALSE(wqtest::file_exists(list) || std::filesystem::is_symlink(list));
    EXPECT_EQ("keep me", wqtest::read_file(outside));
    EXPECT_EQ(!GetParam().victims_deleted, wqtest::file_exists(data_path(1)));
    EXPECT_EQ(!GetParam().victims_deleted, wqtest::file_exists(data_path(2)));
    EXPECT_TRUE(wqtest::file_exists(data_path(3)));
}

INSTANTIATE_TEST_SUITE_P(Cases, EvictList,
                         ::testing::Values(ListCase{"CutOffIdDropped", 0, true}, ListCase{"OtherBytesNameNothing", 1, false},
                                           ListCase{"LinkGoesAsALink", 2, false}),
                         [](const ::testing::TestParamInfo<ListCase> &i) { return std::string(i.param.name); });

TEST_F(Evict, NewIndexThatCannotBeWrittenLeavesFileAndSharedBlock) {
    load({record(1, 10, 1), record(2, 20, 2), record(3, 30, 3)});
    // A directory occupying the temporary name makes opening the new index fail, before the old
    // one is replaced.
    std::filesystem::create_directory(root + "/wqcache.idx.tmp");   // no file can be made there
    const std::string file_before = wqtest::read_file(index_path());
    const index_info before = global;

    EXPECT_EQ(-1, evict());
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "));
    EXPECT_EQ(file_before, wqtest::read_file(index_path()));
    EXPECT_EQ(0, memcmp(&before, &global, sizeof(before)));
    EXPECT_EQ(0u, dirty_flag);
}

TEST_F(Evict, UnreadableIndexFailsAndChangesNothing) {
    load({record(1, 10, 1), record(2, 20, 2)});
    // With two records the file ends at 622, while the block now claims 929, so reading the
    // announced records falls short.
    global.append_pos += 307;   // more than the file holds
    // Taken after the position was altered, so the comparison shows that the failed call neither
    // repaired nor worsened it.
    const index_info before = global;

    EXPECT_EQ(-1, evict());
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::remove_old_entries_from_index_file read index file failed: "));
    EXPECT_EQ(0, memcmp(&before, &global, sizeof(before)));
    // Object 1 would be the first to go, so its file shows that nothing is deleted before the
    // index has been read.
    EXPECT_TRUE(wqtest::file_exists(data_path(1)));
}

// The limit as the volume gives it (half the free bytes), through the writes that
// append: exactly at it nothing goes, one byte past it the oldest goes.
TEST(EvictThroughWrites, LimitFromTheFreeSpace) {
    wqtest::TempDir tmp;
    wqcfg_set_cache_dir(tmp.path().c_str());
    const std::string root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
    ASSERT_EQ(0, setenv("WQCACHE_TEST_FREE_BYTES", "200", 1));
    ASSERT_EQ(0, wqcache_init());
    ASSERT_NE(nullptr, g_index);
    EXPECT_EQ(100u, wqtest::shared_info(*g_index).max_total_file_size);

    auto put = [](unsigned n, uint32_t size) {
        WQCacheDesc d = desc_of(n);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        std::string bytes = payload_of(n, size);
        cache_head head;
        ASSERT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head));
        ASSERT_EQ(0, wqcache_release(h, 0));
    };
    put(1, 60);
    put(2, 40);
    EXPECT_EQ(100u, wqtest::shared_info(*g_index).total_file_size);
    EXPECT_EQ(0u, wqtest::shared_info(*g_index).local_version_num);
    EXPECT_TRUE(wqtest::file_exists(data_path_of(root, 1)));

    put(3, 1);
    EXPECT_EQ(1u, wqtest::shared_info(*g_index).local_version_num);
    EXPECT_EQ(41u, wqtest::shared_info(*g_index).total_file_size);
    EXPECT_EQ(2u, wqtest::shared_info(*g_index).total_entry_cnt);
    // The put returned with the index rewritten; the data file goes at a later
    // locked call (an open of an object nobody wrote takes the mutex).
    EXPECT_TRUE(wqtest::file_exists(data_path_of(root, 1)));
    EXPECT_TRUE(wqtest::wait_until([&] {
        WQCacheDesc none = desc_of(99);
        void *h = nullptr;
        (void)wqcache_open(&none, 0, &h);
        return !wqtest::file_exists(root + "/wqcache.del");
    }, 10000));
    EXPECT_FALSE(wqtest::file_exists(data_path_of(root, 1)));
    EXPECT_TRUE(wqtest::file_exists(data_path_of(root, 2)));
    EXPECT_EQ(2u, wqtest::recorded_count(*g_index));
    EXPECT_EQ(0, memcmp(&wqtest::local_info(*g_index), &wqtest::shared_info(*g_index), sizeof(index_info)));

    EXPECT_EQ(0, wqcache_cleanup());
    unsetenv("WQCACHE_TEST_FREE_BYTES");
    wqcfg_set_cache_dir(nullptr);
}

} // namespace
