// A read-only look inside an index for the tool and the tests: its shared and
// local state, its entries and the shared pending list. Nothing here changes the
// index; WQIndexArrange (below) is for tests that must set up a state another
// process or a failure would leave, and for nothing else.
#ifndef WQ_INDEX_OBSERVER_H
#define WQ_INDEX_OBSERVER_H

#include <stddef.h>
#include <stdint.h>
#include "v120/cache/cache2/index/wq_cache_index.h"

struct WQIndexStateView {
    index_info shared;              // the block every process sees
    index_info local;               // what this process's table reflects
    uint32_t dirty;                 // the mark of an index operation under way
    size_t recorded;                // entries of the entry map
    size_t pending;                 // entries of the pending map
    size_t detached;                // swept out of the entry map while held
};

class WQIndexObserver {
public:
    static WQIndexStateView state(WQCacheIndex &index);
    // The entry of the entry map (or pending map) for `file_id`, or null.
    static WQCacheEntry *recorded(WQCacheIndex &index, const unsigned char *file_id);
    static WQCacheEntry *pending(WQCacheIndex &index, const unsigned char *file_id);
    // Whether the shared pending list names the object. REQUIRES: the index mutex held.
    static bool listed(WQCacheIndex &index, const WQCacheDesc *desc);
    static WQEntryState entry(WQCacheEntry *entry) { return entry->state(); }
};

class WQIndexArrange {
public:
    static void set_local_info(WQCacheIndex &index, const index_info &info);
    // Lists the object as being written by this process (as another index would).
    // REQUIRES: the index mutex held.
    static void list(WQCacheIndex &index, const WQCacheDesc *desc);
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
