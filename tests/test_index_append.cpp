// Appending records of written objects and rewriting a record on access.
#include "test_index_fixture.h"
#include "support/index_probe.h"

namespace wqtest_index {
namespace {

class IndexAppend : public IndexFixture {};

TEST_F(IndexAppend, AppendsLandAtEightThenThreeFifteen) {
    open_index();
    WQCacheEntry *a = nullptr;
    WQCacheEntry *b = nullptr;

    ASSERT_EQ(0, write_object(1, 100, &a));
    EXPECT_EQ(8, wqtest::entry_state(a).offset);
    EXPECT_EQ(315u, index_bytes().size());
    EXPECT_EQ(315u, global.append_pos);
    EXPECT_EQ(1u, global.total_entry_cnt);
    EXPECT_EQ(100u, global.total_file_size);
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
    EXPECT_EQ(a, known(1));
    EXPECT_EQ(nullptr, pending(1));
    EXPECT_FALSE(listed(1));
    EXPECT_TRUE(idx->is_valid_entry(a));

    ASSERT_EQ(0, write_object(2, 7, &b));
    EXPECT_EQ(315, wqtest::entry_state(b).offset);
    EXPECT_EQ(622u, global.append_pos);
    EXPECT_EQ(2u, global.total_entry_cnt);
    EXPECT_EQ(107u, global.total_file_size);
    EXPECT_EQ(0u, dirty_flag);

    // The record of object 2, field by field at its position.
    const std::string f = index_bytes();
    ASSERT_EQ(622u, f.size());
    EXPECT_EQ(0xFF, (unsigned char)f[315]);
    WQCacheDesc d = desc(2);
    EXPECT_EQ(0, memcmp(f.data() + 316, d.file_id, 32));
    EXPECT_EQ(0, f[348]);                       // compress_flag
    EXPECT_EQ(7u, get_le(f, 349, 4));           // compress_data_size
    EXPECT_EQ(0u, get_le(f, 353, 4));           // reserved
    EXPECT_EQ(0, f[357]);                       // opened
    EXPECT_EQ((uint64_t)wqtest::entry_state(b).head.access_time, get_le(f, 358, 8));
    std::u16string name((const char16_t *)wqtest::entry_state(b).data_file_name);
    ASSERT_LT(name.size(), 128u);
    EXPECT_EQ(0, memcmp(f.data() + 366, name.data(), name.size() * 2));
    EXPECT_EQ(0, f[366 + name.size() * 2]);
    EXPECT_EQ(header(0, 2, 1, 0), f.substr(0, 8));
}

TEST_F(IndexAppend, EntryAlreadyRecordedWritesNothing) {
    open_index();
    WQCacheEntry *a = nullptr;
    ASSERT_EQ(0, write_object(1, 10, &a));
    const std::string before = index_bytes();
    EXPECT_EQ(0, idx->write_entry(a));
    EXPECT_EQ(before, index_bytes());
    EXPECT_EQ(1u, global.total_entry_cnt);
    EXPECT_EQ(-1, idx->write_entry(nullptr));
}

TEST_F(IndexAppend, FileShorterThanTheSharedLengthRefusesOneAppendThenRebuilds) {
    open_index();
    ASSERT_EQ(0, write_object(1, 10));
    put_index(header(0, 2, 1, 0));   // someone cut the file behind the index's back

    WQCacheEntry *b = nullptr;
    EXPECT_EQ(-1, write_object(2, 10, &b));
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::write_entry ftell index file size failed: "));
    EXPECT_EQ(b, pending(2));
    EXPECT_EQ(nullptr, known(2));
    EXPECT_TRUE(listed(2));
    EXPECT_EQ(0, wqtest::entry_state(b).offset);
    EXPECT_EQ(315u, global.append_pos);
    EXPECT_EQ(8u, index_bytes().size());
    // The state is left for rebuilding from the file, and the next write goes on.
    EXPECT_EQ(1u, dirty_flag);
    ASSERT_EQ(0, write_object(3, 10));
    EXPECT_EQ(0u, dirty_flag);
    EXPECT_EQ(315u, index_bytes().size());
    EXPECT_EQ(315u, global.append_pos);
}

TEST_F(IndexAppend, FileLongerThanTheSharedLengthIsCutBackAndTheAppendGoesOn) {
    open_index();
    ASSERT_EQ(0, write_object(1, 10));
    // An appender that died after its write and before it moved the shared block.
    const std::string counted = index_bytes();
    put_index(counted + record(9, 99));

    WQCacheEntry *b = nullptr;
    ASSERT_EQ(0, write_object(2, 10, &b));
    EXPECT_EQ(315, wqtest::entry_state(b).offset);
    const std::string f = index_bytes();
    ASSERT_EQ(622u, f.size());
    EXPECT_EQ(counted, f.substr(0, 315));
    WQCacheDesc d = desc(2);
    EXPECT_EQ(0, memcmp(f.data() + 316, d.file_id, 32));
    EXPECT_EQ(622u, global.append_pos);
}

// The user emptied the cache's directory under a running process (or put
// another index file in place of the one it holds open): the next write makes
// the index again, or rebuilds the state from the file found, one generation
// up, and its record goes in.
TEST_F(IndexAppend, VanishedOrReplacedIndexIsMadeAgainAndTheWriteGoesOn) {
    struct Case {
        const char *name;
        void (*change)(const std::string &root, const std::string &index);
        const char *line;
        bool kept_open;   // shows only where the process keeps the index file open
    } cases[] = {
        {"index file removed", [](const std::string &, const std::string &index) { std::filesystem::remove(index); },
         "WQCacheIndex::write_entry index file vanished, made again: ", false},
        {"root removed", [](const std::string &root, const std::string &) { std::filesystem::remove_all(root); },
         "WQCacheIndex::write_entry index file vanished, made again: ", false},
        {"index file replaced",
         [](const std::string &root, const std::string &index) {
             const std::string other = root + "/other.idx";
             wqtest::write_file(other, header(0, 2, 1, 0));
             std::filesystem::rename(other, index);
         },
         "WQCacheIndex::write_entry index file replaced from outside, state rebuilt from it: ", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept_open && !wq_open_files_replaceable()) continue;
        open_index();
        WQCacheEntry *a = nullptr;
        ASSERT_EQ(0, write_object(1, 10, &a));
        ASSERT_EQ(0, idx->release_entry(a, 0));
        const uint32_t generation = global.local_version_num;
        c.change(root, index_path());

        WQCacheEntry *b = nullptr;
        ASSERT_EQ(0, write_object(2, 10, &b));
        EXPECT_TRUE(has_line_starting(0, c.line));
        EXPECT_EQ(generation + 1, global.local_version_num);
        EXPECT_EQ(8, wqtest::entry_state(b).offset);
        EXPECT_EQ(315u, index_bytes().size());
        EXPECT_EQ(315u, global.append_pos);
        EXPECT_EQ(1u, global.total_entry_cnt);
        EXPECT_EQ(0u, dirty_flag);
        EXPECT_EQ(b, known(2));
        EXPECT_EQ(nullptr, known(1));   // went with the old file
        EXPECT_FALSE(listed(2));
        EXPECT_EQ(payload(2, 10), wqtest::read_file(data_path(2)));

        idx->uninitialize();
        delete idx;
        idx = nullptr;
        std::filesystem::remove_all(root);
        memset(&global, 0, sizeof(global));
    }
}

TEST_F(IndexAppend, IndexFileThatCannotBeOpenedFailsAndRemovesTheDataFile) {
    open_index();
    std::filesystem::remove(index_path());
    std::filesystem::create_directories(index_path());   // not a file: cannot be made again either
    WQCacheEntry *e = nullptr;
    EXPECT_EQ(-1, write_object(1, 10, &e));
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::write_entry index file open failed: reason="));
    EXPECT_EQ(e, pending(1));
    EXPECT_TRUE(listed(1));
    // No data file stays behind unlisted, where no eviction would reach it.
    EXPECT_FALSE(wqtest::file_exists(data_path(1)));
}

TEST_F(IndexAppend, EvictionStartsOnlyPastTheLimit) {
    open_index();
    global.max_total_file_size = 200;
    wqtest::change_local_info(*idx, [](index_info &i) { i.max_total_file_size = 200; });
    ASSERT_EQ(0, write_object(1, 100));
    ASSERT_EQ(0, write_object(2, 100));   // exactly at the limit
    EXPECT_EQ(0u, global.local_version_num);
    EXPECT_EQ(622u, index_bytes().size());

    ASSERT_EQ(0, write_object(3, 1));      // one byte past it
    EXPECT_EQ(1u, global.local_version_num);
    EXPECT_LT(global.total_file_size, 201u);
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
}

TEST_F(IndexAppend, AccessRewritesOnlyThatRecord) {
    open_index();
    WQCacheEntry *a = nullptr;
    WQCacheEntry *b = nullptr;
    ASSERT_EQ(0, write_object(1, 10, &a));
    ASSERT_EQ(0, write_object(2, 10, &b));
    ASSERT_EQ(0, idx->release_entry(b, 0));
    ASSERT_EQ(Cache_Not_Open, wqtest::entry_state(b).status);
    const std::string before = index_bytes();
    ASSERT_EQ(0, before[315 + 42]);   // never opened when written

    WQCacheDesc d = desc(2);
    WQCacheEntry *again = nullptr;
    EXPECT_EQ(Cache_R_Ready, wqtest::open_entry(*idx, &d, 0, &again));
    EXPECT_EQ(b, again);
    EXPECT_TRUE(has_line(2, "WQCacheIndex::record_access"));

    const std::string after = index_bytes();
    ASSERT_EQ(before.size(), after.size());
    EXPECT_EQ(before.substr(0, 315), after.substr(0, 315));
    EXPECT_EQ(1, after[315 + 42]);   // opened
    EXPECT_EQ((uint64_t)wqtest::entry_state(b).head.access_time, get_le(after, 315 + 43, 8));
    EXPECT_EQ(before.substr(315, 42), after.substr(315, 42));
    EXPECT_EQ(before.substr(315 + 51), after.substr(315 + 51));
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
    EXPECT_EQ(622u, global.append_pos);
}

TEST_F(IndexAppend, AccessPastTheEndOfACutFileWritesNothing) {
    open_index();
    WQCacheEntry *b = nullptr;
    ASSERT_EQ(0, write_object(1, 10));
    ASSERT_EQ(0, write_object(2, 10, &b));
    ASSERT_EQ(0, idx->release_entry(b, 0));
    const std::string cut = index_bytes().substr(0, 315);
    put_index(cut);   // the second record cut off behind the index's back

    WQCacheDesc d = desc(2);
    WQCacheEntry *again = nullptr;
    EXPECT_EQ(Cache_R_Ready, wqtest::open_entry(*idx, &d, 0, &again));
    // The stale record is not written back past the end, where another process's
    // refresh would adopt it; the state is left for rebuilding from the file.
    EXPECT_EQ(cut, index_bytes());
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::record_access index file shorter than append_pos: "));
    EXPECT_EQ(1u, dirty_flag);
    if (again) idx->release_entry(again, 0);
}

TEST_F(IndexAppend, AccessWithoutARecordWritesNothing) {
    open_index();
    WQCacheDesc d = desc(1);
    WQCacheEntry *e = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &e));
    const std::string before = index_bytes();
    {
        WQ_Mutex_Hold g(g_index_mutex);
        EXPECT_EQ(-1, WQIndexArrange::record_access(*idx, e));
        EXPECT_EQ(-1, WQIndexArrange::record_access(*idx, nullptr));
    }
    EXPECT_TRUE(has_line_starting(0, " assert entry->m_offset != 0 at file "));
    EXPECT_EQ(before, index_bytes());
}

} // namespace
} // namespace wqtest_index
