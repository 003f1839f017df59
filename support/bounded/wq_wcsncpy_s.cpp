#include "support/bounded/wq_bounded.h"

#include <stdint.h>

namespace wq {

namespace {
const size_t k_max_units = 0x3fffffff;
const size_t k_no_limit = (size_t)-1;
}

int wcsncpy_s(char16_t *dest, size_t dest_size, const char16_t *src, size_t count)
{
    if (dest_size == 0 || dest_size > k_max_units) return WQ_ERANGE;
    if (dest == nullptr) return WQ_EINVAL;
    if (src == nullptr) {
        dest[0] = 0;
        return WQ_EINVAL_RESET;
    }
    if (count > k_max_units && count != k_no_limit) {
        dest[0] = 0;
        return WQ_ERANGE_RESET;
    }
    if (count == 0) {
        dest[0] = 0;
        return 0;
    }

    // Overlap is detected on the exact unit where the two areas meet: the writer
    // reaching the source's start from below, or the reader reaching the
    // destination's start from above. Addresses are compared as integers since
    // the two may belong to different objects.
    const uintptr_t d0 = (uintptr_t)dest;
    const uintptr_t s0 = (uintptr_t)src;
    const bool dest_below = d0 < s0;
    const bool dest_above = d0 > s0;

    char16_t *d = dest;
    const char16_t *s = src;
    size_t room = dest_size;
    size_t left = count;
    for (;;) {
        if (dest_above && (uintptr_t)s == d0) break;
        char16_t c = *s++;
        if (room == 0) {
            dest[0] = 0;
            return WQ_ERANGE_RESET;
        }
        if (dest_below && (uintptr_t)d == s0) break;
        *d++ = c;
        --room;
        if (c == 0) return 0;
        if (count != k_no_limit && --left == 0) {
            if (room == 0) {
                dest[0] = 0;
                return WQ_ERANGE_RESET;
            }
            if (dest_below && (uintptr_t)d == s0) break;
            *d = 0;
            return 0;
        }
    }
    dest[0] = 0;
    return WQ_EOVERLAP_RESET;
}

} // namespace wq
