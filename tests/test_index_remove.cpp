// Removal of one object from the index: which records go, what the rewritten file
// and the shared block say afterwards, which data files are deleted, and when a
// removal asked only for a lost object leaves everything as it was.
#include "support/index_probe.h"

#include "test_refresh_fixture.h"

using namespace wqtest_refresh;

namespace {

enum DataState { whole, cut_short, missing };

struct RemoveCase {
    const char *name;
    unsigned target;        // object removed (4: one the index does not hold)
    bool only_if_lost;
    DataState data;         // the target's data file
    int result;             // a wq_remove_* value
};
void PrintTo(const RemoveCase &c, std::ostream *os) { *os << c.name; }

class IndexRemove : public IndexTest, public ::testing::WithParamInterface<RemoveCase> {
protected:
    // What the removal did with object n; -1 when the call failed.
    int remove_one(unsigned n, bool only_if_lost) {
        const WQCacheDesc d = desc_of(n);
        int result = -1;
        uint32_t size = 0;
        return idx->remove_records(&d.file_id, 1, &result, &size, only_if_lost) < 0 ? -1 : result;
    }
};

TEST_P(IndexRemove, RemovesOnlyWhatItIsAskedTo) {
    const RemoveCase &c = GetParam();
    const uint32_t sizes[] = {100, 200, 300};
    std::vector<index_record> recs;
    for (unsigned n = 1; n <= 3; ++n) recs.push_back(record(n, sizes[n - 1], 10 * n));
    write_index(recs, 7);
    if (c.data == cut_short) put_file(data_path(c.target), payload_of(c.target, 10));
    if (c.data == missing) std::remove(data_path(c.target).c_str());
    open_index();
    const index_info before = global;
    const std::string file_before = wqtest::read_file(index_path());

    EXPECT_EQ(c.result, remove_one(c.target, c.only_if_lost));
    EXPECT_EQ(0u, dirty_flag);
    EXPECT_FALSE(wqtest::file_exists(root + "/wqcache.idx.tmp"));
    if (c.result != wq_remove_removed) {
        EXPECT_EQ(file_before, wqtest::read_file(index_path()));
        EXPECT_EQ(0, memcmp(&before, &global, sizeof(before)));
        EXPECT_EQ(c.data != missing, wqtest::file_exists(data_path(c.target)));
        return;
    }
    ParsedIndex out = read_index();
    ASSERT_TRUE(out.ok);
    EXPECT_EQ(8, out.generation);
    EXPECT_EQ(3u, out.replace_idx);
    ASSERT_EQ(2u, out.records.size());
    size_t i = 0;
    for (unsigned n = 1; n <= 3; ++n) {
        if (n == c.target) continue;
        EXPECT_EQ(0, memcmp(desc_of(n).file_id, out.records[i].file_id, 32)) << "object " << n;
        ASSERT_NE(nullptr, entry(n));
        EXPECT_EQ((int32_t)(8 + 307 * i), wqtest::entry_state(entry(n)).offset);
        EXPECT_TRUE(wqtest::file_exists(data_path(n)));
        ++i;
    }
    EXPECT_EQ(nullptr, entry(c.target));
    EXPECT_FALSE(wqtest::file_exists(data_path(c.target)));
    EXPECT_EQ(before.local_version_num + 1, global.local_version_num);
    EXPECT_EQ(8u + 2 * 307, global.append_pos);
    EXPECT_EQ(before.total_file_size - sizes[c.target - 1], global.total_file_size);
    EXPECT_EQ(2u, global.total_entry_cnt);
    EXPECT_EQ(0, memcmp(&global, &wqtest::local_info(*idx), sizeof(global)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IndexRemove,
    ::testing::Values(RemoveCase{"WholeObjectOnRequest", 2, false, whole, wq_remove_removed},
                      RemoveCase{"FirstRecord", 1, false, whole, wq_remove_removed},
                      RemoveCase{"LastRecord", 3, false, whole, wq_remove_removed},
                      RemoveCase{"CutShortWhenOnlyIfLost", 2, true, cut_short, wq_remove_removed},
                      RemoveCase{"MissingWhenOnlyIfLost", 3, true, missing, wq_remove_removed},
                      RemoveCase{"WholeKeptWhenOnlyIfLost", 2, true, whole, wq_remove_data_whole},
                      RemoveCase{"UnknownObjectChangesNothing", 4, false, missing, wq_remove_not_recorded}),
    [](const ::testing::TestParamInfo<RemoveCase> &i) { return std::string(i.param.name); });

// An object removed while a caller holds it open: the caller's entry keeps its
// bytes until its release, and the object can be written anew meanwhile.
class IndexRemoveHeld : public IndexTest {};

TEST_F(IndexRemoveHeld, HolderKeepsItsBytesAndTheObjectCanBeWrittenAnew) {
    write_index({record(1, 100), record(2, 200)});
    open_index();
    WQCacheDesc d = desc_of(2);
    WQCacheEntry *held = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqtest::open_entry(*idx, &d, 0, &held));
    int result = -1;
    uint32_t size = 0;
    ASSERT_EQ(0, idx->remove_records(&d.file_id, 1, &result, &size));
    EXPECT_EQ(wq_remove_removed, result);
    EXPECT_EQ(200u, size);
    EXPECT_EQ(nullptr, entry(2));

    cache_head head;
    unsigned char *data = nullptr;
    ASSERT_EQ(0, held->read(&head, &data));
    ASSERT_NE(nullptr, data);
    EXPECT_EQ(payload_of(2, 200), std::string((const char *)data, 200));

    WQCacheEntry *writer = nullptr;
    EXPECT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &writer));
    ASSERT_NE(nullptr, writer);
    EXPECT_NE(held, writer);
    EXPECT_EQ(0, idx->release_entry(writer, 0));
    EXPECT_EQ(0, idx->release_entry(held, 0));
}

} // namespace
