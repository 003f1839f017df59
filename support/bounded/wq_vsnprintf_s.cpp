#include "support/bounded/wq_bounded.h"

namespace wq {

namespace {

const size_t k_max_size = 0x7fffffff;
const size_t k_max_count = 0x7ffffffe;
const size_t k_truncate = (size_t)-1;

enum { FORMAT_FAILED = -1, DID_NOT_FIT = -2 };

// Formats into `limit` bytes and terminates. The text fits only when a byte is
// left for the terminator; otherwise byte limit - 1 is cleared and the result
// tells whether the space ran out (DID_NOT_FIT) or the format failed.
// REQUIRES: dest holds at least limit >= 1 bytes.
int format_with_limit(char *dest, size_t limit, const char *format, va_list args)
{
    const int n = format_engine(dest, limit, format, args);
    if (n >= 0 && (size_t)n < limit) {
        dest[n] = 0;
        return n;
    }
    dest[limit - 1] = 0;
    // A text of exactly `limit` bytes leaves no room for the terminator.
    return (n == DID_NOT_FIT || n >= 0) ? DID_NOT_FIT : FORMAT_FAILED;
}

} // namespace

int vsnprintf_s(char *dest, size_t dest_size, size_t count, const char *format, va_list args)
{
    if (dest == nullptr) return -1;
    if (format == nullptr || dest_size == 0 || dest_size > k_max_size ||
        (count > k_max_count && count != k_truncate)) {
        if (dest_size != 0) dest[0] = 0;
        return -1;
    }

    int r;
    if (dest_size > count) {
        // At most count characters; a cut keeps them, terminated.
        r = format_with_limit(dest, count + 1, format, args);
        if (r == DID_NOT_FIT) return -1;
    } else {
        r = format_with_limit(dest, dest_size, format, args);
        dest[dest_size - 1] = 0;
        // Only an explicit request for truncation keeps a cut text.
        if (r == DID_NOT_FIT && count == k_truncate) return -1;
    }
    if (r < 0) {
        dest[0] = 0;
        return -1;
    }
    return r;
}

int snprintf_s(char *dest, size_t dest_size, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int r = vsnprintf_s(dest, dest_size, count, format, args);
    va_end(args);
    return r;
}

} // namespace wq
