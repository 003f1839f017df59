/*
 * Adds to, reads and zeroes the counts in the shared room with relaxed atomics. Each function
 * copies s_shared_room once, so its null check and its accesses use the same pointer.
 */
#include "v120/cache/cache2/shared/wq_shared_counters.h"

#include "v120/cache/cache2/shared/wq_shared_data.h"

// The fields are 8-aligned in the layout, so these are single lock-free
// operations on every target, also in a 32-bit process.
void wq_shared_count(wq_shared_counter c, uint64_t n) {
    wq_shared_room *room = s_shared_room;
    if (!room || c >= wq_counter_kinds) return;
    __atomic_fetch_add(&room->counters.value[c], n, __ATOMIC_RELAXED);
}

bool wq_shared_read_counters(uint64_t out[wq_counter_kinds]) {
    wq_shared_room *room = s_shared_room;
    // Each count is loaded on its own, so the copy may mix moments while other processes add.
    for (uint32_t c = 0; c < wq_counter_kinds; ++c)
        out[c] = room ? __atomic_load_n(&room->counters.value[c], __ATOMIC_RELAXED) : 0;
    return room != nullptr;
}

void wq_shared_count_hit_miss(wq_hit_miss why) {
    wq_shared_room *room = s_shared_room;
    // The kinds run from 0 to 10, so 11 is refused although value has 16 places.
    if (!room || why >= wq_hit_miss_kinds) return;
    __atomic_fetch_add(&room->hit_misses.value[why], 1, __ATOMIC_RELAXED);
}

bool wq_shared_read_hit_misses(uint64_t out[wq_hit_miss_kinds]) {
    wq_shared_room *room = s_shared_room;
    for (uint32_t c = 0; c < wq_hit_miss_kinds; ++c)
        out[c] = room ? __atomic_load_n(&room->hit_misses.value[c], __ATOMIC_RELAXED) : 0;
    return room != nullptr;
}

// An add takes no mutex, so one landing after its count's store survives the reset.
void wq_shared_reset_counters() {
    wq_shared_room *room = s_shared_room;
    if (!room) return;
    for (uint32_t c = 0; c < wq_counter_kinds; ++c) __atomic_store_n(&room->counters.value[c], 0, __ATOMIC_RELAXED);
    for (uint32_t c = 0; c < wq_hit_miss_kinds; ++c)
        __atomic_store_n(&room->hit_misses.value[c], 0, __ATOMIC_RELAXED);
}
