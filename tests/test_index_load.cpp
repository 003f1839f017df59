// Loading the index file: creation of an empty index, records to entries, old
// versions wiping the cache root, cut-off records and the eviction limit.
#include "test_index_fixture.h"
#include "support/index_probe.h"

namespace wqtest_index {
namespace {

// Positions in these tests follow from the file layout they expect: an 8-byte header, then records
// of 307 bytes each, so record k, counted from 0, starts at 8 + 307 * k.
class IndexLoad : public IndexFixture {};

TEST_F(IndexLoad, MissingFileBecomesAnEmptyIndex) {
    open_index();
    // The arguments of header() are the replace index, the minor version, the main version and the
    // generation, so a new index is version 1.2 at generation 0.
    EXPECT_EQ(header(0, 2, 1, 0), index_bytes());
    EXPECT_TRUE(has_line(2, "WQCacheIndex::init index_file: load_map_ret=0"));
    EXPECT_EQ(8u, global.append_pos);
    EXPECT_EQ(0u, global.total_entry_cnt);
    EXPECT_EQ(0u, global.total_file_size);
    // The whole struct is compared, so this process's copy and the shared block must agree in
    // every field, not just in those checked above.
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
    EXPECT_TRUE((wqtest::recorded_count(*idx) == 0));
    EXPECT_EQ(0u, dirty_flag);
}

TEST_F(IndexLoad, ThreeRecordsGiveThreeEntriesAtTheirPositions) {
    // Only record 1 sets the optional values; 111 comes back below as the access time and 9 as the
    // compress flag.
    put_index(header(4, 2, 1, 7) + record(1, 10, 111, 1, 9) + record(2, 20) + record(3, 30));
    open_index();

    const unsigned sizes[] = {10, 20, 30};
    for (unsigned n = 1; n <= 3; ++n) {
        WQCacheEntry *e = known(n);
        ASSERT_NE(nullptr, e) << n;
        // For n = 1, 2, 3 this gives 8, 315 and 622, where each record starts in the file.
        EXPECT_EQ((int32_t)(8 + 307 * (n - 1)), wqtest::entry_state(e).offset);
        EXPECT_EQ(Cache_Not_Open, wqtest::entry_state(e).status);
        EXPECT_EQ(0, wqtest::entry_state(e).ref_cnt);
        EXPECT_EQ(sizes[n - 1], wqtest::entry_state(e).head.compress_data_size);
        EXPECT_EQ(sizes[n - 1], wqtest::entry_state(e).head.raw_data_size);
        EXPECT_EQ(nullptr, wqtest::entry_state(e).data);   // data files are not touched
    }
    EXPECT_EQ(111, wqtest::entry_state(known(1)).head.access_time);
    EXPECT_EQ(9, wqtest::entry_state(known(1)).head.compress_flag);
    EXPECT_EQ(1, wqtest::entry_state(known(1)).opened);
    EXPECT_EQ(3u, global.total_entry_cnt);
    EXPECT_EQ(60u, global.total_file_size);
    // The append position is one past the last record: 8 + 921 = 929, which is also the file's
    // size.
    EXPECT_EQ(8u + 3 * 307, global.append_pos);
    EXPECT_EQ(4u, global.replace_idx);
    EXPECT_EQ(7u, global.local_version_num);
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
    EXPECT_TRUE(has_line(2, "WQCacheIndex::load_map main_version_num = 1 minor_version_num = 2 local_version_num = 7"));
}

TEST_F(IndexLoad, DuplicateIdKeepsTheFirstRecordButCountsBoth) {
    // The sizes tell the outcomes apart. If the later record of object 5 won, its entry would show
    // size 70 at offset 622 instead of 40 at 8. The totals follow the records in the file, not the
    // entries: three records and 40 + 1 + 70 = 111 bytes.
    put_index(header(0, 2, 1, 0) + record(5, 40) + record(6, 1) + record(5, 70));
    open_index();
    ASSERT_EQ(2u, wqtest::recorded_count(*idx));
    EXPECT_EQ(8, wqtest::entry_state(known(5)).offset);
    EXPECT_EQ(40u, wqtest::entry_state(known(5)).head.compress_data_size);
    EXPECT_EQ(3u, global.total_entry_cnt);
    EXPECT_EQ(111u, global.total_file_size);
}

struct OldFile {
    const char *name;
    std::string bytes;
};

class IndexLoadOldVersion : public IndexFixture, public ::testing::WithParamInterface<OldFile> {};

// An index in another format counts as a successful load: the cache root is emptied, data files
// included, and a new index is written in its place. The generation 3 held by some of the old
// files is not carried over; the new header starts at 0.
TEST_P(IndexLoadOldVersion, WipesTheRootAndStartsEmpty) {
    put_index(GetParam().bytes);
    std::filesystem::create_directories(root + "/a/ab");
    wqtest::write_file(root + "/a/ab/ab" + std::string(62, '0') + ".dat", "old bytes");

    open_index();
    EXPECT_TRUE(has_line(2, "WQCacheIndex::load_map this is an old version, cleanup the old files.  dir=" + root));
    EXPECT_TRUE(has_line(2, "WQCacheIndex::init index_file: load_map_ret=0"));
    EXPECT_FALSE(wqtest::file_exists(root + "/a"));
    EXPECT_EQ(header(0, 2, 1, 0), index_bytes());
    EXPECT_TRUE((wqtest::recorded_count(*idx) == 0));
    EXPECT_EQ(8u, global.append_pos);
    EXPECT_EQ(0u, global.total_entry_cnt);
}

// The first two cases each differ from version 1.2 in one number, and the third has both
// exchanged, which catches a check that mixes up main and minor. The last two are shorter than the
// 8-byte header. The 5-byte case passes its length because a string built from the literal alone
// would end at the first zero byte.
INSTANTIATE_TEST_SUITE_P(
    Versions, IndexLoadOldVersion,
    ::testing::Values(OldFile{"v1_1", header(0, 1, 1, 3) + record(1, 10)},
                      OldFile{"v2_2", header(0, 2, 2, 3) + record(1, 10)},
                      OldFile{"swapped", header(0, 1, 2, 3) + record(1, 10)},
                      OldFile{"shorter_than_header", std::string("\x00\x00\x00\x00\x02", 5)},
                      OldFile{"empty", std::string()}),
    [](const ::testing::TestParamInfo<OldFile> &i) { return std::string(i.param.name); });

TEST_F(IndexLoad, OldVersionUnderLoadedProcessesRaisesTheGeneration) {
    // Other processes loaded the cache at generation 9; then an old-format file
    // appeared. The fresh index must make them reload.
    put_index(header(0, 2, 1, 9) + record(1, 10));
    open_index();
    ASSERT_EQ(9u, global.local_version_num);
    put_index(header(0, 1, 1, 0) + record(2, 10));

    // The new generation comes from the shared block, 9 + 1 = 10, and not from the old file, whose
    // header says 0.
    EXPECT_EQ(0, reload_from_disk());
    EXPECT_EQ(header(0, 2, 1, 10), index_bytes());
    EXPECT_EQ(10u, global.local_version_num);
    EXPECT_EQ(8u, global.append_pos);
    EXPECT_TRUE((wqtest::recorded_count(*idx) == 0));
}

TEST_F(IndexLoad, FileMadeOverALoadedBlockKeepsAll32BitsOfTheGeneration) {
    open_index();
    // A generation past 16 bits: the header keeps its low half only.
    global.local_version_num = 0x2FFFF;
    // The generation is set in this process's copy as well as in the shared block, so both stand
    // at 0x2FFFF when the file disappears.
    wqtest::change_local_info(*idx, [](index_info &i) { i.local_version_num = 0x2FFFF; });
    std::filesystem::remove(index_path());

    EXPECT_EQ(0, reload_from_disk());
    // The next generation is 0x30000, whose low 16 bits are 0, so the header on disk looks like
    // that of a brand-new index while the shared value keeps its upper bits.
    EXPECT_EQ(header(0, 2, 1, 0), index_bytes());
    EXPECT_EQ(0x30000u, global.local_version_num);
    EXPECT_EQ(0x30000u, wqtest::local_info(*idx).local_version_num);

    // Loading that file again keeps the shared generation: its low half matches.
    EXPECT_EQ(0, reload_from_disk());
    // Taking the header's 0 literally would set the generation back from 0x30000 to 0.
    EXPECT_EQ(0x30000u, global.local_version_num);
}

TEST_F(IndexLoad, CutOffLastRecordIsDroppedAndTheFileCutBack) {
    const std::string whole = header(0, 2, 1, 0) + record(1, 10) + record(2, 20);
    // The file is 722 bytes long: 8 + 2 * 307 = 622 bytes of whole records, then 100 bytes of a
    // third one.
    put_index(whole + record(3, 30).substr(0, 100));
    open_index();

    EXPECT_EQ(2u, wqtest::recorded_count(*idx));
    EXPECT_EQ(nullptr, known(3));
    EXPECT_EQ(622u, global.append_pos);
    EXPECT_EQ(2u, global.total_entry_cnt);
    EXPECT_EQ(30u, global.total_file_size);
    EXPECT_EQ(whole, index_bytes());

    // The next append lands on the record grid.
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(0, write_object(4, 5, &e));
    // Without the cut, the new record would follow the 100 leftover bytes at 722, and a later load
    // stepping by 307 would read it from the wrong place. From 622 it ends at 929.
    EXPECT_EQ(622, wqtest::entry_state(e).offset);
    EXPECT_EQ(929u, index_bytes().size());
}

// The free space is text because it serves both as the value of the environment variable and as
// part of the test's name.
struct FreeSpace {
    const char *free_bytes;
    uint64_t limit;
};

class IndexLoadLimit : public IndexFixture, public ::testing::WithParamInterface<FreeSpace> {};

TEST_P(IndexLoadLimit, HalfTheFreeSpaceAtMostOneGiB) {
    // Set before open_index(), since the limit is worked out while the index is opened.
    setenv("WQCACHE_TEST_FREE_BYTES", GetParam().free_bytes, 1);
    open_index();
    EXPECT_EQ(GetParam().limit, global.max_total_file_size);
    EXPECT_EQ(GetParam().limit, wqtest::local_info(*idx).max_total_file_size);
}

// Half of 3 GiB is above the cap and gives 1 GiB; half of 1 GiB stays below it at 512 MiB.
// 2147483650 is 2 GiB + 2, so its half is one byte over the cap. 1001 shows that the division
// rounds down to 500.
INSTANTIATE_TEST_SUITE_P(Volumes, IndexLoadLimit,
                         ::testing::Values(FreeSpace{"3221225472", 0x40000000}, FreeSpace{"1073741824", 0x20000000},
                                           FreeSpace{"2147483650", 0x40000000}, FreeSpace{"1001", 500}),
                         [](const ::testing::TestParamInfo<FreeSpace> &i) {
                             // Test names may hold only letters, digits and underscores, which a
                             // prefix followed by decimal digits satisfies.
                             return std::string("free_") + i.param.free_bytes;
                         });

} // namespace
} // namespace wqtest_index
