// libFuzzer target: the formatted-output engine and the bounded wide print take
// a format made of the input's bytes. The first byte picks the routine and the
// destination's size; the rest is the format.
//
// The arguments are chosen so that any reading the format asks for is defined:
// every integer-class argument is a pointer to one terminated text (right for
// %s, %ls, %p and any integer), the floating ones come from eight doubles, and
// the format is cut before its ninth '%' or '*', so that even eight long
// doubles (two slots each) stay within the pointers passed on the stack.
// The destination is exactly as large as its limit, so that a byte written past
// it shows under AddressSanitizer; the result must agree with what was written.
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/bounded/wq_bounded.h"

namespace {

const int k_max_reads = 8;

// Terminated as narrow text ("a") and as UTF-16 text, with a surrogate pair.
alignas(8) const char16_t k_text[] = {u'a', u'\u00e9', 0xD83D, 0xDE00, u'z', 0, 0, 0};

int call_engine(char *dest, size_t limit, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int r = wq::format_engine(dest, limit, format, ap);
    va_end(ap);
    return r;
}

int call_vsnprintf_s(char *dest, size_t size, size_t count, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    const int r = wq::vsnprintf_s(dest, size, count, format, ap);
    va_end(ap);
    return r;
}

#define WQ_P ((const void *)k_text)
#define WQ_ARGS                                                                                       \
    WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, 0.5, -1.25, 1e300, 3.0, -0.0, 123456.789, 1e-310, 7.0, WQ_P, \
        WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P,    \
        WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P, WQ_P

// The input up to its ninth argument-reading character, as a narrow format.
std::string narrow_format(const uint8_t *p, size_t n) {
    std::string f;
    int reads = 0;
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == 0) break;
        if ((p[i] == '%' || p[i] == '*') && ++reads > k_max_reads) break;
        f += (char)p[i];
    }
    return f;
}

std::u16string wide_format(const uint8_t *p, size_t n) {
    std::u16string f;
    int reads = 0;
    for (size_t i = 0; i + 1 < n; i += 2) {
        const char16_t c = (char16_t)(p[i] | p[i + 1] << 8);
        if (c == 0) break;
        if ((c == u'%' || c == u'*') && ++reads > k_max_reads) break;
        f += c;
    }
    return f;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const unsigned mode = data[0] & 3;
    const size_t limit = (data[0] >> 2) * 5;   // 0..315
    data += 1;
    size -= 1;

    if (mode == 0 || mode == 1) {
        const std::string format = narrow_format(data, size);
        std::vector<char> dest(limit ? limit : 1);
        if (mode == 0) {
            const int r = call_engine(limit ? dest.data() : nullptr, limit, format.c_str(), WQ_ARGS);
            if (r < -2 || r > (int)limit) abort();
        } else {
            // The bounded print: a terminated text within the size, or the
            // destination reset.
            const size_t count = limit % 2 ? limit / 2 : (size_t)-1;
            const int r = call_vsnprintf_s(dest.data(), dest.size(), count, format.c_str(), WQ_ARGS);
            if (r >= 0 && ((size_t)r >= dest.size() || dest[(size_t)r] != 0 || strlen(dest.data()) != (size_t)r))
                abort();
            if (r < 0 && dest[0] != 0 && memchr(dest.data(), 0, dest.size()) == nullptr) abort();
        }
    } else {
        const std::u16string format = wide_format(data, size);
        std::vector<char16_t> dest(limit ? limit : 1);
        const size_t count = mode == 2 ? dest.size() - 1 : dest.size() / 2;
        const int r = wq::snwprintf_s(dest.data(), dest.size(), count, format.c_str(), WQ_ARGS);
        if (r > (int)count) abort();
        size_t len = 0;
        while (len < dest.size() && dest[len] != 0) ++len;
        if (len == dest.size()) abort();   // never left unterminated
        if (r >= 0 && len != (size_t)r) abort();
    }
    return 0;
}
