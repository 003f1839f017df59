// The engine against the runtime's own formatter for floating conversions,
// and against arbitrary format strings: it must stay inside its limit and
// answer with a result, whatever it is given.
#include <gtest/gtest.h>

#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <random>
#include <string>
#include <vector>

#include "support/bounded/wq_bounded.h"

namespace {

int format_s(char *dest, size_t size, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = wq::vsnprintf_s(dest, size, count, format, args);
    va_end(args);
    return r;
}

template <typename T>
std::string runtime_text(const char *format, int width, int precision, T value)
{
    const int n = snprintf(nullptr, 0, format, width, precision, value);
    std::string s((size_t)n + 1, '\0');
    snprintf(&s[0], s.size(), format, width, precision, value);
    s.resize((size_t)n);
    return s;
}

template <typename T>
std::string engine_text(const char *format, int width, int precision, T value)
{
    std::vector<char> buf(64 * 1024);
    const int r = format_s(buf.data(), buf.size(), (size_t)-1, format, width, precision, value);
    return r < 0 ? "<failed>" : std::string(buf.data(), (size_t)r);
}

// Long precisions and widths take the engine's own path for the zeros past a
// number's exact expansion and for the padding; the text must not change.
TEST(BoundedFormatFloating, MatchesTheRuntime)
{
    const double values[] = {0.0, -0.0, 1.0, -2.5, 0.1, 1.0 / 3.0, 123456789.125, 1e300, -1e-300,
                             DBL_MAX, DBL_MIN, 4.9e-324, 0.000123, 9.999999e-5, HUGE_VAL, -HUGE_VAL, NAN};
    const char *const formats[] = {"%*.*f", "%*.*e", "%*.*g", "%*.*E", "%*.*G", "%*.*F", "%-*.*f",
                                   "%0*.*e", "%+*.*g", "% *.*f", "%#*.*g", "%#*.*e", "%-+#0*.*G", "%#*.*f"};
    const int widths[] = {0, 12, 1500, 3000};
    const int precisions[] = {0, 6, 17, 1099, 1100, 1101, 1500, 3000};
    for (const char *f : formats)
        for (double v : values)
            for (int w : widths)
                for (int p : precisions)
                    ASSERT_EQ(engine_text(f, w, p, v), runtime_text(f, w, p, v))
                        << f << " width " << w << " precision " << p << " value " << v;
}

TEST(BoundedFormatFloating, LongDoubleMatchesTheRuntime)
{
    const long double values[] = {0.0L, 1.0L, -2.5L, 0.1L, LDBL_MAX, LDBL_MIN, LDBL_TRUE_MIN, 1e-4000L,
                                  -HUGE_VALL};
    const char *const formats[] = {"%*.*Lf", "%*.*Le", "%*.*Lg", "%#*.*Lg", "%0*.*Le"};
    const int widths[] = {0, 20, 30000};
    const int precisions[] = {0, 6, 16599, 16600, 16601, 20000};
    for (const char *f : formats)
        for (long double v : values)
            for (int w : widths)
                for (int p : precisions)
                    ASSERT_EQ(engine_text(f, w, p, v), runtime_text(f, w, p, v))
                        << f << " width " << w << " precision " << p;
}

// Random formats built from the engine's own vocabulary. Every argument slot
// holds the same pointer to a text that is usable as narrow and as wide string,
// and no format names more arguments than are passed.
TEST(BoundedFormatEngine, ArbitraryFormatsStayInBounds)
{
    static const char16_t text[] = u"w\u00e9";
    const void *t = text;
    const char *const pieces[] = {"%",  "%",   "%",   "d", "i", "u", "x", "X", "o", "p",   "c",  "s",    "e",
                                  "f",  "g",   "E",   "F", "G", "C", "S", "n", "a", "y",   "l",  "h",    "I",
                                  "64", "I32", "L",   "q", "w", "z", "t", "j", "N", "Z",   "*",  ".",    "-",
                                  "+",  " ",   "#",   "0", "1", "9", "ab", "\xe9", "99999", "%%", "2147483647"};
    std::mt19937 rng(20240531);
    std::uniform_int_distribution<size_t> pick(0, sizeof(pieces) / sizeof(pieces[0]) - 1);
    std::uniform_int_distribution<size_t> length(1, 12);
    std::uniform_int_distribution<size_t> limit(1, 48);
    for (int round = 0; round < 20000; ++round) {
        std::string f;
        const size_t n = length(rng);
        for (size_t i = 0; i < n; ++i) f += pieces[pick(rng)];
        size_t reads = 0;
        for (char c : f) reads += (c == '%' || c == '*');
        if (reads > 8) continue;

        const size_t size = limit(rng);
        std::vector<char> buf(size + 16, 'G');
        const int r = format_s(buf.data(), size, (size_t)-1, f.c_str(), t, t, t, t, t, t, t, t, t, t, t, t, t, t,
                               t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, t, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5,
                               8.5);
        ASSERT_GE(r, -1) << f;
        ASSERT_LT(r, (int)size) << f;
        if (r >= 0) {
            ASSERT_EQ(buf[r], 0) << f;
        }
        for (size_t i = size; i < buf.size(); ++i) ASSERT_EQ(buf[i], 'G') << "format \"" << f << "\" wrote past " << size;
    }
}

} // namespace
