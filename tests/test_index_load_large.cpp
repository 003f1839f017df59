// Index files of several megabytes: the pages behind the parse go back to the
// system while it runs, and every record still reaches its entry intact.
#include "test_index_fixture.h"
#include "support/index_probe.h"

namespace wqtest_index {
namespace {

// More records than a step of the discard holds, several times over.
const unsigned k_records = 12000;

// Ids of their own (desc() repeats after 256), the number in the first four bytes.
std::string large_record(unsigned n, uint32_t size) {
    std::string r = record(0, size, 5000 + n);
    for (int i = 0; i < 4; ++i) r[1 + i] = (char)((n >> (8 * (3 - i))) & 0xFF);
    return r;
}

WQCacheEntry *large_entry(WQCacheIndex *idx, unsigned n) {
    std::string r = large_record(n, 0);
    return WQIndexObserver::recorded(*idx, (const unsigned char *)r.data() + 1);
}

class IndexLoadLarge : public IndexFixture {};

TEST_F(IndexLoadLarge, EveryRecordOfALargeFileReachesItsEntry) {
    std::string bytes = header(0, 2, 1, 3);
    uint64_t total = 0;
    for (unsigned n = 0; n < k_records; ++n) {
        bytes += large_record(n, n + 1);
        total += n + 1;
    }
    put_index(bytes);
    wq_set_trace_level(0);
    open_index();

    ASSERT_EQ(k_records, wqtest::recorded_count(*idx));
    EXPECT_EQ(k_records, global.total_entry_cnt);
    EXPECT_EQ(total, global.total_file_size);
    EXPECT_EQ(bytes.size(), global.append_pos);
    for (unsigned n = 0; n < k_records; ++n) {
        WQCacheEntry *e = large_entry(idx, n);
        ASSERT_NE(nullptr, e) << n;
        ASSERT_EQ((int32_t)(8 + 307 * n), wqtest::entry_state(e).offset) << n;
        ASSERT_EQ(n + 1, wqtest::entry_state(e).head.compress_data_size) << n;
        ASSERT_EQ((int64_t)(5000 + n), wqtest::entry_state(e).head.access_time) << n;
    }
}

// A compaction by another process rewrote the file in the opposite order: the
// reload reads the whole file again and every entry takes its new position.
TEST_F(IndexLoadLarge, ReloadOfALargeFileMovesEveryEntry) {
    std::string bytes = header(0, 2, 1, 0);
    for (unsigned n = 0; n < k_records; ++n) bytes += large_record(n, 7);
    put_index(bytes);
    wq_set_trace_level(0);
    open_index();
    ASSERT_EQ(k_records, wqtest::recorded_count(*idx));

    std::string reversed = header(0, 2, 1, 1);
    for (unsigned n = k_records; n-- > 0;) reversed += large_record(n, 7);
    put_index(reversed);
    global.local_version_num = 1;
    global.append_pos = (uint32_t)reversed.size();
    {
        WQ_Mutex_Hold g(g_index_mutex);
        ASSERT_EQ(0, WQIndexArrange::refresh_map(*idx));
    }
    ASSERT_EQ(k_records, wqtest::recorded_count(*idx));
    for (unsigned n = 0; n < k_records; ++n) {
        WQCacheEntry *e = large_entry(idx, n);
        ASSERT_NE(nullptr, e) << n;
        ASSERT_EQ((int32_t)(8 + 307 * (k_records - 1 - n)), wqtest::entry_state(e).offset) << n;
    }
}

} // namespace
} // namespace wqtest_index
