// memcpy_s, memset_s and wcsncpy_s: result codes, errno, and what each failure
// leaves in the destination.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "support/bounded/wq_bounded.h"
#include "support/util/wq_platform.h"

namespace {

const unsigned char k_old = 0xa5; // what a destination holds before the call
const size_t k_all_ones = (size_t)-1;

// A destination of `size` bytes inside a larger block, so that a write past the
// given size shows up in the guard bytes behind it.
struct Guarded {
    // For size 4 the block holds 20 bytes, and indexes 4 to 19 are the guard. Inside the
    // initialisers, size means the parameter, so the order of the two members does not matter.
    explicit Guarded(size_t size) : bytes(size + 16, k_old), size(size) {}
    unsigned char *dest() { return bytes.data(); }
    bool guard_intact() const
    {
        for (size_t i = size; i < bytes.size(); ++i)
            if (bytes[i] != k_old) return false;
        return true;
    }
    // Checks the half-open range from..to; an empty range passes, which the rows with nothing
    // filled rely on.
    bool all(size_t from, size_t to, unsigned char v) const
    {
        for (size_t i = from; i < to; ++i)
            if (bytes[i] != v) return false;
        return true;
    }
    std::vector<unsigned char> bytes;
    size_t size;
};

// UNTOUCHED and ZEROED speak of the whole destination, COPIED of the first count bytes with the
// old bytes kept behind them.
enum Left { UNTOUCHED, ZEROED, COPIED };

// code is compared with both the return value and errno.
struct MemcpyCase {
    const char *name;
    bool null_dest;
    bool null_src;
    size_t dest_size;
    size_t count;
    int code;
    Left left;
};

TEST(BoundedMemcpy, CodesErrnoAndDestination)
{
    // The rows also fix which check wins: count 0 succeeds even with two null pointers, and a null
    // source with 8 into 4 gives 22, not 34.
    const MemcpyCase cases[] = {
        {"count 0 with null pointers", true, true, 4, 0, 0, UNTOUCHED},
        {"count 0 with a null source", false, true, 4, 0, 0, UNTOUCHED},
        {"null destination", true, false, 4, 4, 22, UNTOUCHED},
        {"null source", false, true, 4, 2, 22, ZEROED},
        {"null source and too small", false, true, 4, 8, 22, ZEROED},
        {"8 into 4", false, false, 4, 8, 34, ZEROED},
        {"4 into 4", false, false, 4, 4, 0, COPIED},
        {"3 into 8", false, false, 8, 3, 0, COPIED},
    };
    const unsigned char src[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (const MemcpyCase &c : cases) {
        SCOPED_TRACE(c.name);
        Guarded g(c.dest_size);
        // Cleared for each row, so that an error left by the row before cannot pass for this
        // one's.
        wq_set_errno(0);
        const int code = wq::memcpy_s(c.null_dest ? nullptr : g.dest(), c.dest_size, c.null_src ? nullptr : src,
                                      c.count);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(wq_errno(), c.code);
        EXPECT_TRUE(g.guard_intact());
        switch (c.left) {
        case UNTOUCHED: EXPECT_TRUE(g.all(0, c.dest_size, k_old)); break;
        case ZEROED: EXPECT_TRUE(g.all(0, c.dest_size, 0)); break;
        // For 3 into 8, bytes 0 to 2 match the source and bytes 3 to 7 must still be k_old: the
        // rest is not cleared.
        case COPIED:
            EXPECT_EQ(memcmp(g.dest(), src, c.count), 0);
            EXPECT_TRUE(g.all(c.count, c.dest_size, k_old));
            break;
        }
    }
}

TEST(BoundedMemcpy, SuccessLeavesErrnoAlone)
{
    unsigned char d[4];
    const unsigned char s[4] = {9, 9, 9, 9};
    // Starting from a non-zero value tells an errno left alone from one reset to 0.
    wq_set_errno(7);
    EXPECT_EQ(wq::memcpy_s(d, sizeof(d), s, sizeof(s)), 0);
    EXPECT_EQ(wq_errno(), 7);
}

// filled is separate from count because a failing call may still write: 10 into 4 returns 162 with
// all 4 bytes set.
struct MemsetCase {
    const char *name;
    bool null_dest;
    size_t dest_size;
    size_t count;
    int code;
    size_t filled; // bytes set to the fill byte from the start
};

TEST(BoundedMemset, CodesAndDestination)
{
    // The size is judged before the pointer, and the pointer before the count: null with size 0
    // gives 34, while null with 10 into 8 gives 22.
    const MemsetCase cases[] = {
        {"10 into 4", false, 4, 10, 162, 4},
        {"4 into 8", false, 8, 4, 0, 4},
        {"count 0", false, 8, 0, 0, 0},
        {"size 0", false, 0, 4, 34, 0},
        {"size above the limit", false, (size_t)0x80000000u, 4, 34, 0},
        {"null destination", true, 8, 4, 22, 0},
        {"null destination, too much", true, 8, 10, 22, 0},
        {"null destination, size 0", true, 0, 0, 34, 0},
    };
    for (const MemsetCase &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the bytes the routine may touch exist; a size above the limit
        // must be refused before anything is written.
        const size_t real = c.dest_size > 64 ? 8 : c.dest_size;
        Guarded g(real);
        EXPECT_EQ(wq::memset_s(c.null_dest ? nullptr : g.dest(), c.dest_size, 0x1234, c.count), c.code);
        EXPECT_TRUE(g.guard_intact());
        EXPECT_TRUE(g.all(0, c.filled, 0x34)); // the fill is the low byte
        EXPECT_TRUE(g.all(c.filled, real, k_old));
    }
}

// Unlike memcpy_s, a failure here is reported by the return value alone.
TEST(BoundedMemset, DoesNotSetErrno)
{
    unsigned char d[4];
    wq_set_errno(0);
    EXPECT_EQ(wq::memset_s(d, sizeof(d), 0, 10), 162);
    EXPECT_EQ(wq_errno(), 0);
}

// ---- wcsncpy_s ------------------------------------------------------------------

std::u16string units(size_t n)
{
    // Neighbouring units always differ, so a copy that starts one unit off does not compare equal.
    std::u16string s;
    for (size_t i = 0; i < n; ++i) s.push_back((char16_t)(u'a' + i % 26));
    return s;
}

// Neither zero nor a letter from units(), so a stray terminator shows up as well as a stray
// character.
const char16_t k_old16 = 0x5a5a;

// Sizes, lengths and counts are in char16_t units, not bytes.
struct WcsCase {
    const char *name;
    size_t dest_size;
    size_t src_len; // k_all_ones: null source
    size_t count;
    int code;
    bool untouched;       // destination as before
    size_t expected_len;  // else: the copied prefix, terminated
};

TEST(BoundedWcsncpy, CodesAndDestination)
{
    const size_t null_src = k_all_ones;
    // Four units need room for five. With size 4, no limit or count 4 gives 162 and an emptied
    // destination, while count 3 leaves room for the terminator and succeeds. A count of
    // 0x3fffffff is still accepted and 0x40000000 is not; a bad size, unlike a bad count, leaves
    // the destination as it was.
    const WcsCase cases[] = {
        {"300 into 256 with count 255", 256, 300, 255, 0, false, 255},
        {"four into 4 without limit", 4, 4, k_all_ones, 162, false, 0},
        {"four into 5 without limit", 5, 4, k_all_ones, 0, false, 4},
        {"four into 4 with count 4", 4, 4, 4, 162, false, 0},
        {"four into 4 with count 3", 4, 4, 3, 0, false, 3},
        {"cut to count", 10, 6, 2, 0, false, 2},
        {"count larger than the source", 10, 3, 8, 0, false, 3},
        {"empty source", 4, 0, k_all_ones, 0, false, 0},
        {"count 0", 10, 6, 0, 0, false, 0},
        {"null source", 8, null_src, 4, 150, false, 0},
        {"count above the limit", 8, 3, (size_t)0x40000000, 162, false, 0},
        {"count at the limit", 8, 3, (size_t)0x3fffffff, 0, false, 3},
        {"size 0", 0, 3, 4, 34, true, 0},
        {"size above the limit", (size_t)0x40000000, 3, 4, 34, true, 0},
    };
    for (const WcsCase &c : cases) {
        SCOPED_TRACE(c.name);
        // An oversized dest_size is only claimed to the routine; 8 units really back it, as the
        // call has to refuse before writing.
        const size_t real = c.dest_size > 1024 ? 8 : c.dest_size;
        std::vector<char16_t> buf(real + 8, k_old16);
        // A null source gets an empty src, so the prefix comparison at the end expects an empty
        // string for it.
        const std::u16string src = c.src_len == null_src ? std::u16string() : units(c.src_len);
        const int code =
            wq::wcsncpy_s(buf.data(), c.dest_size, c.src_len == null_src ? nullptr : src.c_str(), c.count);
        EXPECT_EQ(code, c.code);
        for (size_t i = real; i < buf.size(); ++i) ASSERT_EQ(buf[i], k_old16) << "written past the size at " << i;
        // These rows must not reach the string comparison: the buffer holds no terminator, and
        // building a string from it would read past its end.
        if (c.untouched) {
            for (size_t i = 0; i < real; ++i) EXPECT_EQ(buf[i], k_old16);
            continue;
        }
        // Where the call failed, expected_len is 0, so this demands a terminator in the first
        // unit.
        EXPECT_EQ(std::u16string(buf.data()), src.substr(0, c.expected_len));
    }
}

// As with memset_s, a size of 0 is reported ahead of the null pointer.
TEST(BoundedWcsncpy, NullDestination)
{
    EXPECT_EQ(wq::wcsncpy_s(nullptr, 8, u"abc", 3), 22);
    EXPECT_EQ(wq::wcsncpy_s(nullptr, 0, u"abc", 3), 34);
}

TEST(BoundedWcsncpy, OverlapIsRefusedBothWays)
{
    struct Case {
        const char *name;
        size_t dest_at, src_at;
        size_t count;
        int code;
    };
    // With the destination at 0 and the source at 2, count 2 writes 'c' and 'd' and would put the
    // terminator on index 2, the source's start; count 1 ends at index 1 and passes. With the two
    // swapped, count 2 reads only 'a' and 'b', while an unlimited copy would go on to read index
    // 2, already overwritten.
    const Case cases[] = {
        {"destination below, writer reaches the source", 0, 2, k_all_ones, 182},
        {"destination below, terminator would land on the source", 0, 2, 2, 182},
        {"destination below, cut before the source", 0, 2, 1, 0},
        {"destination above, reader reaches the destination", 2, 0, k_all_ones, 182},
        {"destination above, cut before the destination", 2, 0, 2, 0},
        {"same area", 0, 0, k_all_ones, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, since both successful and refused calls change it.
        char16_t buf[16] = u"abcdef";
        EXPECT_EQ(wq::wcsncpy_s(buf + c.dest_at, 8, buf + c.src_at, c.count), c.code);
        // A refused overlap still leaves an empty string at the destination.
        if (c.code == 182) {
            EXPECT_EQ(buf[c.dest_at], 0);
        }
    }
    char16_t buf[16] = u"abcdef";
    // The passing cut from the table, now checked for its text: 'c' goes to index 0 and the
    // terminator to index 1.
    EXPECT_EQ(wq::wcsncpy_s(buf, 8, buf + 2, 1), 0);
    EXPECT_EQ(std::u16string(buf), u"c");
}

} // namespace
