// Data file names and their two directory levels.
#include "test_cache_entry_fixture.h"
#include "support/index_probe.h"

#include <sys/stat.h>

namespace {

using namespace wqtest_entry;

// Checks how an entry turns its cache root and 32-byte id into a data file name, and that the
// directories on the way get made. Known ids are compared with paths spelled out by hand. The
// length limits and leftovers of the fixed name field are tested by giving an entry another root
// and rebuilding its path.
bool is_dir(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Takes 64 hex digits, two per byte: "ba78" gives 0xba and then 0x78. A shorter string would be
// read past its end.
WQCacheDesc desc_from_hex(const char *hex) {
    WQCacheDesc d;
    for (int i = 0; i < 32; ++i) {
        unsigned v = 0;
        sscanf(hex + 2 * i, "%2x", &v);
        d.file_id[i] = (unsigned char)v;
    }
    return d;
}

class DataFilePath : public EntryTest {};

TEST_F(DataFilePath, NamesFollowTheFirstByteAndTheWholeIdInLowerCase) {
    WQCacheDesc abc = desc_from_hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    WQCacheDesc five;
    // A first byte below 0x10 shows that the leading zero is kept: the directories are 0 and 05,
    // not 5 and 5.
    five.file_id[0] = 0x05;
    for (int i = 1; i < 32; ++i) five.file_id[i] = (unsigned char)i;
    WQCacheDesc zero;
    memset(zero.file_id, 0x00, 32);
    WQCacheDesc ff;
    memset(ff.file_id, 0xff, 32);

    struct Case {
        const char *name;
        WQCacheDesc desc;
        std::string dir;
        std::string file;
    } cases[] = {
        {"sha256 of abc", abc, "/b/ba", "/b/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.dat"},
        {"byte 0 is 0x05", five, "/0/05", "/0/05/050102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.dat"},
        {"all 0x00", zero, "/0/00", "/0/00/" + std::string(64, '0') + ".dat"},
        {"all 0xff", ff, "/f/ff", "/f/ff/" + std::string(64, 'f') + ".dat"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        WQCacheEntry e(&c.desc);  // builds the path and its directory
        EXPECT_EQ(u8(wqtest::entry_state(&e).data_file_name), root + wqtest::native(c.file));
        EXPECT_TRUE(is_dir(root + wqtest::native(c.dir)));
        // A second build over existing directories gives the same name and its length.
        EXPECT_EQ(e.rebuild_data_file_path(), (int)(root.size() + c.file.size()));
        EXPECT_EQ(u8(wqtest::entry_state(&e).data_file_name), root + wqtest::native(c.file));
    }
}

// The part after the root takes 74 units: 6 for "/h/hl/", 64 hex digits and 4 for ".dat". A root
// of 181 gives 255, which with the terminator fills the 256-unit field. A root of 182 would need
// one more, so the name loses its last letter and the result is -1.
TEST_F(DataFilePath, RootOf181UnitsFitsAnd182IsCut) {
    WQCacheDesc d = make_desc(0x3c);
    struct Case {
        size_t root_units;
        int result;
        const char *ending;
    } cases[] = {{181, 255, ".dat"}, {182, -1, ".da"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root_units);
        std::string long_root = tmp.path() + wqtest::native("/");
        // The temporary path must be shorter than the wanted length, or this unsigned subtraction
        // wraps.
        long_root += std::string(c.root_units - long_root.size(), 'r');
        ASSERT_EQ(long_root.size(), c.root_units);
        std::u16string root16 = wq_utf8_to_utf16(long_root.c_str());

        // Starting from an empty entry, the id and root are set directly, so the configured cache
        // directory plays no part in the name.
        WQCacheEntry e(static_cast<const index_record *>(nullptr));
        WQEntryArrange::set_desc(e, d);
        WQEntryArrange::set_cache_root(e, root16.c_str());
        EXPECT_EQ(e.rebuild_data_file_path(), c.result);

        std::string name = u8(wqtest::entry_state(&e).data_file_name);
        EXPECT_EQ(name.size(), 255u);
        std::string full = data_path(long_root, d);
        EXPECT_EQ(name, full.substr(0, 255));
        EXPECT_EQ(name.substr(name.size() - strlen(c.ending)), c.ending);
        // The directory path is far shorter than the field, so it is made even when the file name
        // is cut.
        EXPECT_TRUE(is_dir(leaf_dir(long_root, d)));
    }
}

// The whole field reaches the index record: a shorter name must not keep the tail
// of what the field held before.
TEST_F(DataFilePath, ShorterNameLeavesNothingBehindItsTerminator) {
    WQCacheDesc d = make_desc(0x42);
    WQCacheEntry e(&d);
    // This root is 151 units longer than the next one, so the field first holds text well beyond
    // the end of the final name.
    WQEntryArrange::set_cache_root(e, wq_utf8_to_utf16((root + wqtest::native("/") + std::string(150, 'x')).c_str()).c_str());
    e.rebuild_data_file_path();
    WQEntryArrange::set_cache_root(e, wq_utf8_to_utf16(root.c_str()).c_str());
    e.rebuild_data_file_path();
    size_t len = wq_u16len(wqtest::entry_state(&e).data_file_name);
    EXPECT_EQ(u8(wqtest::entry_state(&e).data_file_name), data_path(root, d));
    // The check starts at the terminator itself and runs to the last unit of the field.
    for (size_t i = len; i < 256; ++i) ASSERT_EQ(wqtest::entry_state(&e).data_file_name[i], 0) << "unit " << i;
}

} // namespace
