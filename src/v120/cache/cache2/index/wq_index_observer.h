// A read-only look inside an index for the tool and the tests: its shared and
// local state, its entries and the shared pending list. Nothing here changes the
// index (the tests' own arrange helpers, tests/support/index_arrange.h, do).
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

#endif
