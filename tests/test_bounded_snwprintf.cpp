// snwprintf_s with the cache's path formats and its cut rules.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bounded/wq_bounded.h"

namespace {

// Fills buffers before a call, so a unit past size that changes shows a write out of bounds.
const char16_t k_old = 0x5a5a;

#define HEX4 u"%02x%02x%02x%02x"
#define HEX32 HEX4 HEX4 HEX4 HEX4 HEX4 HEX4 HEX4 HEX4
// Adjacent literals join, so this is "%s/", 32 conversions of two digits and ".dat": the
// directory's length plus 69 units.
const char16_t *const k_file_format = u"%s/" HEX32 u".dat";

// Formats a data file path from a directory and the 32 bytes of an id.
int file_path(char16_t *dest, size_t size, size_t count, const char16_t *dir, const unsigned char *id)
{
    // %x takes an unsigned int, so each byte is cast. The format reads one argument for each of
    // its 32 number conversions, so the list must keep that count and order, and id must hold 32
    // bytes.
    return wq::snwprintf_s(dest, size, count, k_file_format, dir, (unsigned)id[0], (unsigned)id[1],
                           (unsigned)id[2], (unsigned)id[3], (unsigned)id[4], (unsigned)id[5], (unsigned)id[6],
                           (unsigned)id[7], (unsigned)id[8], (unsigned)id[9], (unsigned)id[10], (unsigned)id[11],
                           (unsigned)id[12], (unsigned)id[13], (unsigned)id[14], (unsigned)id[15],
                           (unsigned)id[16], (unsigned)id[17], (unsigned)id[18], (unsigned)id[19],
                           (unsigned)id[20], (unsigned)id[21], (unsigned)id[22], (unsigned)id[23],
                           (unsigned)id[24], (unsigned)id[25], (unsigned)id[26], (unsigned)id[27],
                           (unsigned)id[28], (unsigned)id[29], (unsigned)id[30], (unsigned)id[31]);
}

// Widens char by char, which is right only for ASCII text such as the expected numbers.
std::u16string ascii(const std::string &s) { return std::u16string(s.begin(), s.end()); }

TEST(BoundedSnwprintf, DirectoryAndFileOfTheWorkedExample)
{
    const unsigned char id[32] = {0xba, 0x78, 0x16, 0xbf, 0x8f, 0x01, 0xcf, 0xea, 0x41, 0x41, 0x40,
                                  0xde, 0x5d, 0xae, 0x22, 0x23, 0xb0, 0x03, 0x61, 0xa3, 0x96, 0x17,
                                  0x7a, 0x9c, 0xb4, 0x10, 0xff, 0x61, 0xf2, 0x00, 0x15, 0xad};
    char16_t dir[256];
    // The directory levels come from the first byte of the id: 0xba gives its high digit b, then
    // both digits. 8 units of root and 5 of "/b/ba" make 13.
    EXPECT_EQ(wq::snwprintf_s(dir, 256, 255, u"%s/%x/%x%x", u"C:/cache", 0xbu, 0xbu, 0xau), 13);
    EXPECT_EQ(std::u16string(dir), u"C:/cache/b/ba");

    char16_t file[256];
    // 13 units of directory, one slash, 64 digits and 4 units of ".dat" make 82.
    EXPECT_EQ(file_path(file, 256, 255, dir, id), 82);
    EXPECT_EQ(std::u16string(file),
              u"C:/cache/b/ba/ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.dat");
}

TEST(BoundedSnwprintf, SmallValuesKeepTwoDigits)
{
    unsigned char id[32];
    id[0] = 0x05;
    for (int i = 1; i < 32; ++i) id[i] = (unsigned char)i;
    char16_t dir[256];
    // The two digits of 0x05 are passed one at a time, so a plain %x keeps the leading 0; in the
    // file name %02x does that for the whole byte.
    EXPECT_EQ(wq::snwprintf_s(dir, 256, 255, u"%s/%x/%x%x", u"C:/cache", 0u, 0u, 5u), 13);
    EXPECT_EQ(std::u16string(dir), u"C:/cache/0/05");
    char16_t file[256];
    EXPECT_GT(file_path(file, 256, 255, dir, id), 0);
    EXPECT_EQ(std::u16string(file),
              u"C:/cache/0/05/050102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f.dat");
}

TEST(BoundedSnwprintf, RootLengthBoundary)
{
    struct Case {
        size_t root_units;
        int result;
        const char16_t *tail;
    };
    // The directory adds 5 units to the root and the file name 69 more. A root of 181 gives 255,
    // exactly count; 182 gives 256, so the result is -1 and the last unit of ".dat" is lost.
    const Case cases[] = {
        {181, 255, u".dat"},
        {182, -1, u".da"},
    };
    unsigned char id[32];
    for (int i = 0; i < 32; ++i) id[i] = (unsigned char)(0xa0 + i);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.root_units);
        const std::u16string root(c.root_units, u'r');
        char16_t dir[256];
        EXPECT_EQ(wq::snwprintf_s(dir, 256, 255, u"%s/%x/%x%x", root.c_str(), 0xau, 0xau, 0u),
                  (int)c.root_units + 5);
        std::vector<char16_t> file(256 + 8, k_old);
        EXPECT_EQ(file_path(file.data(), 256, 255, dir, id), c.result);
        const std::u16string text(file.data());
        EXPECT_EQ(text.size(), 255u);
        EXPECT_EQ(text.substr(text.size() - std::u16string(c.tail).size()), c.tail);
        EXPECT_EQ(file[255], 0);
        for (size_t i = 256; i < file.size(); ++i) EXPECT_EQ(file[i], k_old);
    }
}

TEST(BoundedSnwprintf, CutsAndRefusals)
{
    struct Case {
        const char *name;
        size_t size;
        size_t count;
        const char16_t *format;
        int result;
        std::u16string left;
    };
    // A text cut by count or size stays, while a refused format leaves nothing, as with the narrow
    // function. %d, which the narrow function takes, is refused here. The whole text has 7 units
    // and fits exactly in size 8.
    const Case cases[] = {
        {"fits", 16, 15, u"a%%b%sc", 7, u"a%bxyzc"},
        {"cut to count", 16, 3, u"a%%b%sc", -1, u"a%b"},
        {"cut to size", 4, (size_t)-1, u"a%%b%sc", -1, u"a%b"},
        {"exactly count", 8, 7, u"a%%b%sc", 7, u"a%bxyzc"},
        {"count 0", 8, 0, u"a", -1, u""},
        {"unknown conversion", 16, 15, u"ab%dc", -1, u""},
        {"lone percent", 16, 15, u"ab%", -1, u""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char16_t> buf(c.size + 8, k_old);
        EXPECT_EQ(wq::snwprintf_s(buf.data(), c.size, c.count, c.format, u"xyz"), c.result);
        EXPECT_EQ(std::u16string(buf.data()), c.left);
        for (size_t i = c.size; i < buf.size(); ++i) EXPECT_EQ(buf[i], k_old);
    }

    char16_t buf[8];
    EXPECT_EQ(wq::snwprintf_s(nullptr, 8, 7, u"a"), -1);
    EXPECT_EQ(wq::snwprintf_s(buf, 0, 7, u"a"), -1);
    // Refilled so that the zero checked below can come only from the refused call.
    buf[0] = k_old;
    EXPECT_EQ(wq::snwprintf_s(buf, 8, 7, nullptr), -1);
    EXPECT_EQ(buf[0], 0);
}

TEST(BoundedSnwprintf, NumbersAndNullString)
{
    struct Case {
        const char16_t *format;
        unsigned value;
        std::string expected;
    };
    // The 2 in %02x is a least width: 0x123 keeps its three digits.
    const Case cases[] = {
        {u"%x", 0, "0"},       {u"%x", 0xff, "ff"},          {u"%02x", 5, "05"},
        {u"%02x", 0xab, "ab"}, {u"%x", 0xdeadbeef, "deadbeef"}, {u"%X", 0xab, "AB"},
        {u"%4x", 0xa, "   a"}, {u"%02x", 0x123, "123"},
    };
    for (const Case &c : cases) {
        char16_t buf[32];
        EXPECT_EQ(wq::snwprintf_s(buf, 32, 31, c.format, c.value), (int)c.expected.size());
        EXPECT_EQ(std::u16string(buf), ascii(c.expected));
    }
    char16_t buf[32];
    EXPECT_EQ(wq::snwprintf_s(buf, 32, 31, u"[%s]", (const char16_t *)nullptr), 8);
    EXPECT_EQ(std::u16string(buf), u"[(null)]");
}

} // namespace
