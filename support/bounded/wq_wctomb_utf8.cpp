/*
 * The first unit's value picks the encoded length; the second unit is read only when the first is
 * a surrogate.
 */
#include "support/bounded/wq_utf8.h"

namespace wq {

int wctomb_utf8(char *out, char16_t unit, char16_t next)
{
    unsigned u = unit;
    if (u < 0x80) {
        out[0] = (char)u;
        return 1;
    }
    if (u < 0x800) {
        out[0] = (char)(0xc0 | (u >> 6));
        out[1] = (char)(0x80 | (u & 0x3f));
        return 2;
    }
    if (u < 0xd800 || u > 0xdfff) {
        out[0] = (char)(0xe0 | (u >> 12));
        out[1] = (char)(0x80 | ((u >> 6) & 0x3f));
        out[2] = (char)(0x80 | (u & 0x3f));
        return 3;
    }
    unsigned n = next;
    // A low surrogate in first place fails here too, with out untouched.
    if (u > 0xdbff || n < 0xdc00 || n > 0xdfff) return -1;
    // Units d83d de00 give 0x10000 + 0xf400 + 0x200 = 0x1f600, bytes f0 9f 98 80.
    unsigned cp = 0x10000 + ((u - 0xd800) << 10) + (n - 0xdc00);
    out[0] = (char)(0xf0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3f));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3f));
    out[3] = (char)(0x80 | (cp & 0x3f));
    return 4;
}

} // namespace wq
