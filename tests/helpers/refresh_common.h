// Objects that the refresh tests and their helper process agree on: descriptors
// and stored bytes made from a small number.
#ifndef WQ_TEST_REFRESH_COMMON_H
#define WQ_TEST_REFRESH_COMMON_H

#include <stdint.h>
#include <string>
#include "orb_conf_wqcache.h"

namespace wqtest_refresh {

inline WQCacheDesc desc_of(unsigned n) {
    WQCacheDesc d;
    for (int i = 0; i < 32; ++i) d.file_id[i] = (unsigned char)(n * 37 + i * 11 + 5);
    return d;
}

inline std::string payload_of(unsigned n, uint32_t size) {
    std::string s(size, '\0');
    for (uint32_t i = 0; i < size; ++i) s[i] = (char)((n * 31 + i * 7) & 0xFF);
    return s;
}

} // namespace wqtest_refresh

#endif
