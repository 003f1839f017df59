// For tests only, never shipped: states that another process or a failure would
// leave, set up by hand, and the index's steps run one at a time. Each step runs
// as it runs inside an index operation: the caller holds the index mutex.
#ifndef WQ_TEST_INDEX_ARRANGE_H
#define WQ_TEST_INDEX_ARRANGE_H

#include <stddef.h>
#include <stdint.h>
#include "v120/cache/cache2/index/wq_cache_index.h"

class WQIndexArrange {
public:
    static void set_local_info(WQCacheIndex &index, const index_info &info);
    // Lists the object as being written by this process (as another index would).
    static void list(WQCacheIndex &index, const WQCacheDesc *desc);

    // One step of an index operation; like the operation's end, each lets go of
    // the kept index file where open files cannot be replaced.
    static int load_map(WQCacheIndex &index);
    static int refresh_map(WQCacheIndex &index);
    static int record_access(WQCacheIndex &index, WQCacheEntry *entry);
    static int evict(WQCacheIndex &index);
    // Refreshes and runs deletion slices until none is due (at most `slices`);
    // false when some were still due.
    static bool finish_deletions(WQCacheIndex &index, int slices = 1000);
};

class WQEntryArrange {
public:
    static void set_head(WQCacheEntry &e, const cache_head &head);
    static void set_access_time(WQCacheEntry &e, int64_t t);
    static void set_status(WQCacheEntry &e, int32_t status);
    static void set_ref_cnt(WQCacheEntry &e, uint8_t ref_cnt);
    static void set_opened(WQCacheEntry &e, uint8_t opened);
    static void set_offset(WQCacheEntry &e, int32_t offset) { e.set_offset(offset); }
    static void set_desc(WQCacheEntry &e, const WQCacheDesc &desc);
    static void set_cache_root(WQCacheEntry &e, const char16_t *root);
};

#endif
