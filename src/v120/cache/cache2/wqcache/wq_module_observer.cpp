/*
 * Lets a program attach to the shared segment and query the module's state without an index of its
 * own. Functions that read the room or the slots directly test wq_observe_mapped first and answer
 * false or zero without a mapping. They rely on the caller holding the index mutex, whereas
 * wq_observe_listed_as_writing takes it itself and asks the open index.
 */
#include "v120/cache/cache2/wqcache/wq_module_observer.h"

#include <string.h>
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_index_observer.h"
#include "v120/cache/cache2/wqcache/wq_module.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

WQ_Mutex &wq_observe_index_mutex() { return g_index_mutex; }

int wq_observe_attach() { return initialize_shared_data(g_index_mutex); }

void wq_observe_look_only() { wq_shared_look_only(true); }

void wq_observe_detach() { uninitialize_shared_data(g_index_mutex); }

bool wq_observe_mapped() { return s_basic_cache_shared_data != nullptr && s_shared_room != nullptr; }

bool wq_observe_is_pending(const unsigned char *file_id)
{
    if (!wq_observe_mapped()) return false;
    WQCacheDesc desc;
    memcpy(desc.file_id, file_id, sizeof(desc.file_id));
    WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
    // Claims are asked too by default, so an object without a live slot still counts as pending
    // while another process claims it.
    return list.find(&desc);
}

uint32_t wq_observe_writing_now()
{
    if (!wq_observe_mapped()) return 0;
    WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
    return list.live_count();
}

index_info wq_observe_shared_info()
{
    index_info info;
    memset(&info, 0, sizeof(info));
    if (wq_observe_mapped()) info = s_shared_room->info;
    return info;
}

// With the mutex held no operation can be under way, so a mark still set was left by a holder that
// ended midway.
bool wq_observe_interrupted() { return wq_observe_mapped() && s_shared_room->index_dirty != 0; }

bool wq_observe_counters(uint64_t out[wq_counter_kinds]) { return wq_shared_read_counters(out); }

bool wq_observe_hit_misses(uint64_t out[wq_hit_miss_kinds]) { return wq_shared_read_hit_misses(out); }

void wq_observe_reset_counters() { wq_shared_reset_counters(); }

const char *wq_observe_hit_miss_name(uint32_t why) {
    // Indexed by the reason's value, so the order must follow wq_hit_miss; a kind added without a
    // name here would yield null.
    static const char *const names[wq_hit_miss_kinds] = {
        "stale_table",  "state_retired", "index_mark", "stamp_overdue",        "generation",     "appended",
        "not_recorded", "references",    "data_file_unreadable", "moved_while_opening", "no_stamp_place"};
    return why < wq_hit_miss_kinds ? names[why] : "";
}

bool wq_observe_index_open() { return g_index != nullptr; }

bool wq_observe_listed_as_writing(const WQCacheDesc *desc)
{
    WQ_Mutex_Hold lock(g_index_mutex);
    // Unknown without the mutex: never let the caller conclude that a data file
    // is unreadable from a list it could not look at.
    if (!lock.held()) return true;
    if (g_index == nullptr) return false;
    return WQIndexObserver::listed(*g_index, desc);
}

