// A read-only look at the module's shared state for programs that look at a
// cache (the tool): the index mutex, the shared segment attached without an index
// of their own, and the pending slots. No module global is named outside wqcache/.
#ifndef WQ_MODULE_OBSERVER_H
#define WQ_MODULE_OBSERVER_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "support/util/wq_mutex.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"

WQ_Mutex &wq_observe_index_mutex();

// Attaches to the shared segment without loading an index (a load may empty a
// cache of another version). 0, or -1 when it cannot.
// REQUIRES: the index mutex not held (the attach takes it).
int wq_observe_attach();
// This process only looks at the cache (before its setup, or wqcache_init): it
// makes neither the root nor the state file, and reads a root without a state
// file, or one it may not write, from a state of its own.
void wq_observe_look_only();
void wq_observe_detach();
// The segment's slots are mapped (else nothing is known about writers).
bool wq_observe_mapped();

// REQUIRES (the rest): the index mutex held.
bool wq_observe_is_pending(const unsigned char *file_id);
// Slots whose owner is alive.
uint32_t wq_observe_writing_now();
// The shared index state; all zero when unmapped or no process loaded the index.
index_info wq_observe_shared_info();
// A holder of the index mutex died in the middle of an index operation.
bool wq_observe_interrupted();
// The hit, miss, write and eviction counts of all processes of the root, in the
// order of wq_shared_counter; false (all zero) when unmapped. Needs no mutex.
bool wq_observe_counters(uint64_t out[wq_counter_kinds]);
// Why opens of known objects took the locked way, by wq_hit_miss; as above.
bool wq_observe_hit_misses(uint64_t out[wq_hit_miss_kinds]);
// Sets every count to zero. REQUIRES: the index mutex held.
void wq_observe_reset_counters();
// The name of a reason for the tool ("stale", "retired", ...).
const char *wq_observe_hit_miss_name(uint32_t why);

// Whether the module's index is open (wqcache_init succeeded).
bool wq_observe_index_open();
// Whether another process lists the object as being written now.
// Takes the index mutex; false when the module is not open.
bool wq_observe_listed_as_writing(const WQCacheDesc *desc);

#endif
