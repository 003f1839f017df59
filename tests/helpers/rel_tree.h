// Where object k of the reliability suite lies under a cache root, level by
// level, as the cache names its data files from the descriptor's digits; and
// storing it through the exported calls.
#ifndef WQ_TEST_REL_TREE_H
#define WQ_TEST_REL_TREE_H

#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "helpers/rel_keys.h"
#include "orb_conf_wqcache.h"
#include "support/hex.h"

namespace wqtest_rel {

inline std::string key_level1(const std::string &root, uint32_t k) {
    return root + "/" + wqtest::hex_of(key_desc(k).file_id, 1).substr(0, 1);
}
inline std::string key_level2(const std::string &root, uint32_t k) {
    return key_level1(root, k) + "/" + wqtest::hex_of(key_desc(k).file_id, 1);
}
inline std::string key_data_path(const std::string &root, uint32_t k) {
    return key_level2(root, k) + "/" + wqtest::hex_of(key_desc(k).file_id, 32) + ".dat";
}

// Opens k for writing and stores its bytes: 0 written, -1 refused. The handle
// is released either way.
inline int store_key(uint32_t k) {
    const WQCacheDesc d = key_desc(k);
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready) {
        if (h) wqcache_release(h, 0);
        return -1;
    }
    std::vector<unsigned char> bytes(key_size(k));
    fill_key_bytes(k, bytes.data(), (uint32_t)bytes.size());
    cache_head head;
    memset(&head, 0, sizeof(head));
    const int32_t r = wqcache_write_raw_data(h, bytes.data(), (uint32_t)bytes.size(), &head);
    wqcache_release(h, 0);
    return r == 0 ? 0 : -1;
}

} // namespace wqtest_rel

#endif
