// The cache root setting: WQCACHE_DIR (UTF-8, refused when it is not valid UTF-8), else $XDG_CACHE_HOME/orb_conf/wqcache,
// else $HOME/.cache/orb_conf/wqcache. The directory is created (0700) when missing
// and named in its canonical form (realpath), so that two spellings meet. The root
// and the levels the cache makes in it must belong to the calling user; a root
// that others may write is tightened to 0700 (with a level-0 line).
// On Windows the default is %LOCALAPPDATA%\orb_conf\wqcache.
#ifndef WQ_CONFIG_H
#define WQ_CONFIG_H

#include <stddef.h>
#include <stdint.h>
#include <string>

#include "wq_export.h"

// NUL-terminated UTF-16 path of the cache root; never null (empty when no root can
// be named). Stays valid until the setting changes.
WQUTIL_API const char16_t *wqcfg_get_cache_dir_unicode();

// Why the latest wqcfg_get_cache_dir_unicode of this process answered empty: a
// sentence that names the root and the system's reason (it cannot be made or
// resolved, it is not valid UTF-8, it or a level of its tree belongs to another
// user), copied into buf (terminated, cut to size); empty after a success.
WQUTIL_API void wqcfg_cache_dir_problem(char *buf, size_t size);

// The cache root as configured (UTF-8), neither created nor made canonical; empty
// when none can be named. For a tool that must not create a root by looking at it.
WQUTIL_API std::string wqcfg_configured_cache_dir();

// Overrides the setting for this process (tests, tools); null returns to the
// environment.
WQUTIL_API void wqcfg_set_cache_dir(const char *utf8_path);

// The longest wait, in milliseconds, for the named index mutex before a lock gives
// up: WQCACHE_LOCK_TIMEOUT_MS (read once; a non-negative whole number), else 30000.
// 0 means no wait at all.
WQUTIL_API unsigned wqcfg_get_lock_timeout_ms();
// Overrides the setting for this process (tests); a negative value returns to the
// environment's.
WQUTIL_API void wqcfg_set_lock_timeout_ms(long ms);

// The cached bytes above which the eviction runs may be set lower than the
// cache's own limit (the smaller of half the volume's free space and 1 GiB):
// WQCACHE_MAX_BYTES, a whole number of bytes from 1, read at each call (the
// index reads it when it loads). 0 when it is not set or not such a number.
WQUTIL_API uint64_t wqcfg_get_max_bytes();
// Overrides the setting for this process (tests); 0 returns to the environment.
WQUTIL_API void wqcfg_set_max_bytes(uint64_t bytes);

#endif
