// Many records rewritten at once, as a flush of the access stamps rewrites
// them: near records share one read and write of the bytes between them,
// which must come back as they were; the fill sees each record as the file
// holds it and may leave it.
#include <string.h>
#include <string>
#include <vector>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"

namespace {

const uint32_t fields_at = 38, fields_len = 13;

// Writes the access fields of the stamp's time into the record, unless its
// first byte is 0x55 (a record the fill does not expect there).
bool fill_fields(void *, unsigned char *record, const wq_access_write &w) {
    if (record[0] == 0x55) return false;
    memset(record + fields_at, 0, 4);
    record[fields_at + 4] = 1;
    for (int i = 0; i < 8; ++i) record[fields_at + 5 + i] = (unsigned char)((uint64_t)w.access_time >> (8 * i));
    return true;
}

uint32_t offset_of(uint32_t record) { return index_header_size + record * index_record_size; }

// A file of `records` records whose every byte says where it is.
std::string numbered_file(uint32_t records) {
    std::string bytes(index_header_size + records * index_record_size, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = (char)(i * 7 + 3);
    return bytes;
}

std::string fields(int64_t t) {
    std::string f(4, '\0');
    f += (char)1;
    for (int i = 0; i < 8; ++i) f += (char)((uint64_t)t >> (8 * i));
    return f;
}

TEST(IndexAccessRuns, NearAndFarRecordsGetTheirFieldsAndNothingElseChanges) {
    wqtest::TempDir tmp;
    const std::string path = tmp.sub("wqcache.idx");
    std::string before = numbered_file(60);
    before[offset_of(3)] = 0x55;  // one record the fill leaves as it is
    wqtest::write_file(path, before);
    // Side by side, one record apart, and past the run gap; sorted by offset.
    const uint32_t records[] = {0, 1, 3, 30, 59};
    std::vector<wq_access_write> writes;
    for (uint32_t r : records) writes.push_back({offset_of(r), 1700000000 + (int64_t)r, false});

    WQ_FILE *f = wq_fopen(wq_utf8_to_utf16(path.c_str()).c_str(), "r+b");
    ASSERT_NE(nullptr, f);
    rewrite_index_records(f, writes.data(), writes.size(), fill_fields, nullptr);
    ASSERT_EQ(0, wq_fclose(f));

    std::string want = before;
    for (const wq_access_write &w : writes) {
        EXPECT_TRUE(w.written) << w.offset;
        if (w.offset != offset_of(3)) want.replace(w.offset + fields_at, fields_len, fields(w.access_time));
    }
    EXPECT_EQ(want, wqtest::read_file(path));
}

TEST(IndexAccessRuns, AFileThatCannotBeWrittenLeavesEveryRecordUnwritten) {
    wqtest::TempDir tmp;
    const std::string path = tmp.sub("wqcache.idx");
    const std::string before = numbered_file(4);
    wqtest::write_file(path, before);
    std::vector<wq_access_write> writes = {{offset_of(0), 5, true}, {offset_of(1), 6, true}, {offset_of(3), 7, true}};

    WQ_FILE *f = wq_fopen(wq_utf8_to_utf16(path.c_str()).c_str(), "rb");
    ASSERT_NE(nullptr, f);
    rewrite_index_records(f, writes.data(), writes.size(), fill_fields, nullptr);
    ASSERT_EQ(0, wq_fclose(f));

    for (const wq_access_write &w : writes) EXPECT_FALSE(w.written) << w.offset;
    EXPECT_EQ(before, wqtest::read_file(path));
}

} // namespace
