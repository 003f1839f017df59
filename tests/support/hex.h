// Bytes as lower-case hexadecimal digits, as the cache names its data files.
#ifndef WQ_TEST_HEX_H
#define WQ_TEST_HEX_H

#include <stddef.h>
#include <string>

namespace wqtest {

inline std::string hex_of(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

} // namespace wqtest

#endif
