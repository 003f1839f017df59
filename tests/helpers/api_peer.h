// Objects that the interface tests and their peer process agree on: descriptors
// made from key texts with wqcache_generate_desc, and stored bytes made from a key.
#ifndef WQ_TEST_API_PEER_H
#define WQ_TEST_API_PEER_H

#include <stdint.h>
#include <string.h>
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

// Opens key for writing and stores its size bytes: 0, or -1 when the open made
// no writer or the write failed. The handle is released either way.
inline int put_object(const std::string &key, uint32_t size) {
    const WQCacheDesc d = key_desc(key);
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready) {
        if (h) wqcache_release(h, 0);
        return -1;
    }
    const std::string b = key_bytes(key, size);
    cache_head head;
    memset(&head, 0, sizeof head);
    const int r = wqcache_write_raw_data(h, (const unsigned char *)b.data(), size, &head);
    wqcache_release(h, 0);
    return r;
}

} // namespace wqtest_api

#endif
