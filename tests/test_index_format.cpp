// Byte layout of the index file: the 8-byte header and the 307-byte records.
#include <gtest/gtest.h>

#include <string.h>
#include <string>
#include <vector>

#include "v120/cache/cache2/index/file/wq_index_format.h"

namespace {

// Checks the bytes that the header and record serialisers put into a memory buffer, and the values
// they read back out of one. Writing and reading go through a WQ_Byte_Stream, whose position shows
// how far a call has got. Many expectations are literal bytes or fixed offsets, so a mistake made
// the same way in writing and reading still shows. The helpers build records from a seed, compare
// them member by member and decode little-endian numbers without using the serialisers. No index
// file on disk is involved.
uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

// The seed changes only the id, the size and the access time, so those three tell two samples
// apart. The name bytes run from 255 down to 0, each value once, which makes a shifted copy
// visible.
index_record sample_record(unsigned char seed) {
    index_record r;
    memset(&r, 0, sizeof(r));
    r.record_mark = 0xFF;
    for (int i = 0; i < 32; ++i) r.file_id[i] = (unsigned char)(seed + i);
    r.compress_flag = 0x5A;
    r.compress_data_size = 0x11223344u + seed;
    r.reserved = 0xA1B2C3D4u;
    r.opened = 1;
    r.access_time = 0x0102030405060708LL + seed;
    for (int i = 0; i < 256; ++i) r.data_file_name[i] = (unsigned char)(255 - i);
    return r;
}

// Going member by member makes a failure name the member that differs, and keeps any padding in
// the struct out of the comparison.
void expect_same(const index_record &a, const index_record &b) {
    EXPECT_EQ(a.record_mark, b.record_mark);
    EXPECT_EQ(0, memcmp(a.file_id, b.file_id, sizeof(a.file_id)));
    EXPECT_EQ(a.compress_flag, b.compress_flag);
    EXPECT_EQ(a.compress_data_size, b.compress_data_size);
    EXPECT_EQ(a.reserved, b.reserved);
    EXPECT_EQ(a.opened, b.opened);
    EXPECT_EQ(a.access_time, b.access_time);
    EXPECT_EQ(0, memcmp(a.data_file_name, b.data_file_name, sizeof(a.data_file_name)));
}

// The entry keeps its path in a 256-unit field and hands the first 256 bytes of
// it to the record.
void put_path(index_record &r, const std::u16string &path) {
    // The zeroed field and the limit of 255 units keep a terminator in the field itself. The 256
    // bytes copied below are only 128 units, so a path of 128 units or more reaches the record
    // without one.
    char16_t field[256] = {};
    path.copy(field, 255);
    memcpy(r.data_file_name, field, sizeof(r.data_file_name));
}

} // namespace

TEST(IndexFormat, NewFileHeaderIsEightBytesMinorBeforeMain) {
    unsigned char buf[index_header_size];
    // The filler is not zero, so the zero bytes expected below must really have been written.
    memset(buf, 0xEE, sizeof(buf));
    WQ_Byte_Stream s(buf, sizeof(buf));
    write_index_header(s, 0, index_minor_version, index_main_version, 0);
    ASSERT_EQ(8u, s.position);
    const unsigned char expected[8] = {0, 0, 0, 0, 0x02, 0x01, 0, 0};
    EXPECT_EQ(0, memcmp(buf, expected, 8));
}

// All bytes of the two wider numbers differ, so a wrong byte order cannot pass: 0x01020304 is
// stored as 04 03 02 01 and 0xBEEF as EF BE.
TEST(IndexFormat, HeaderFieldsLittleEndianAndRoundTrip) {
    unsigned char buf[index_header_size];
    WQ_Byte_Stream w(buf, sizeof(buf));
    write_index_header(w, 0x01020304u, 2, 1, 0xBEEF);
    const unsigned char expected[8] = {0x04, 0x03, 0x02, 0x01, 0x02, 0x01, 0xEF, 0xBE};
    EXPECT_EQ(0, memcmp(buf, expected, 8));

    WQ_Byte_Stream r(buf, sizeof(buf));
    uint32_t replace = 0;
    uint8_t minor = 0, main = 0;
    uint16_t local = 0;
    read_index_header(r, &replace, &minor, &main, &local);
    EXPECT_EQ(8u, r.position);
    EXPECT_EQ(0x01020304u, replace);
    EXPECT_EQ(2, minor);
    EXPECT_EQ(1, main);
    EXPECT_EQ(0xBEEF, local);
    // The combined version puts main in the high byte: 1 * 256 + 2 = 258.
    EXPECT_EQ(index_format_version, main * 256 + minor);
}

// The bytes 01 02 read as minor 1 and main 2, which combine to 513 and not 258. The reader itself
// reports no error; telling versions apart is left to its caller.
TEST(IndexFormat, SwappedVersionBytesReadAsAnotherVersion) {
    const unsigned char swapped[8] = {0, 0, 0, 0, 0x01, 0x02, 0, 0};
    unsigned char buf[8];
    memcpy(buf, swapped, 8);
    WQ_Byte_Stream r(buf, sizeof(buf));
    uint32_t replace;
    uint8_t minor, main;
    uint16_t local;
    read_index_header(r, &replace, &minor, &main, &local);
    EXPECT_EQ(1, minor);
    EXPECT_EQ(2, main);
    EXPECT_NE(index_format_version, main * 256 + minor);
}

// Five bytes hold the replace index and the minor version only. The other outputs keep the 9 they
// came with, so a caller that may meet a short header has to set its variables beforehand.
TEST(IndexFormat, ShortHeaderLeavesMissingFieldsUnchanged) {
    unsigned char buf[5] = {0x10, 0, 0, 0, 0x02};
    WQ_Byte_Stream r(buf, sizeof(buf));
    uint32_t replace = 7;
    uint8_t minor = 9, main = 9;
    uint16_t local = 9;
    read_index_header(r, &replace, &minor, &main, &local);
    EXPECT_EQ(0x10u, replace);
    EXPECT_EQ(2, minor);
    EXPECT_EQ(9, main);
    EXPECT_EQ(9, local);
}

TEST(IndexFormat, RecordFieldsAtTheirOffsets) {
    index_record rec = sample_record(0x30);
    unsigned char buf[index_record_buffer_size] = {};
    WQ_Byte_Stream s(buf, sizeof(buf));
    write_index_record(s, rec);
    ASSERT_EQ((uint32_t)index_record_size, s.position);

    EXPECT_EQ(0xFF, buf[0]);
    EXPECT_EQ(0, memcmp(buf + 1, rec.file_id, 32));
    EXPECT_EQ(0x5A, buf[33]);
    EXPECT_EQ(rec.compress_data_size, le32(buf + 34));
    EXPECT_EQ(0xA1B2C3D4u, le32(buf + 38));
    EXPECT_EQ(1, buf[42]);
    // The sample time ends in 0x0708, and adding the seed 0x30 makes that 0x0738, hence 38 07 at
    // the front.
    const unsigned char time_le[8] = {0x38, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01};
    EXPECT_EQ(0, memcmp(buf + 43, time_le, 8));
    EXPECT_EQ(0, memcmp(buf + 51, rec.data_file_name, 256));
    // Whatever room the buffer has past the 307 bytes of the record must still be zero.
    for (size_t i = index_record_size; i < sizeof(buf); ++i) EXPECT_EQ(0, buf[i]) << i;
}

// Positions follow from 8 + 307 * i, giving 8, 315 and 622, and the file ends at 929. Nothing
// separates the records, so one field of another width would move all later ones.
TEST(IndexFormat, RecordsFollowTheHeaderAtFixedPositions) {
    const int n = 3;
    std::vector<unsigned char> file(index_header_size + n * index_record_size);
    WQ_Byte_Stream w(file.data(), (uint32_t)file.size());
    write_index_header(w, 0, 2, 1, 0);
    std::vector<uint32_t> written_at;
    for (int i = 0; i < n; ++i) {
        written_at.push_back(w.position);
        write_index_record(w, sample_record((unsigned char)i));
    }
    EXPECT_EQ((std::vector<uint32_t>{8, 315, 622}), written_at);
    EXPECT_EQ(file.size(), w.position);

    // A reader walks a run of the file while its position is below the run's end.
    WQ_Byte_Stream r(file.data(), (uint32_t)file.size());
    r.position = index_header_size;
    std::vector<uint32_t> read_at;
    // The loop ends only because each read moves the position on by a whole record, up to exactly
    // 929.
    while (r.position < file.size()) {
        read_at.push_back(r.position);
        index_record got;
        memset(&got, 0, sizeof(got));
        read_index_record(r, got);
        // The position was pushed before the read, so the list's size less one is the number of
        // the current record, which was also its seed.
        expect_same(sample_record((unsigned char)(read_at.size() - 1)), got);
    }
    EXPECT_EQ(written_at, read_at);
}

TEST(IndexFormat, DataFileNameKeepsAtMost128Units) {
    // 127 units is the longest name that still has a zero unit after it in the record. 128 fills
    // all 256 bytes, and 200 is cut to its first 128 units.
    struct Case {
        size_t units;
    } cases[] = {{20}, {127}, {128}, {200}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.units);
        std::u16string path;
        // Units from 0x4100 upwards have a constant high byte and a changing low byte, so swapped
        // bytes or a skipped unit would show.
        for (size_t i = 0; i < c.units; ++i) path += (char16_t)(0x4100 + i);
        index_record rec = sample_record(1);
        put_path(rec, path);

        unsigned char buf[index_record_buffer_size] = {};
        WQ_Byte_Stream s(buf, sizeof(buf));
        write_index_record(s, rec);
        const unsigned char *field = buf + 51;
        size_t kept = c.units < 128 ? c.units : 128;
        for (size_t i = 0; i < kept; ++i) {
            ASSERT_EQ((unsigned char)((0x4100 + i) & 0xFF), field[2 * i]) << i;
            ASSERT_EQ((unsigned char)((0x4100 + i) >> 8), field[2 * i + 1]) << i;
        }
        // A short name must be followed by zeros up to the end of the field. With 128 units kept,
        // the loop has nothing to check.
        for (size_t b = 2 * kept; b < 256; ++b) ASSERT_EQ(0, field[b]) << b;

        index_record back;
        memset(&back, 0, sizeof(back));
        // The stream is given exactly 307 bytes, so the read must succeed without needing any of
        // the buffer beyond the record.
        WQ_Byte_Stream r(buf, index_record_size);
        read_index_record(r, back);
        expect_same(rec, back);
    }
}

TEST(IndexFormat, NegativeAccessTimeIsTwosComplementLittleEndian) {
    index_record rec = sample_record(2);
    rec.access_time = -86400; // a day before the epoch
    unsigned char buf[index_record_buffer_size] = {};
    WQ_Byte_Stream s(buf, sizeof(buf));
    write_index_record(s, rec);
    // 86400 is 0x15180, so its negative ends in 0xFFFEAE80, stored as 80 AE FE FF and then sign
    // bytes of FF.
    const unsigned char expected[8] = {0x80, 0xAE, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    EXPECT_EQ(0, memcmp(buf + 43, expected, 8));

    index_record back;
    memset(&back, 0, sizeof(back));
    WQ_Byte_Stream r(buf, index_record_size);
    read_index_record(r, back);
    EXPECT_EQ(-86400, back.access_time);
    // The equality above would hold for an unsigned 64-bit member too, because -86400 would be
    // converted; this line requires the member to be signed.
    EXPECT_LT(back.access_time, 0);
}

// Neither writing nor reading replaces or rejects a mark other than 0xFF, so judging the mark is
// up to the caller.
TEST(IndexFormat, RecordMarkIsTakenAsItStands) {
    index_record rec = sample_record(3);
    rec.record_mark = 0x00;
    unsigned char buf[index_record_buffer_size] = {};
    WQ_Byte_Stream s(buf, sizeof(buf));
    write_index_record(s, rec);
    EXPECT_EQ(0x00, buf[0]);
    // Starting from another sample, whose mark is 0xFF, shows that the 0x00 came from the buffer.
    index_record back = sample_record(9);
    WQ_Byte_Stream r(buf, index_record_size);
    read_index_record(r, back);
    expect_same(rec, back);
}

TEST(IndexFormat, CutOffRecordStopsAtTheEndOfTheRun) {
    index_record rec = sample_record(4);
    unsigned char full[index_record_buffer_size] = {};
    WQ_Byte_Stream s(full, sizeof(full));
    write_index_record(s, rec);

    // Only the first 45 bytes of the record made it: through `opened`, then two
    // bytes of access_time. Exactly that run is on the heap so that a read past it
    // would be caught.
    std::vector<unsigned char> run(full, full + 45);
    index_record got = sample_record(0x77);
    // A copy of the target before the read, to show which members the short run left alone.
    index_record before = got;
    WQ_Byte_Stream r(run.data(), (uint32_t)run.size());
    read_index_record(r, got);
    EXPECT_LE(r.position, run.size());
    EXPECT_EQ(0, memcmp(got.file_id, rec.file_id, 32));
    EXPECT_EQ(rec.compress_data_size, got.compress_data_size);
    EXPECT_EQ(rec.opened, got.opened);
    // The time starts at byte 43, so only two of its eight bytes are in the run. It must keep its
    // old value whole rather than take a partly read one.
    EXPECT_EQ(before.access_time, got.access_time);
    EXPECT_EQ(0, memcmp(before.data_file_name, got.data_file_name, 256));
}
