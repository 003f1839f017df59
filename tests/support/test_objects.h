// Objects for tests: a descriptor and bytes per number, and where the cache keeps
// an object's data file (named by the library's own path function).
#ifndef WQ_TEST_OBJECTS_H
#define WQ_TEST_OBJECTS_H

#include <stdint.h>
#include <string>
#include "orb_conf_wqcache.h"

namespace wqtest {

// Object n's descriptor: 32 bytes that differ for every n below 2^32 / 41.
inline WQCacheDesc object_desc(unsigned n) {
    WQCacheDesc d;
    for (int i = 0; i < 32; ++i) d.file_id[i] = (unsigned char)(n * 41 + i * 13 + 3);
    return d;
}

// `size` bytes of object n.
inline std::string object_bytes(unsigned n, uint32_t size) {
    std::string s(size, '\0');
    for (uint32_t i = 0; i < size; ++i) s[i] = (char)((n * 29 + i * 3) & 0xFF);
    return s;
}

} // namespace wqtest

#endif
