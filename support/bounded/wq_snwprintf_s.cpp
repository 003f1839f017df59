// The bounded wide print for the cache's own path formats. It knows "%s" (a
// UTF-16 string), "%x" and "%X" with an optional '0' flag and width (an
// unsigned int), and "%%"; every other unit is copied as it stands.
#include "support/bounded/wq_bounded.h"

namespace wq {

namespace {

const unsigned k_max_width = 1024;

// Units go in while there is room below `limit`; the first one that does not
// fit marks the text as cut.
struct Wide_Out {
    char16_t *dest;
    size_t limit;
    size_t pos;
    bool cut;

    bool put(char16_t c)
    {
        if (pos >= limit) {
            cut = true;
            return false;
        }
        dest[pos++] = c;
        return true;
    }
};

} // namespace

int snwprintf_s(char16_t *dest, size_t size, size_t count, const char16_t *format, ...)
{
    if (dest == nullptr || size == 0) return -1;
    dest[0] = 0;
    if (format == nullptr) return -1;

    Wide_Out out{dest, count < size - 1 ? count : size - 1, 0, false};
    va_list args;
    va_start(args, format);
    bool bad_format = false;
    const char16_t *f = format;
    while (!bad_format && !out.cut && *f != 0) {
        if (*f != u'%') {
            out.put(*f++);
            continue;
        }
        ++f;
        if (*f == u'%') {
            out.put(*f++);
            continue;
        }
        bool zero_pad = false;
        if (*f == u'0') {
            zero_pad = true;
            ++f;
        }
        unsigned width = 0;
        while (*f >= u'0' && *f <= u'9' && !bad_format) {
            width = width * 10 + (unsigned)(*f++ - u'0');
            bad_format = width > k_max_width;
        }
        if (bad_format) break;

        const char16_t type = *f;
        if (type != 0) ++f; // a '%' at the end is refused below, never stepped over
        if (type == u's') {
            const char16_t *s = va_arg(args, const char16_t *);
            if (s == nullptr) s = u"(null)";
            while (*s != 0 && out.put(*s)) ++s;
        } else if (type == u'x' || type == u'X') {
            const char *table = (type == u'x') ? "0123456789abcdef" : "0123456789ABCDEF";
            unsigned v = va_arg(args, unsigned);
            char16_t digits[8];
            unsigned n = 0;
            do {
                digits[n++] = (char16_t)table[v & 0xf];
                v >>= 4;
            } while (v != 0);
            unsigned pad = width > n ? width - n : 0;
            while (pad > 0 && out.put(zero_pad ? u'0' : u' ')) --pad;
            while (n > 0 && out.put(digits[n - 1])) --n;
        } else {
            // Nothing else is known, not even which argument comes next.
            bad_format = true;
        }
    }
    va_end(args);

    if (bad_format) {
        dest[0] = 0;
        return -1;
    }
    dest[out.pos] = 0;
    return out.cut ? -1 : (int)out.pos;
}

} // namespace wq
