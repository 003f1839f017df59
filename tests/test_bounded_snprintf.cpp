// snprintf_s / vsnprintf_s and the formatted-output engine: argument checks,
// the limits and truncation rules, refused formats, and the conversions.
#include <gtest/gtest.h>

#include <limits.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/bounded/wq_bounded.h"

namespace {

// As a count this asks for truncation: a text that does not fit is cut to size - 1 characters and
// terminated, and the result is -1. It is far above the largest ordinary count, yet it is
// accepted.
const size_t k_all_ones = (size_t)-1;
const char k_old = 'Z';

// Calls the engine's users without the compiler's format checking, so that
// refused formats can be passed as they are.
int format_s(char *dest, size_t size, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = wq::vsnprintf_s(dest, size, count, format, args);
    va_end(args);
    return r;
}

// Reaches the engine directly, so a test sees its raw result: -2 for no room and -1 for a refusal,
// which vsnprintf_s both turns into -1. The limit counts characters; no byte is set aside for a
// terminator.
int engine(char *dest, size_t limit, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = wq::format_engine(dest, limit, format, args);
    va_end(args);
    return r;
}

// A destination of `size` bytes followed by guard bytes.
struct Dest {
    // The whole buffer starts as k_old, so an untouched byte can be told from a written one. In
    // the initialisers `size` is the parameter, so buf may be built before the member of that name
    // is set.
    explicit Dest(size_t size) : buf(size + 32, k_old), size(size) {}
    char *p() { return buf.data(); }
    // strnlen stops at size, so a missing terminator shows up as a text of size characters instead
    // of a read that runs on into the guard.
    std::string text() const { return std::string(buf.data(), strnlen(buf.data(), size)); }
    bool guard_intact() const
    {
        // The guard is the 32 bytes from size on. A write that lands further out, or that happens
        // to store 'Z', is not noticed here.
        for (size_t i = size; i < buf.size(); ++i)
            if (buf[i] != k_old) return false;
        return true;
    }
    std::vector<char> buf;
    size_t size;
};

// Formats into a roomy destination and checks the text and the result.
template <typename... A>
void expect_format(const std::string &expected, const char *format, A... args)
{
    // 2048 bytes is more than the longest text expected through this helper, the 512 digits of the
    // precision cases, so truncation plays no part in these checks.
    Dest d(2048);
    const int r = format_s(d.p(), d.size, k_all_ones, format, args...);
    // This has to be an ASSERT: r is used below as a length and an index, and -1 would turn into a
    // huge size. It leaves this helper only, so a caller's loop goes on with its next case.
    ASSERT_EQ(r, (int)expected.size()) << "format \"" << format << "\"";
    // The text is built from r characters, not up to the first zero byte, so an expected text may
    // itself contain a zero, as the "%lcx" case does.
    EXPECT_EQ(std::string(d.p(), r), expected) << "format \"" << format << "\"";
    EXPECT_EQ(d.buf[r], 0);
    EXPECT_TRUE(d.guard_intact());
}

// ---- the steps of vsnprintf_s ---------------------------------------------------

TEST(BoundedSnprintf, ObjectKey)
{
    char key[64];
    memset(key, k_old, sizeof(key));
    // An address as wide as this build's pointers: "%lx" where long holds a
    // pointer, "%llx" where it does not (64-bit Windows).
    const bool wide = sizeof(uintptr_t) == 8;
    // The wide address has ten hex digits, more than 32 bits hold, so a conversion that dropped
    // the upper half would be caught. The result is then 13 + 10 = 23 characters, or 13 + 8 = 21
    // with the short address.
    const unsigned long long address = wide ? 0x7f3a0010c0ULL : 0x7a0010c0ULL;
#if ULONG_MAX >= UINTPTR_MAX
    const int r = wq::snprintf_s(key, sizeof(key), sizeof(key) - 1, "CacheEntry_0x%lx", (unsigned long)address);
#else
    const int r = wq::snprintf_s(key, sizeof(key), sizeof(key) - 1, "CacheEntry_0x%llx", address);
#endif
    EXPECT_EQ(std::string(key), wide ? "CacheEntry_0x7f3a0010c0" : "CacheEntry_0x7a0010c0");
    EXPECT_EQ(r, (int)strlen(key));
}

// A refusal still empties the destination when there is one and its size is not 0. Sizes from
// 0x80000000 and counts from 0x7fffffff are refused, except the count of all ones used elsewhere.
TEST(BoundedSnprintf, ArgumentChecks)
{
    struct Case {
        const char *name;
        bool null_format;
        size_t size;
        size_t count;
        // Whether byte 0 becomes a terminator. With size 0 even that byte is not the callee's to
        // write, so it has to keep its old value.
        bool first_cleared;
    };
    const Case cases[] = {
        {"null format", true, 8, 7, true},
        {"size 0", false, 0, 7, false},
        {"size above the limit", false, (size_t)0x80000000u, 7, true},
        {"count above the limit", false, 8, (size_t)0x7fffffff, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dest d(8);
        // c.size is what the call is told, while the real buffer is 8 bytes plus guard. An
        // oversized claim must therefore be refused before anything past byte 0 is written.
        EXPECT_EQ(format_s(d.p(), c.size, c.count, c.null_format ? nullptr : "abc"), -1);
        EXPECT_EQ(d.buf[0], c.first_cleared ? 0 : k_old);
        // Starts at 1 and runs through the guard as well, so a refusal that wiped the buffer
        // instead of clearing its first byte fails here.
        for (size_t i = 1; i < d.buf.size(); ++i) EXPECT_EQ(d.buf[i], k_old);
    }
    EXPECT_EQ(format_s(nullptr, 8, 7, "abc"), -1);

    Dest d(8);
    // The largest ordinary count, one below the refused 0x7fffffff. It exceeds the size, which
    // does no harm because "abc" fits.
    EXPECT_EQ(format_s(d.p(), d.size, (size_t)0x7ffffffe, "abc"), 3);
    EXPECT_EQ(d.text(), "abc");
}

// The text has 10 characters and needs 11 bytes. When it does not fit, the count decides what is
// left: all ones keeps size - 1 characters, a count below size keeps count characters, and a count
// of size or more leaves an empty text. With size 8 these give "0123456" for all ones, "01234" for
// 5 and "" for 20.
TEST(BoundedSnprintf, LimitsAndTruncation)
{
    struct Case {
        const char *name;
        size_t size;
        size_t count;
        int result;
        const char *left;
    };
    const Case cases[] = {
        {"fits, count all ones", 11, k_all_ones, 10, "0123456789"},
        {"fits, count below size", 11, 10, 10, "0123456789"},
        {"fits exactly, count equal to size", 11, 11, 10, "0123456789"},
        {"truncated to size, count all ones", 8, k_all_ones, -1, "0123456"},
        {"no terminator room, count all ones", 10, k_all_ones, -1, "012345678"},
        {"does not fit, count above size", 8, 20, -1, ""},
        {"does not fit, count equal to size", 10, 10, -1, ""},
        {"cut to count", 8, 5, -1, "01234"},
        {"cut to count 9", 11, 9, -1, "012345678"},
        {"count 0", 8, 0, -1, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Dest d(c.size);
        EXPECT_EQ(format_s(d.p(), c.size, c.count, "%s", "0123456789"), c.result);
        EXPECT_EQ(d.text(), c.left);
        EXPECT_TRUE(d.guard_intact());
    }
}

// With count equal to size the last byte is cleared even though the text ends earlier. "abc" puts
// its terminator at index 3 and index 7 becomes 0 too, while index 4 keeps its fill, so the tail
// is not wiped as a whole.
TEST(BoundedSnprintf, LastByteClearedWhenSizeIsTheLimit)
{
    Dest d(8);
    EXPECT_EQ(format_s(d.p(), d.size, 8, "abc"), 3);
    EXPECT_EQ(d.text(), "abc");
    EXPECT_EQ(d.buf[7], 0);
    EXPECT_EQ(d.buf[4], k_old);
}

TEST(BoundedSnprintf, RefusedFormatsLeaveAnEmptyDestination)
{
    // These break the order flags, width, precision, size letters, conversion, or end before a
    // conversion letter, or name one that is not supported. "%%" is a percent sign, but "%5%" is
    // refused, and "%%%" fails on its third percent sign, which starts a conversion that never
    // ends.
    const char *formats[] = {
        "%", "abc%", "%n", "abc%nxyz", "%y", "%a", "%A", "%5", "%.", "%-", "%l", "%hh", "%I64",
        "%**d", "%5*d", "%.5.3d", "%.*5*d", "%hh5d", "%.-3d", "%l#d", "%%%", "%5%",
        "%2147483690d", "%.2147483690d",
    };
    for (const char *f : formats) {
        SCOPED_TRACE(f);
        // One count for each way the limit is chosen: truncation asked for, a count below the size
        // of 64, and a count above it. A refused format must leave an empty text in all three,
        // even where "abc" was formatted before the fault.
        for (size_t count : {k_all_ones, (size_t)63, (size_t)100}) {
            Dest d(64);
            int stored = 12345;
            EXPECT_EQ(format_s(d.p(), d.size, count, f, 1, 2, 3, &stored), -1);
            EXPECT_EQ(d.buf[0], 0);
            EXPECT_EQ(stored, 12345);
            EXPECT_TRUE(d.guard_intact());
        }
    }
}

TEST(BoundedSnprintf, WidthLimitSeparatesRefusalFromNoRoom)
{
    // 21474836 may still take a digit; the result does not fit, which keeps a cut
    // text when truncation was asked for. One more digit refuses the format.
    Dest d(16);
    // The number is right-aligned, so its padding comes first and fills the 15 usable bytes before
    // the digit is reached.
    EXPECT_EQ(format_s(d.p(), d.size, k_all_ones, "%214748369d", 1), -1);
    EXPECT_EQ(d.text(), std::string(15, ' '));
    Dest e(16);
    EXPECT_EQ(format_s(e.p(), e.size, k_all_ones, "%2147483690d", 1), -1);
    EXPECT_EQ(e.text(), "");
}

// ---- the engine -----------------------------------------------------------------

TEST(BoundedFormatEngine, WritesUpToTheLimitAndReportsNoRoom)
{
    struct Case {
        const char *format;
        size_t limit;
        int result;
        const char *written;
    };
    const Case cases[] = {
        {"abcdef", 3, -2, "abc"},
        {"abc", 3, 3, "abc"},
        {"ab%d", 3, 3, "ab1"},
        {"abc%d", 3, -2, "abc"},
        {"%5d", 3, -2, "   "},
        {"x%-5dy", 4, -2, "x1  "},
        {"%d%s", 3, -2, "1he"},
        {"%d%%", 2, 2, "1%"},
        {"%d%%x", 2, -2, "1%"},
        {"ab%", 8, -1, "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.format);
        Dest d(c.limit);
        // Each format gets the same two arguments and takes them in order, so %d reads 1 and %s
        // reads "hello". Formats that take fewer leave the rest unread, which variadic calls
        // permit.
        EXPECT_EQ(engine(d.p(), c.limit, c.format, 1, "hello"), c.result);
        // Compares just the expected characters, since the engine adds no terminator at the limit:
        // "abc" with limit 3 fills the destination and the guard behind it stays intact.
        EXPECT_EQ(std::string(d.p(), strlen(c.written)), c.written);
        EXPECT_TRUE(d.guard_intact());
    }
}

TEST(BoundedFormatEngine, RefusesUnusableArguments)
{
    char buf[8];
    EXPECT_EQ(engine(nullptr, 8, "abc"), -1);
    EXPECT_EQ(engine(buf, 8, nullptr), -1);
    EXPECT_EQ(engine(buf, (size_t)0x80000000u, "abc"), -1);
    // A limit of 0 is valid for the engine: an empty format fits and gives 0, while a single
    // character already has no room and gives -2.
    EXPECT_EQ(engine(buf, 0, ""), 0);
    EXPECT_EQ(engine(buf, 0, "a"), -2);
}

struct IntCase {
    const char *format;
    int value;
    // A std::string rather than a pointer because the last cases build their expected text at run
    // time.
    std::string expected;
};

TEST(BoundedFormatEngine, IntegerConversions)
{
    // '-' overrides '0', and '+' overrides a space. A precision also switches zero padding off, so
    // "%08.3d" of 7 gives five spaces and "007". Size letters cut the value first: 0x180 under
    // %hhd keeps 0x80, which is -128. "%I" without a known conversion prints as plain text and
    // takes no argument, so the %d in "%Iy%d" still reads 1.
    const IntCase cases[] = {
        {"%d", 42, "42"},
        {"%i", -7, "-7"},
        {"%d", INT_MIN, "-2147483648"},
        {"%+d", 5, "+5"},
        {"%+d", -5, "-5"},
        {"% d", 5, " 5"},
        {"%+ d", 5, "+5"},
        {"%5d", -42, "  -42"},
        {"%-5d|", -42, "-42  |"},
        {"%05d", -42, "-0042"},
        {"%-05d|", 42, "42   |"},
        {"%+05d", 42, "+0042"},
        {"%.3d", 7, "007"},
        {"%08.3d", 7, "     007"},
        {"%.0d", 0, ""},
        {"%5.0d|", 0, "     |"},
        {"%.0x", 0, ""},
        {"%u", -1, "4294967295"},
        {"%+u", 5, "5"},
        {"% x", 5, "5"},
        {"%x", -1, "ffffffff"},
        {"%X", 0xabcdef, "ABCDEF"},
        {"%o", 8, "10"},
        {"%#x", 0, "0"},
        {"%#x", 255, "0xff"},
        {"%#X", 255, "0XFF"},
        {"%#06x", 255, "0x00ff"},
        {"%#6x", 255, "  0xff"},
        {"%#o", 8, "010"},
        {"%#o", 0, "0"},
        {"%#.0o", 0, "0"},
        {"%#.3o", 8, "010"},
        {"%#.4o", 8, "0010"},
        {"%hhd", 255, "-1"},
        {"%hhd", 0x180, "-128"},
        {"%hhu", 0x1ff, "255"},
        {"%hhx", -1, "ff"},
        {"%hd", 0x18000, "-32768"},
        {"%hu", -1, "65535"},
        {"%hx", 0x12345, "2345"},
        {"%I32d", -1, "-1"},
        {"%Nd", 3, "3"},
        {"%Zd", 3, "3"},
        {"%c", 'A' + 256, "A"},
        {"%3c", 'A', "  A"},
        {"%-3c|", 'A', "A  |"},
        {"%hc", 'B', "B"},
        {"%hC", 'B', "B"},
        {"%%d=%d", 1, "%d=1"},
        {"%Iy%d", 1, "Iy1"},
        {"%I", 0, "I"},
        {"a%Ib", 0, "aIb"},
        {"%.600d", 1, std::string(511, '0') + "1"},
        {"%.513x", 0, std::string(512, '0')},
    };
    // A precision above 512 yields 512 digits: "%.600d" of 1 is 511 zeros and the 1. The value
    // goes through as int, the type these conversions read.
    for (const IntCase &c : cases) expect_format(c.expected, c.format, c.value);
}

TEST(BoundedFormatEngine, WideIntegerConversions)
{
    struct Case {
        const char *format;
        long long value;
        const char *expected;
    };
    const Case cases[] = {
        {"%lld", LLONG_MIN, "-9223372036854775808"},
        {"%llu", -1, "18446744073709551615"},
        {"%llx", 0x123456789abcdef0LL, "123456789abcdef0"},
        {"%I64d", -1, "-1"},
        {"%I64X", 0x123456789abcdef0LL, "123456789ABCDEF0"},
        {"%qd", 1LL << 40, "1099511627776"},
        {"%Ld", -(1LL << 40), "-1099511627776"},
        {"%jd", LLONG_MAX, "9223372036854775807"},
        {"%#llo", 1LL << 33, "0100000000000"},
        {"%20lld|", -1, "                  -1|"},
    };
    // The argument's type is deduced from c.value, so a full long long is passed even for -1. A
    // plain int here would not match what the engine reads from the argument list.
    for (const Case &c : cases) expect_format(c.expected, c.format, c.value);

    // long has its own table because its width differs between platforms: the smallest value has
    // 19 digits where long is 8 bytes and 10 where it is 4.
    struct LongCase {
        const char *format;
        long value;
        const char *expected;
    };
    const LongCase longs[] = {
        {"%ld", LONG_MIN, sizeof(long) == 8 ? "-9223372036854775808" : "-2147483648"},
        {"%lx", 0x7f3a0010L, "7f3a0010"},
    };
    for (const LongCase &c : longs) expect_format(c.expected, c.format, c.value);

    // z, t and I take a pointer-sized argument, wider than long on 64-bit Windows.
    struct SizeCase {
        const char *format;
        ptrdiff_t value;
        const char *expected;
    };
    const SizeCase sizes[] = {
        {"%zd", -3, "-3"},
        {"%td", -3, "-3"},
        {"%Id", -3, "-3"},
        {"%Ix", 0xabc, "abc"},
        {"%td", PTRDIFF_MIN, sizeof(ptrdiff_t) == 8 ? "-9223372036854775808" : "-2147483648"},
    };
    for (const SizeCase &c : sizes) expect_format(c.expected, c.format, c.value);
    // Needs the guard: on a 32-bit size_t the cast would cut 2^32 down to 0.
    if (sizeof(size_t) == 8) expect_format("4294967296", "%zu", (size_t)((uint64_t)1 << 32));
}

// A star takes an int argument ahead of the value. A negative width means left alignment with its
// absolute value, so -5 pads 42 to "42   ", and a negative precision counts as none given.
TEST(BoundedFormatEngine, StarTakesWidthAndPrecision)
{
    expect_format("   42", "%*d", 5, 42);
    expect_format("42   |", "%*d|", -5, 42);
    expect_format("42   |", "%-*d|", -5, 42);
    expect_format("   005", "%*.*d", 6, 3, 5);
    expect_format("5", "%.*d", -1, 5);
    expect_format("ab", "%.*s", 2, "abcdef");
    expect_format("abc", "%.*s", -1, "abc");
    expect_format("        42", "%*0d", 1, 42); // a digit after '*' appends to its width
}

// A pointer prints at least eight upper-case digits, as if by a precision, so the '0' flag has no
// effect: "%010p" of 1 pads with two spaces. Wider values print in full, as the ten-digit case
// shows.
TEST(BoundedFormatEngine, Pointers)
{
    expect_format("00001234", "%p", (void *)0x1234);
    expect_format("0X00001234", "%#p", (void *)0x1234);
    expect_format("  00000001", "%010p", (void *)0x1);
    expect_format("00000001  |", "%-10p|", (void *)0x1);
    expect_format("00000000", "%p", (void *)nullptr);
    if (sizeof(void *) == 8) expect_format("123456789A", "%p", (void *)(uintptr_t)0x123456789aULL);
}

TEST(BoundedFormatEngine, NarrowStrings)
{
    struct Case {
        const char *format;
        const char *value;
        const char *expected;
    };
    // A null string prints as "(null)" and obeys width and precision like any other text, hence
    // "(n" for "%.2s". The '0' flag pads strings with zeros, and 'h' makes even %S narrow.
    const Case cases[] = {
        {"%s", "abc", "abc"},
        {"%8s", nullptr, "  (null)"},
        {"%-8s|", nullptr, "(null)  |"},
        {"%.2s", nullptr, "(n"},
        {"%.3s", "abcdef", "abc"},
        {"%5.1s", "xyz", "    x"},
        {"%05s", "ab", "000ab"},
        {"%hs", "ab", "ab"},
        {"%hS", "ab", "ab"},
        {"%s", "", ""},
    };
    for (const Case &c : cases) expect_format(c.expected, c.format, c.value);

    // The precision bounds the read: the text need not be terminated.
    const char unterminated[3] = {'x', 'y', 'z'};
    expect_format("xyz", "%.3s", unterminated);
}

TEST(BoundedFormatEngine, WideStringsEncodeUtf8)
{
    struct Case {
        const char *format;
        const char16_t *value;
        const char *expected;
    };
    const Case cases[] = {
        {"%ls", u"abc", "abc"},
        {"%ws", u"abc", "abc"},
        {"%S", u"h\u00e9", "h\xc3\xa9"},
        {"%ls", u"\u20ac", "\xe2\x82\xac"},
        {"%ls", u"\U0001F600", "\xf0\x9f\x98\x80"},
        {"%ls", nullptr, "(null)"},
        {"%8ls", nullptr, "  (null)"},
        {"%.1ls", u"\u00e9x", "\xc3\xa9"},
        {"%4ls|", u"\u00e9", "   \xc3\xa9|"},
        {"%-4ls|", u"\u00e9", "\xc3\xa9   |"},
        // An `l` beside another size letter still makes the string wide.
        {"[%Lls]", u"wide", "[wide]"},
        {"[%jls]", u"wide", "[wide]"},
        {"[%I64ls]", u"wide", "[wide]"},
        {"[%qls]", u"wide", "[wide]"},
        {"[%llS]", u"wide", "[wide]"},
    };
    for (const Case &c : cases) expect_format(c.expected, c.format, c.value);
    const char16_t unterminated[2] = {u'p', u'q'};
    expect_format("pq", "%.2ls", unterminated);
}

TEST(BoundedFormatEngine, LoneSurrogateInAWideStringFails)
{
    // A high surrogate before an ordinary character, a low one alone, and a high one at the end.
    // The first literal is split because a hex escape takes in all hex digits that follow, and 'b'
    // is one.
    const char16_t *values[] = {(u"a\xd800" u"b"), u"\xdc00", u"ab\xd83d"};
    for (const char16_t *v : values) {
        Dest d(32);
        // The 'x' ahead of the bad string has been formatted by then, yet the destination ends up
        // empty: this counts as a refusal, not as truncation.
        EXPECT_EQ(format_s(d.p(), d.size, k_all_ones, "x%lsy", v), -1);
        EXPECT_EQ(d.buf[0], 0);
    }
    // A precision that splits a pair leaves a lone surrogate.
    Dest d(32);
    EXPECT_EQ(format_s(d.p(), d.size, k_all_ones, "%.1ls", u"\U0001F600"), -1);
}

TEST(BoundedFormatEngine, WideCharacters)
{
    expect_format("\xc3\xa9", "%lc", 0xe9);
    expect_format("\xe2\x82\xac", "%C", 0x20ac);
    expect_format("A", "%wc", 'A');
    expect_format("\xc3\xa9", "%I64lc", 0xe9);
    expect_format("\xc3\xa9", "%Llc", 0xe9);
    expect_format(" \xc3\xa9", "%3lc", 0xe9); // a character's width counts its bytes
    // An unconvertible character writes nothing, not even its padding, and
    // formatting goes on.
    expect_format("ab", "a%lcb", 0xd800);
    // The skipped character still uses up its argument; otherwise %d would print 0xdc00 instead of
    // 1.
    expect_format("a|1", "a%5lc|%d", 0xdc00, 1);
    expect_format(std::string(1, '\0') + "x", "%lcx", 0);
}

TEST(BoundedFormatEngine, FloatingConversions)
{
    struct Case {
        const char *format;
        double value;
        const char *expected;
    };
    // Exact ties round to even, so 2.5 becomes "2". %g treats precision 0 as 1, which turns 123
    // into "1e+02". Infinity is padded with spaces even under the '0' flag, and h, l, I64, w and Z
    // leave the argument a double.
    const Case cases[] = {
        {"%e", 1234.5, "1.234500e+03"},
        {"%E", 1234.5, "1.234500E+03"},
        {"%f", 3.14159, "3.141590"},
        {"%.0f", 2.5, "2"},
        {"%#.0f", 3.0, "3."},
        {"%g", 0.0001, "0.0001"},
        {"%g", 100000.0, "100000"},
        {"%g", 1e6, "1e+06"},
        {"%.0g", 123.0, "1e+02"},
        {"%G", 1e-10, "1E-10"},
        {"%#g", 1.0, "1.00000"},
        {"%10.2f|", 3.14159, "      3.14|"},
        {"%-10.2f|", 3.14159, "3.14      |"},
        {"%+f", 1.0, "+1.000000"},
        {"% .1f", 1.0, " 1.0"},
        {"%08.2f", -3.14159, "-0003.14"},
        {"%F", 1.5, "1.500000"},
        {"%hf", 1.5, "1.500000"},
        {"%lf", 1.5, "1.500000"},
        {"%I64f", 1.5, "1.500000"},
        {"%wf", 1.5, "1.500000"},
        {"%Zf", 1.5, "1.500000"},
        {"%5f|", 1.0 / 0.0, "  inf|"},
        {"%05f|", -1.0 / 0.0, " -inf|"},
    };
    for (const Case &c : cases) expect_format(c.expected, c.format, c.value);
    // 'L' and 'q' read a long double, so the literal needs its own L suffix to pass one.
    expect_format("2.500000", "%Lf", 2.5L);
    expect_format("1.250000e+00", "%qe", 1.25L);
    expect_format("   4.5", "%*.*f", 6, 1, 4.5);
}

TEST(BoundedFormatEngine, FloatingPrecisionAboveTheLimitWritesNothing)
{
    // Only a star reaches these precisions: digits stop at the width limit.
    expect_format("ab", "a%.*fb", 2147483299, 1.0);
    expect_format("ab", "a%.*Lfb", 2147478676, 1.0L);
    expect_format("ab1", "a%.*fb%d", 2147483299, 1.0, 1); // the argument is still taken
}

TEST(BoundedFormatEngine, HugeFloatingTextStopsAtTheLimit)
{
    // The whole text would be two billion bytes; only the destination's worth is
    // ever written.
    Dest d(64);
    EXPECT_EQ(format_s(d.p(), d.size, k_all_ones, "%.*f", 2147483298, 1.0), -1);
    // Of 64 bytes 63 are usable: "1." and 61 zeros.
    EXPECT_EQ(d.text(), "1." + std::string(61, '0'));
    Dest w(64);
    // INT_MIN has no positive counterpart in int, so its absolute value must be formed in a wider
    // or unsigned type. It then acts as a huge left-aligned width: 8 characters of number and 55
    // spaces fill the 63 usable bytes.
    EXPECT_EQ(format_s(w.p(), w.size, k_all_ones, "%-*f|", INT_MIN, 1.0), -1);
    EXPECT_EQ(w.text(), "1.000000" + std::string(55, ' '));
    EXPECT_TRUE(w.guard_intact());
}

} // namespace
