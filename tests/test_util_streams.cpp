// Byte stream, text stream, owned buffer and the UTF conversions.
#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <string>

#include "support/util/wq_byte_stream.h"
#include "support/util/wq_data.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_text_stream.h"

namespace {

// Checks byte streams, text streams, the owned buffer and the UTF conversions on data in memory,
// with no state shared between tests. A byte stream works on the caller's buffer within a fixed
// capacity, while the text stream and the data buffer manage their own memory and can grow or be
// replaced. Buffers and targets are filled with known values first, so that a stray write shows.
// The first test writes 1 + 2 + 4 + 3 = 10 bytes and reads them back through a second stream
// limited to those ten.
TEST(UtilByteStream, ValuesRoundTripLittleEndian) {
    unsigned char buf[16];
    memset(buf, 0xEE, sizeof(buf));
    WQ_Byte_Stream w(buf, sizeof(buf));
    w << (unsigned char)0xA1 << (unsigned short)0x1234 << 0x89ABCDEFu;
    w.write("xyz", 3);
    ASSERT_EQ(w.position, 10u);
    const unsigned char expected[] = {0xA1, 0x34, 0x12, 0xEF, 0xCD, 0xAB, 0x89, 'x', 'y', 'z'};
    EXPECT_EQ(memcmp(buf, expected, sizeof(expected)), 0);
    EXPECT_EQ(buf[10], 0xEE);

    WQ_Byte_Stream r(buf, 10);
    unsigned char b = 0;
    unsigned short s = 0;
    unsigned int i = 0;
    char text[4] = {0};
    r.read_byte(b) >> s >> i;
    r.read(text, 3);
    EXPECT_EQ(b, 0xA1);
    EXPECT_EQ(s, 0x1234);
    EXPECT_EQ(i, 0x89ABCDEFu);
    EXPECT_STREQ(text, "xyz");
    EXPECT_EQ(r.position, 10u);
}

// An operation that does not fit in what is left changes nothing, neither the
// buffer, nor the target, nor the position.
TEST(UtilByteStream, OperationThatDoesNotFitChangesNothing) {
    // With 0 to 3 bytes left, no four-byte operation fits. The two-byte ones are tried only below
    // 2, since with 2 or 3 bytes left they would succeed and move the position.
    for (uint32_t left = 0; left < 4; ++left) {
        SCOPED_TRACE(left);
        unsigned char buf[8];
        memset(buf, 0x55, sizeof(buf));
        WQ_Byte_Stream s(buf, 8);
        s.position = 8 - left;
        s << 0xFFFFFFFFu;
        if (left < 2) s << (unsigned short)0xFFFF;
        s.write("abcd", 4);
        unsigned int i = 7;
        unsigned short h = 7;
        char out[4] = {'q', 'q', 'q', 'q'};
        s >> i;
        if (left < 2) s >> h;
        s.read(out, 4);
        EXPECT_EQ(s.position, 8 - left);
        EXPECT_EQ(i, 7u);
        EXPECT_EQ(h, 7);
        EXPECT_EQ(memcmp(out, "qqqq", 4), 0);
        for (unsigned char c : buf) EXPECT_EQ(c, 0x55);
    }
}

TEST(UtilByteStream, OneByteReadAtTheEndOfTheBuffer) {
    unsigned char buf[3] = {1, 2, 3};
    WQ_Byte_Stream s(buf, 3);
    s.position = 2;
    unsigned char v = 0;
    s.read_byte(v);  // position + 1 == capacity: still fits
    EXPECT_EQ(v, 3);
    EXPECT_EQ(s.position, 3u);
    v = 9;
    s.read_byte(v);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(s.position, 3u);

    s.position = 1000;  // a position set past the end reads nothing either
    // Capacity 3 minus position 1000 wraps to a huge number in unsigned arithmetic, so a check of
    // the remaining room must not rest on that difference alone.
    s.read_byte(v);
    EXPECT_EQ(v, 9);
    EXPECT_EQ(s.position, 1000u);
}

TEST(UtilByteStream, ZeroCapacityNeverTouchesTheBuffer) {
    // With a capacity of 0 the null pointer must never be followed, neither by writes nor by
    // reads.
    WQ_Byte_Stream s(nullptr, 0);
    unsigned char v = 4;
    unsigned int i = 5;
    s << (unsigned char)1 << 2u;
    s.read_byte(v) >> i;
    EXPECT_EQ(s.position, 0u);
    EXPECT_EQ(v, 4);
    EXPECT_EQ(i, 5u);
}

TEST(UtilTextStream, RendersEveryValueKind) {
    WQ_Text_Stream t(1024, 32);
    EXPECT_STREQ(t.text, "");
    // 4000000000 would come out negative as a signed 32-bit number, and an unsigned char prints as
    // a number, not as a character. Null text and null pointers have fixed renderings.
    t << "a" << (const char *)nullptr << " " << -42 << " " << 4000000000u << " " << (unsigned char)7 << " "
      << (const void *)(uintptr_t)0xABCDEF << " " << (const void *)nullptr << " " << u"x\u00e9\u4e2d\U0001F600";
    EXPECT_STREQ(t.text, "a(null) -42 4000000000 7 0xabcdef 0x0 x\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80");
}

TEST(UtilTextStream, LoneSurrogatesBecomeReplacementCharacters) {
    WQ_Text_Stream t(1024, 32);
    const char16_t bad[] = {u'a', 0xD800, u'b', 0xDC00, 0};
    t << bad;
    // The 'b' after the unpaired 0xD800 must survive. The literal is split because b is a hex
    // digit and would otherwise extend the escape before it.
    EXPECT_STREQ(t.text, "a\xef\xbf\xbd" "b\xef\xbf\xbd");
}

TEST(UtilTextStream, GrowsPastItsInitialSizeAndResetKeepsRoom) {
    WQ_Text_Stream t(8, 4);
    std::string expected;
    for (int i = 0; i < 500; ++i) {
        t << i << ",";
        expected += std::to_string(i) + ",";
    }
    // 1390 digits and 500 commas make 1890 characters, far more than the initial 8, so the stream
    // must have grown without losing anything.
    EXPECT_EQ(std::string(t.text), expected);
    std::u16string wide(3000, u'w');
    t << wide.c_str();
    EXPECT_EQ(strlen(t.text), expected.size() + 3000);

    WQ_Text_Stream a(1024, 32);
    a << "something";
    a.reset(0);
    EXPECT_STREQ(a.text, "");
    memset(a.text, 'z', 1023);  // the buffer holds at least the initial 1024 bytes
    a.text[1023] = 0;
    // The text now fills the buffer up to its last byte; the reset must bring the next write back
    // to the start.
    a.reset(0);
    a << "again";
    EXPECT_STREQ(a.text, "again");
}

TEST(UtilData, BufferIsAlignedAndReplaced) {
    WQ_Data d;
    EXPECT_EQ(d.buffer, nullptr);
    ASSERT_EQ(d.allocate_buffer(100), 0);
    ASSERT_NE(d.buffer, nullptr);
    EXPECT_EQ(d.size, 100u);
    EXPECT_EQ((uintptr_t)d.buffer % 64, 0u);
    memset(d.buffer, 1, 100);
    ASSERT_EQ(d.allocate_buffer(1 << 20), 0);  // the old buffer is freed (ASan checks)
    EXPECT_EQ((uintptr_t)d.buffer % 64, 0u);
    EXPECT_EQ(d.size, 1u << 20);
    // A size of 0 is a successful request that releases the buffer and leaves a null pointer.
    EXPECT_EQ(d.allocate_buffer(0), 0);
    EXPECT_EQ(d.buffer, nullptr);
    EXPECT_EQ(d.size, 0u);
}

TEST(UtilUtf, RoundTripsAndReplacesInvalidInput) {
    struct Case {
        const char *utf8;
        std::u16string utf16;
    } cases[] = {
        {"", u""},
        {"plain/path", u"plain/path"},
        {"\xc3\xa9\xe4\xb8\xad", u"\u00e9\u4e2d"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},  // a surrogate pair
    };
    for (const Case &c : cases) {
        EXPECT_EQ(wq_utf8_to_utf16(c.utf8), c.utf16) << c.utf8;
        EXPECT_EQ(wq_utf16_to_utf8(c.utf16.c_str()), c.utf8);
        // The length counts UTF-16 units, not characters: the surrogate pair counts as 2.
        EXPECT_EQ(wq_u16len(c.utf16.c_str()), c.utf16.size());
    }
    struct Bad {
        const char *utf8;
        std::u16string utf16;
    } bad[] = {
        {"a\xff" "b", u"a\uFFFDb"},           // a byte that never starts a character
        {"\xc0\xaf", u"\uFFFD\uFFFD"},         // an overlong form
        {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
        {"\xe4\xb8", u"\uFFFD"},               // cut off at the end
        {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
    };
    // The start of a character that is merely cut off becomes one U+FFFD, so E4 B8 gives one.
    // Where the second byte is not allowed after the first, each byte is replaced by itself: ED A0
    // 80 gives three.
    for (const Bad &b : bad) EXPECT_EQ(wq_utf8_to_utf16(b.utf8), b.utf16);
    EXPECT_EQ(wq_utf8_to_utf16(nullptr), u"");
    EXPECT_EQ(wq_utf16_to_utf8(nullptr), "");
    EXPECT_EQ(wq_u16len(nullptr), 0u);
}

} // namespace
