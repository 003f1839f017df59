// UTF-8 / UTF-16 conversion. Invalid input is replaced by U+FFFD, never rejected;
// utf8_valid tells beforehand whether anything would be.
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

uint32_t utf16_next(const char16_t *&p) {
    uint32_t u = *p++;
    if (u >= 0xD800 && u <= 0xDBFF) {
        uint32_t lo = *p;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
            ++p;
            return 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
        }
        return 0xFFFD;
    }
    if (u >= 0xDC00 && u <= 0xDFFF) return 0xFFFD;
    return u;
}

size_t utf8_encode(uint32_t cp, char *out) {
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

namespace {

// Decodes one UTF-8 sequence at p (a non-zero byte) and advances p. A malformed
// sequence gives U+FFFD and consumes its lead byte and the continuation bytes
// that were valid so far (the maximal invalid subpart).
uint32_t utf8_next(const unsigned char *&p) {
    unsigned c = *p++;
    if (c < 0x80) return c;
    unsigned need;
    uint32_t cp;
    unsigned lo = 0x80, hi = 0xBF;  // allowed range of the first continuation byte
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
        cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        cp = c & 0x0F;
        if (c == 0xE0) lo = 0xA0;       // overlong
        else if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        cp = c & 0x07;
        if (c == 0xF0) lo = 0x90;       // overlong
        else if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        return 0xFFFD;
    }
    for (unsigned i = 0; i < need; ++i) {
        unsigned b = *p;
        unsigned l = i == 0 ? lo : 0x80, h = i == 0 ? hi : 0xBF;
        if (b < l || b > h) return 0xFFFD;  // also stops at the terminating 0
        cp = (cp << 6) | (b & 0x3F);
        ++p;
    }
    return cp;
}

} // namespace

bool utf8_valid(const char *s) {
    if (!s) return false;
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        // A well-formed sequence never decodes to U+FFFD but from its own three
        // bytes EF BF BD.
        const unsigned char *start = p;
        if (utf8_next(p) == 0xFFFD && !(p - start == 3 && start[0] == 0xEF && start[1] == 0xBF && start[2] == 0xBD))
            return false;
    }
    return true;
}

} // namespace wqutil

std::string wq_utf16_to_utf8(const char16_t *s) {
    std::string out;
    if (!s) return out;
    // Every path of every file call passes through here: one allocation of the
    // longest possible form (3 bytes a unit; a pair of units takes 4), then cut.
    out.resize(wq_u16len(s) * 3);
    char *d = &out[0];
    char *const begin = d;
    while (*s) {
        if (*s < 0x80) {
            *d++ = (char)*s++;
            continue;
        }
        uint32_t cp = wqutil::utf16_next(s);
        d += wqutil::utf8_encode(cp, d);
    }
    out.resize((size_t)(d - begin));
    return out;
}

std::u16string wq_utf8_to_utf16(const char *s) {
    std::u16string out;
    if (!s) return out;
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        uint32_t cp = wqutil::utf8_next(p);
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out.push_back((char16_t)(0xD800 + (cp >> 10)));
            out.push_back((char16_t)(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back((char16_t)cp);
        }
    }
    return out;
}

size_t wq_u16len(const char16_t *s) {
    if (!s) return 0;
    size_t n = 0;
    while (s[n]) ++n;
    return n;
}
