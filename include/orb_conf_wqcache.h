/*
 * orb_conf_wqcache: a persistent, content-addressed object cache shared by all
 * processes of one user on one machine.
 *
 * Typical use:
 *   wqcache_init();
 *   WQCacheDesc desc;
 *   wqcache_generate_desc(key, key_len, desc.file_id);
 *   void *h = NULL;
 *   switch (wqcache_open(&desc, 1, &h)) {
 *   case Cache_W_Ready:   wqcache_write_raw_data(h, bytes, n, &head); wqcache_release(h, 0); break;
 *   case Cache_R_Ready:   wqcache_read(h, &head, &data); ...; wqcache_release(h, 0); break;
 *   case Cache_W_Pending: poll wqcache_query_status(h, &head) until 1, or release; break;
 *   default: break;       no handle
 *   }
 *   wqcache_cleanup();
 */
#ifndef ORB_CONF_WQCACHE_H
#define ORB_CONF_WQCACHE_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(ORB_CONF_WQCACHE_BUILD)
#    define WQCACHE_API __declspec(dllexport)
#  else
#    define WQCACHE_API __declspec(dllimport)
#  endif
#else
#  define WQCACHE_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Names one cached object: the SHA-256 digest of key data the caller chooses. */
typedef struct WQCacheDesc {
    unsigned char file_id[32];
} WQCacheDesc;

/* Head of a cached object. compress_flag is the caller's own byte; the library
 * stores compress_data_size bytes and never looks inside them. */
typedef struct cache_head {
    uint32_t raw_data_size;
    uint8_t compress_flag;
    uint32_t compress_data_size;
    uint32_t reserved;
    int64_t access_time; /* seconds since 1970-01-01 UTC */
} cache_head;

/* Results of wqcache_open, and entry status values. */
enum {
    Cache_Not_Open = 0,
    Cache_R_Ready = 1,
    Cache_W_Ready = 2,
    Cache_W_Pending = 3,
    Cache_W_Full = 4
};

WQCACHE_API int32_t wqcache_generate_desc(const void *data, uint32_t length, unsigned char *digest);
WQCACHE_API const WQCacheDesc *wqcache_get_desc(void *handle);
WQCACHE_API int32_t wqcache_open(const WQCacheDesc *desc, unsigned char for_write, void **handle);
WQCACHE_API int32_t wqcache_query_status(void *handle, cache_head *head);
WQCACHE_API int32_t wqcache_read(void *handle, cache_head *head, unsigned char **data);
WQCACHE_API int32_t wqcache_read_raw_data(void *handle, unsigned char *buffer, uint32_t *size);
WQCACHE_API int32_t wqcache_write(void *handle, cache_head *head, const unsigned char *data);
WQCACHE_API int32_t wqcache_write_raw_data(void *handle, const unsigned char *data, uint32_t size,
                                           cache_head *head);
WQCACHE_API int32_t wqcache_reference(void *handle);
WQCACHE_API int32_t wqcache_release(void *handle, uint32_t unused);
WQCACHE_API int32_t wqcache_init(void);
WQCACHE_API int32_t wqcache_cleanup(void);
WQCACHE_API int32_t wqcache_delete_dir(void);

#ifdef __cplusplus
}
#endif

#endif
