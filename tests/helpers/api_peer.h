// Objects that the interface tests and their peer process agree on: descriptors
// made from key texts with wqcache_generate_desc, and stored bytes made from a key.
#ifndef WQ_TEST_API_PEER_H
#define WQ_TEST_API_PEER_H

#include <stdint.h>
#include <string>
#include "orb_conf_wqcache.h"

namespace wqtest_api {

inline WQCacheDesc key_desc(const std::string &key) {
    WQCacheDesc d;
    wqcache_generate_desc(key.data(), (uint32_t)key.size(), d.file_id);
    return d;
}

inline std::string key_bytes(const std::string &key, uint32_t size) {
    std::string s(size, '\0');
    uint32_t seed = 0;
    for (char c : key) seed = seed * 131 + (unsigned char)c;
    for (uint32_t i = 0; i < size; ++i) s[i] = (char)((seed + i * 7) & 0xFF);
    return s;
}

} // namespace wqtest_api

#endif
