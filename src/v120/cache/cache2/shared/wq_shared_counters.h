// Hit, miss, write and eviction counts of all processes of a root, kept in its
// shared state; they outlive the processes (a process alone keeps them). Relaxed atomic
// increments: a count is a figure for people, ordered with nothing else, so no
// lock is needed to change or read one.
#ifndef WQ_SHARED_COUNTERS_H
#define WQ_SHARED_COUNTERS_H

#include <stdint.h>
#include "v120/cache/cache2/shared/wq_shared_layout.h"

// Adds n to counter c of this process's segment; nothing while it is not attached.
void wq_shared_count(wq_shared_counter c, uint64_t n = 1);
// Counts one open of a known object that took the locked way, by its reason.
// Lock-free.
void wq_shared_count_hit_miss(wq_hit_miss why);
// Copies the counts by reason into out; false (out zeroed) while none is attached.
bool wq_shared_read_hit_misses(uint64_t out[wq_hit_miss_kinds]);
// Sets every count to zero. REQUIRES: the index mutex held.
void wq_shared_reset_counters();
// Copies the counters into out; false (out zeroed) while no segment is attached.
bool wq_shared_read_counters(uint64_t out[wq_counter_kinds]);

#endif
