// Objects of the reliability suite: key number k names one object whose
// descriptor, size, head flag and every byte are a pure function of k, so that any
// process can check what it reads without remembering what was written.
#ifndef WQ_TEST_REL_KEYS_H
#define WQ_TEST_REL_KEYS_H

#include <stdint.h>
#include <string.h>
#include <string>
#include "orb_conf_wqcache.h"

namespace wqtest_rel {

inline uint64_t mix64(uint64_t x) {
    x += 0x9E3779B97F4A7C15ull;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
    return x ^ (x >> 31);
}

inline WQCacheDesc key_desc(uint32_t k) {
    char text[32];
    const int n = snprintf(text, sizeof(text), "rel-key-%u", (unsigned)k);
    WQCacheDesc d;
    memset(&d, 0, sizeof(d));
    wqcache_generate_desc(text, (uint32_t)n, d.file_id);
    return d;
}

// Mostly small objects; every 16th key is large (64 KiB to 320 KiB), so that a
// few writes cross the eviction limit at once.
inline uint32_t key_size(uint32_t k) {
    const uint64_t h = mix64(k * 2 + 1);
    if (k % 16 == 5) return 65536 + (uint32_t)(h % 262144);
    return 1 + (uint32_t)(h % 6000);
}

// Even keys are stored with wqcache_write and a flag of their own, odd keys with
// wqcache_write_raw_data, which stores flag 0.
inline bool key_uses_head(uint32_t k) { return k % 2 == 0; }
inline uint8_t key_flag(uint32_t k) { return key_uses_head(k) ? (uint8_t)(1 + (k * 7) % 250) : 0; }

// Byte i of object k.
inline unsigned char key_byte(uint32_t k, uint32_t i) {
    const uint64_t w = mix64(((uint64_t)k << 32) ^ (i / 8));
    return (unsigned char)(w >> ((i % 8) * 8));
}

inline void fill_key_bytes(uint32_t k, unsigned char *out, uint32_t size) {
    for (uint32_t base = 0; base < size; base += 8) {
        const uint64_t w = mix64(((uint64_t)k << 32) ^ (base / 8));
        for (uint32_t j = 0; j < 8 && base + j < size; ++j) out[base + j] = (unsigned char)(w >> (j * 8));
    }
}

// Bytes of `data` (n of them) that differ from object k's; n beyond its size
// counts every extra byte as wrong.
inline uint64_t wrong_bytes(uint32_t k, const unsigned char *data, uint32_t n) {
    const uint32_t size = key_size(k);
    uint64_t wrong = n > size ? n - size : 0;
    const uint32_t m = n < size ? n : size;
    for (uint32_t base = 0; base < m; base += 8) {
        const uint64_t w = mix64(((uint64_t)k << 32) ^ (base / 8));
        for (uint32_t j = 0; j < 8 && base + j < m; ++j)
            if (data[base + j] != (unsigned char)(w >> (j * 8))) ++wrong;
    }
    return wrong;
}

// The key whose descriptor is d, among keys 0..nkeys-1; -1 when none.
inline int64_t key_of_desc(const WQCacheDesc &d, uint32_t nkeys) {
    for (uint32_t k = 0; k < nkeys; ++k) {
        WQCacheDesc e = key_desc(k);
        if (memcmp(e.file_id, d.file_id, 32) == 0) return k;
    }
    return -1;
}

} // namespace wqtest_rel

#endif
