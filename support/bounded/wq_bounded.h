// Bounded memory and string routines. Each is told the size of its destination,
// never writes past it and reports the outcome as a code instead of stopping.
// Codes: 0 success, 22 invalid argument, 34 range, 150 invalid argument with the
// destination reset, 162 range with the destination reset or filled, 182 overlap
// with the destination reset.
#ifndef WQ_BOUNDED_H
#define WQ_BOUNDED_H

#include <stdarg.h>
#include <stddef.h>

namespace wq {

enum { WQ_EINVAL = 22, WQ_ERANGE = 34, WQ_EINVAL_RESET = 150, WQ_ERANGE_RESET = 162, WQ_EOVERLAP_RESET = 182 };

int memcpy_s(void *dest, size_t dest_size, const void *src, size_t count);
int memset_s(void *dest, size_t dest_size, int ch, size_t count);
// dest_size and count in 16-bit units; count may be (size_t)-1 (no limit).
int wcsncpy_s(char16_t *dest, size_t dest_size, const char16_t *src, size_t count);
// Narrow formatted output; the characters written, or -1. count may be (size_t)-1.
int snprintf_s(char *dest, size_t dest_size, size_t count, const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 4, 5)))
#endif
    ;
int vsnprintf_s(char *dest, size_t dest_size, size_t count, const char *format, va_list args);

// The formatted-output engine: writes through a cursor of `limit` bytes at dest.
// Returns the bytes written, -1 when the format is refused or a conversion fails,
// -2 when the text did not fit (then exactly `limit` bytes were written).
// Writes no terminator. A null dest or format, or a limit above 2147483647, is
// refused with -1 before anything is written. Wide characters and strings
// (%lc %ls %C %S %wc %ws) take char16_t units (a unit passed as int, a
// const char16_t *) and are written as UTF-8; "l" reads a long.
int format_engine(char *dest, size_t limit, const char *format, va_list args);

// Bounded wide print for the cache's path formats: "%s" (a UTF-16 string), "%x",
// "%02x" and "%%" (also "%X" and other widths); writes at most `count` units and
// a terminator into `size` units. Units written, or -1 when the text had to be
// cut (the cut text stays, terminated) or the arguments are unusable (any other
// conversion: the destination is left empty).
int snwprintf_s(char16_t *dest, size_t size, size_t count, const char16_t *format, ...);

} // namespace wq

#endif
