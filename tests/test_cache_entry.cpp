// Cache entries: construction, open, references, release, and the copies between
// an entry and an index record.
#include "test_cache_entry_fixture.h"
#include "support/index_probe.h"

#include <stdint.h>

#include <filesystem>
#include <memory>
#include <sstream>

namespace {

using namespace wqtest_entry;

const int64_t kStamp = 5;  // an access time that no operation sets

class CacheEntry : public EntryTest {
protected:
    // An entry as index loading makes it, with or without its data file on disk.
    std::unique_ptr<WQCacheEntry> recorded_entry(const WQCacheDesc &d, uint32_t size, bool with_file,
                                                 uint32_t file_bytes = 0) {
        if (with_file) {
            std::filesystem::create_directories(leaf_dir(root, d));
            wqtest::write_file(data_path(root, d), std::string(file_bytes ? file_bytes : size, 'd'));
        }
        // The record ends with this call, so the entry has to copy what it needs and cannot rely
        // on the pointer later.
        index_record r = make_record(d, size);
        return std::unique_ptr<WQCacheEntry>(new WQCacheEntry(&r));
    }
};

enum Op { Open, Reference, Release };
// result is what the call returns; the fields after it are the entry's state once the call is
// done. The two can differ: open without a data file returns Cache_W_Pending while the status
// becomes Cache_R_Ready.
struct Step {
    Op op;
    int result;
    int status;
    int ref_cnt;
    bool bytes;
    int opened;
    bool stamps;  // sets access_time to now
};
// The start fixes the first count: an entry made from a record begins closed with 0 references,
// while a writer entry is built from a descriptor and already holds one, in Cache_W_Ready.
enum Start { RecordWithFile, RecordWithoutFile, Writer };
struct LifeCase {
    const char *name;
    Start start;
    std::vector<Step> steps;
};

TEST_F(CacheEntry, LifeOfAnEntry) {
    // The release that brings the count to 0 drops the bytes and closes the entry, and a later
    // open loads them again. A release at 0 leaves the entry as it is, access time included.
    // opened becomes 1 at the first open and stays so after the entry closes. The writer starts at
    // 1, so open and reference bring it to 3 and it takes three releases to close.
    const LifeCase cases[] = {
        {"open with its data file", RecordWithFile,
         {{Open, Cache_R_Ready, Cache_R_Ready, 1, true, 1, true},
          {Open, Cache_R_Ready, Cache_R_Ready, 2, true, 1, true},
          {Release, 0, Cache_R_Ready, 1, true, 1, true},
          {Release, 0, Cache_Not_Open, 0, false, 1, true},
          {Release, 0, Cache_Not_Open, 0, false, 1, false},
          {Open, Cache_R_Ready, Cache_R_Ready, 1, true, 1, true}}},
        {"open without its data file", RecordWithoutFile,
         {{Open, Cache_W_Pending, Cache_R_Ready, 1, false, 1, true},
          {Open, Cache_W_Pending, Cache_R_Ready, 2, false, 1, true},
          {Release, 0, Cache_R_Ready, 1, false, 1, true},
          {Release, 0, Cache_Not_Open, 0, false, 1, true}}},
        {"writer entry", Writer,
         {{Open, Cache_W_Pending, Cache_W_Ready, 2, false, 1, true},
          {Reference, 3, Cache_W_Ready, 3, false, 1, true},
          {Release, 0, Cache_W_Ready, 2, false, 1, true},
          {Release, 0, Cache_W_Ready, 1, false, 1, true},
          {Release, 0, Cache_Not_Open, 0, false, 1, true}}},
        {"reference of a read entry", RecordWithFile,
         {{Open, Cache_R_Ready, Cache_R_Ready, 1, true, 1, true},
          {Reference, 2, Cache_R_Ready, 2, true, 1, true},
          {Release, 0, Cache_R_Ready, 1, true, 1, true},
          {Release, 0, Cache_Not_Open, 0, false, 1, true}}},
    };
    // Each case gets its own first id byte, and so its own data path. The file written for one
    // case thus cannot be found by the case that expects none.
    unsigned char first = 0x10;
    for (const LifeCase &c : cases) {
        SCOPED_TRACE(c.name);
        WQCacheDesc d = make_desc(first++);
        std::unique_ptr<WQCacheEntry> e;
        if (c.start == Writer) {
            e.reset(new WQCacheEntry(&d));
            EXPECT_EQ(wqtest::entry_state(e).status, Cache_W_Ready);
            EXPECT_EQ(wqtest::entry_state(e).ref_cnt, 1);
            EXPECT_EQ(wqtest::entry_state(e).opened, 0);
        } else {
            e = recorded_entry(d, 40, c.start == RecordWithFile);
            EXPECT_EQ(wqtest::entry_state(e).status, Cache_Not_Open);
            EXPECT_EQ(wqtest::entry_state(e).ref_cnt, 0);
            EXPECT_EQ(wqtest::entry_state(e).opened, 0);
        }
        int n = 0;
        for (const Step &s : c.steps) {
            SCOPED_TRACE(testing::Message() << "step " << n++);
            // Reset before each step: a call that does not stamp leaves exactly 5, and one that
            // does has to land between the two clock readings taken around it.
            WQEntryArrange::set_access_time(*e, kStamp);
            int64_t before = wq_time_now();
            int r = s.op == Open ? e->open(1) : s.op == Reference ? e->reference() : e->release();
            int64_t after = wq_time_now();
            EXPECT_EQ(r, s.result);
            EXPECT_EQ(wqtest::entry_state(e).status, s.status);
            EXPECT_EQ(wqtest::entry_state(e).ref_cnt, s.ref_cnt);
            EXPECT_EQ(wqtest::entry_state(e).data != nullptr, s.bytes);
            EXPECT_EQ(wqtest::entry_state(e).opened, s.opened);
            if (s.bytes) {
                EXPECT_EQ(std::string((const char *)wqtest::entry_state(e).data, 40), std::string(40, 'd'));
                EXPECT_EQ(wqtest::entry_state(e).head.reserved, 0u);
            }
            if (s.stamps) {
                EXPECT_GE(wqtest::entry_state(e).head.access_time, before);
                EXPECT_LE(wqtest::entry_state(e).head.access_time, after);
            } else {
                EXPECT_EQ(wqtest::entry_state(e).head.access_time, kStamp);
            }
        }
        // A writer entry's open never looks for the data file.
        if (c.start == Writer) {
            EXPECT_FALSE(wqtest::file_exists(data_path(root, d)));
        }
    }
}

TEST_F(CacheEntry, DataFileShorterThanTheStoredSizeIsNotLoadedAndLongerOneIsCut) {
    std::unique_ptr<WQCacheEntry> shorter = recorded_entry(make_desc(0x21), 10, true, 5);
    // 5 bytes on disk for a recorded 10 count as no file: the result and status are those of an
    // open without its data file.
    EXPECT_EQ(shorter->open(0), Cache_W_Pending);
    EXPECT_EQ(wqtest::entry_state(shorter).status, Cache_R_Ready);
    EXPECT_EQ(wqtest::entry_state(shorter).data, nullptr);

    std::unique_ptr<WQCacheEntry> longer = recorded_entry(make_desc(0x22), 10, true, 30);
    EXPECT_EQ(longer->open(0), Cache_R_Ready);
    ASSERT_NE(wqtest::entry_state(longer).data, nullptr);
    EXPECT_EQ(std::string((const char *)wqtest::entry_state(longer).data, 10), std::string(10, 'd'));
}

// The count is 8 bits wide and the release that reaches 0 frees the bytes: it
// must never wrap.
TEST_F(CacheEntry, The256thReferenceIsRefusedAndChangesNothing) {
    std::unique_ptr<WQCacheEntry> reader = recorded_entry(make_desc(0x30), 16, true);
    WQCacheDesc wd = make_desc(0x31);
    std::unique_ptr<WQCacheEntry> writer(new WQCacheEntry(&wd));
    ASSERT_EQ(reader->open(0), Cache_R_Ready);

    for (WQCacheEntry *e : {reader.get(), writer.get()}) {
        SCOPED_TRACE(wqtest::entry_state(e).status);
        // Both entries hold one reference already, the reader from open and the writer from its
        // constructor, so the first call gives 2 and the 254th gives 255. The checks below need
        // exactly that count, so a mismatch ends the test.
        for (int want = 2; want <= 255; ++want) ASSERT_EQ(e->reference(), want);
        uint8_t opened = wqtest::entry_state(e).opened;
        unsigned char *bytes = wqtest::entry_state(e).data;
        int status = wqtest::entry_state(e).status;
        WQEntryArrange::set_access_time(*e, kStamp);

        // 255 plus 1 in 8 bits would be 0, and an entry in use would look unreferenced. Both calls
        // therefore have to refuse before they touch the status, the bytes or the access time.
        EXPECT_EQ(e->reference(), -1);
        EXPECT_EQ(e->open(0), -1);
        EXPECT_EQ(wqtest::entry_state(e).ref_cnt, 255);
        EXPECT_EQ(wqtest::entry_state(e).status, status);
        EXPECT_EQ(wqtest::entry_state(e).opened, opened);
        EXPECT_EQ(wqtest::entry_state(e).data, bytes);
        EXPECT_EQ(wqtest::entry_state(e).head.access_time, kStamp);

        // The refusal does not last: one release makes room for one more reference. The count
        // stays above 0, so the bytes stay where they are.
        EXPECT_EQ(e->release(), 0);
        EXPECT_EQ(wqtest::entry_state(e).ref_cnt, 254);
        EXPECT_EQ(wqtest::entry_state(e).data, bytes);
        EXPECT_EQ(e->reference(), 255);
    }
}

TEST_F(CacheEntry, NullRecordAndNullDescriptorGiveClearedEntries) {
    // The casts choose the constructor; a bare nullptr would fit both pointer types and be
    // ambiguous.
    WQCacheEntry from_record(static_cast<const index_record *>(nullptr));
    WQCacheEntry from_desc(static_cast<const WQCacheDesc *>(nullptr));
    const unsigned char zero_id[32] = {};
    const cache_head zero_head = {};

    EXPECT_EQ(wqtest::entry_state(&from_record).status, Cache_Not_Open);
    EXPECT_EQ(wqtest::entry_state(&from_record).ref_cnt, 0);
    EXPECT_EQ(wqtest::entry_state(&from_record).opened, 0);
    EXPECT_EQ(memcmp(wqtest::entry_state(&from_record).desc.file_id, zero_id, 32), 0);
    EXPECT_EQ(wqtest::entry_state(&from_record).head.raw_data_size, zero_head.raw_data_size);
    EXPECT_EQ(wqtest::entry_state(&from_record).head.compress_data_size, 0u);
    EXPECT_EQ(wqtest::entry_state(&from_record).head.access_time, 0);
    EXPECT_EQ(wqtest::entry_state(&from_record).data_file_name[0], 0);
    // The root does not come from the record, so it is set even when there is none, while the file
    // name stays empty.
    EXPECT_EQ(u8(wqtest::entry_state(&from_record).cache_root), root);
    EXPECT_EQ(wqtest::entry_state(&from_record).offset, 0);
    EXPECT_EQ(wqtest::entry_state(&from_record).data, nullptr);

    EXPECT_EQ(wqtest::entry_state(&from_desc).status, Cache_W_Ready);
    EXPECT_EQ(wqtest::entry_state(&from_desc).ref_cnt, 1);
    EXPECT_EQ(memcmp(wqtest::entry_state(&from_desc).desc.file_id, zero_id, 32), 0);
    // A null descriptor acts as an id of 32 zero bytes. Its first byte gives the directories 0 and
    // 00, its 64 digits the file name, and the directory exists as soon as the entry is
    // constructed.
    EXPECT_EQ(u8(wqtest::entry_state(&from_desc).data_file_name), root + wqtest::native("/0/00/" + std::string(64, '0') + ".dat"));
    EXPECT_TRUE(std::filesystem::is_directory(root + wqtest::native("/0/00")));
}

TEST_F(CacheEntry, RecordRoundTrip) {
    WQCacheDesc d = make_desc(0x7a);
    WQCacheEntry writer(&d);
    // Raw and compressed size differ, 500 and 120, so that the checks after loading show which one
    // the record carried: both come back as 120.
    WQEntryArrange::set_head(writer, cache_head{500, 1, 120, 7, 1234567});
    WQEntryArrange::set_opened(writer, 1);

    index_record r;
    // A field that fill_index_record left alone would still read 0xEE, so the checks below cannot
    // pass on memory that happened to be zero.
    memset(&r, 0xEE, sizeof(r));
    writer.fill_index_record(&r);
    EXPECT_EQ(r.record_mark, 0xFF);
    EXPECT_EQ(memcmp(r.file_id, d.file_id, 32), 0);
    EXPECT_EQ(r.compress_flag, 1);
    EXPECT_EQ(r.compress_data_size, 120u);
    EXPECT_EQ(r.reserved, 7u);
    EXPECT_EQ(r.opened, 1);
    EXPECT_EQ(r.access_time, 1234567);
    EXPECT_EQ(memcmp(r.data_file_name, wqtest::entry_state(&writer).data_file_name, 256), 0);

    WQCacheEntry loaded(&r);
    EXPECT_EQ(memcmp(wqtest::entry_state(&loaded).desc.file_id, d.file_id, 32), 0);
    EXPECT_EQ(wqtest::entry_state(&loaded).head.raw_data_size, 120u);  // the record keeps no raw size
    EXPECT_EQ(wqtest::entry_state(&loaded).head.compress_data_size, 120u);
    EXPECT_EQ(wqtest::entry_state(&loaded).head.compress_flag, 1);
    EXPECT_EQ(wqtest::entry_state(&loaded).head.reserved, 7u);
    EXPECT_EQ(wqtest::entry_state(&loaded).head.access_time, 1234567);
    EXPECT_EQ(wqtest::entry_state(&loaded).opened, 1);
    EXPECT_EQ(u8(wqtest::entry_state(&loaded).data_file_name), u8(wqtest::entry_state(&writer).data_file_name));
    EXPECT_EQ(wqtest::entry_state(&loaded).status, Cache_Not_Open);
    EXPECT_EQ(wqtest::entry_state(&loaded).ref_cnt, 0);

    // An update takes the head and flag, and nothing the index owns.
    WQCacheDesc other = make_desc(0x01);
    WQCacheEntry held(&other);
    // held starts with an id, head, status, count and offset unlike those the record would give,
    // so each check shows whether the update took the record's value or kept the entry's own.
    WQEntryArrange::set_head(held, cache_head{999, 0, 999, 0, 1});
    WQEntryArrange::set_status(held, Cache_R_Ready);
    WQEntryArrange::set_ref_cnt(held, 2);
    WQEntryArrange::set_offset(held, 315);
    held.update_from_index_record(&r);
    EXPECT_EQ(wqtest::entry_state(&held).head.raw_data_size, 120u);
    EXPECT_EQ(wqtest::entry_state(&held).head.compress_data_size, 120u);
    EXPECT_EQ(wqtest::entry_state(&held).head.reserved, 7u);
    EXPECT_EQ(wqtest::entry_state(&held).head.access_time, 1234567);
    EXPECT_EQ(wqtest::entry_state(&held).opened, 1);
    EXPECT_EQ(u8(wqtest::entry_state(&held).data_file_name), data_path(root, other));
    EXPECT_EQ(memcmp(wqtest::entry_state(&held).desc.file_id, other.file_id, 32), 0);
    EXPECT_EQ(wqtest::entry_state(&held).status, Cache_R_Ready);
    EXPECT_EQ(wqtest::entry_state(&held).ref_cnt, 2);
    EXPECT_EQ(wqtest::entry_state(&held).offset, 315);

    held.fill_index_record(nullptr);
    held.update_from_index_record(nullptr);
    EXPECT_EQ(wqtest::entry_state(&held).head.compress_data_size, 120u);
}

TEST_F(CacheEntry, RecordKeepsOnly128UnitsOfALongPath) {
    WQCacheDesc d = make_desc(0x5e);
    WQCacheEntry writer(&d);
    std::string long_root = root + wqtest::native("/") + std::string(100, 'q');
    std::u16string root16 = wq_utf8_to_utf16(long_root.c_str());
    // The root has to be set before rebuild_data_file_path, which builds the name from it. The
    // path is the fixture's root plus 175 characters, so it passes 128 whatever the length of that
    // root.
    WQEntryArrange::set_cache_root(writer, root16.c_str());
    writer.rebuild_data_file_path();
    std::string full = u8(wqtest::entry_state(&writer).data_file_name);
    ASSERT_GT(full.size(), 128u);

    index_record r;
    writer.fill_index_record(&r);
    // The field is 256 bytes, read here as 128 units of 16 bits. A cut path fills all of them, so
    // a reader has to stop at the end of the field and not wait for a zero.
    const char16_t *units = reinterpret_cast<const char16_t *>(r.data_file_name);
    EXPECT_NE(units[127], 0);  // no terminator in the field

    // An entry names its file from its own root and file_id, never from the
    // record's text, cut or not.
    WQCacheEntry loaded(&r);
    EXPECT_EQ(u8(wqtest::entry_state(&loaded).data_file_name), data_path(root, d));
    WQCacheEntry updated(static_cast<const index_record *>(nullptr));
    // The id has to be set first, since the update builds the name from it; an entry made from a
    // null record has an empty name until then.
    WQEntryArrange::set_desc(updated, d);
    updated.update_from_index_record(&r);
    EXPECT_EQ(u8(wqtest::entry_state(&updated).data_file_name), data_path(root, d));
}

TEST_F(CacheEntry, KeyNamesTheEntryByItsAddress) {
    WQCacheDesc d = make_desc(0x09);
    std::unique_ptr<WQCacheEntry> a(new WQCacheEntry(&d));
    // One entry from each constructor, since both have to set the key. An address is unique only
    // among entries alive at the same time, so a key can come back after its entry is deleted.
    std::unique_ptr<WQCacheEntry> b(new WQCacheEntry(static_cast<const index_record *>(nullptr)));
    for (WQCacheEntry *e : {a.get(), b.get()}) {
        std::ostringstream want;
        want << "CacheEntry_0x" << std::hex << (uintptr_t)e;
        EXPECT_EQ(std::string(wqtest::entry_state(e).obj_key), want.str());
    }
}

TEST_F(CacheEntry, TraceLines) {
    wq_set_trace_level(3);
    WQCacheDesc d = make_desc(0x44);
    std::string path = data_path(root, d);
    // Declared outside the block because the destructor's line is checked after the entry is gone,
    // when its tag can no longer be taken.
    std::string t;
    {
        WQCacheEntry e(&d);
        t = tag(e);
        EXPECT_TRUE(has_line(3, t + "WQCacheEntry file_name = " + path));
        e.open(1);
        EXPECT_TRUE(has_line(2, t + "open, flag = 1 m_status = 2, m_data_buffer=0x0"));
        e.release();
        e.release();
        EXPECT_TRUE(has_line(2, t + "release m_ref_cnt = 0"));

        // A writer entry without references: the assertion is logged and the open
        // goes on as if the count had been positive.
        WQEntryArrange::set_status(e, Cache_W_Ready);
        lines.clear();
        EXPECT_EQ(e.open(0), Cache_W_Pending);
        EXPECT_EQ(wqtest::entry_state(&e).ref_cnt, 1);
        EXPECT_TRUE(has_line_starting(0, " assert m_ref_cnt > 0 at file "));
    }
    EXPECT_TRUE(has_line(3, t + "~WQCacheEntry file_name = " + path));

    lines.clear();
    std::unique_ptr<WQCacheEntry> missing = recorded_entry(make_desc(0x45), 40, false);
    std::string mpath = data_path(root, make_desc(0x45));
    EXPECT_EQ(missing->open(0), Cache_W_Pending);
    t = tag(*missing);
    // Two lines report one failure: the read logs at level 0 with the error text and the size
    // wanted, and open adds its own at level 1.
    EXPECT_TRUE(has_line(0, t + "read_data_from_file open: " + mpath + " for read: " + wq_strerror(WQ_ENOENT) +
                                " errno = 2 data_size = 40"));
    EXPECT_TRUE(has_line(1, t + "open not read data from filename = " + mpath));

    lines.clear();
    // -1 is below level 0, where the failed read logs, so even that line stops. The open here and
    // the whole life of another entry, constructor to destructor, have to log nothing.
    wq_set_trace_level(-1);
    missing->open(0);
    { WQCacheEntry gone(&d); }
    EXPECT_TRUE(lines.empty());
}

} // namespace
