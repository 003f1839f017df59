#include "v120/cache/cache2/wqcache/wq_shared_data.h"

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

void *s_basic_cache_shared_data = nullptr;
WQ_Shared_Segment *s_cache_shared_handle = nullptr;
wq_shared_room *s_shared_room = nullptr;

namespace {

const char shared_segment_name[] = "wqcache_pending_shared_data";

// Stands in for the shared room when the segment cannot be mapped, so that the
// index keeps an index_info block and goes on alone; its list counts as full
// because there are no slots.
wq_shared_room s_own_room;

// Clears a room and gives it an empty list of full capacity.
void clear_room(wq_shared_room *room) {
    trace_return_check(wq::memset_s(room, sizeof(*room), 0, sizeof(*room)),
                       "memset_s(room, sizeof(*room), 0, sizeof(*room))");
    room->header.count = 0;
    room->header.capacity = cache_shared_slots;
}

} // namespace

void bind_shared_data(bool created, void *slots, void *room) {
    if (slots && room) {
        s_basic_cache_shared_data = slots;
        s_shared_room = static_cast<wq_shared_room *>(room);
        if (created) {
            trace_return_check(wq::memset_s(s_basic_cache_shared_data, cache_shared_size, 0, cache_shared_size),
                               "memset_s(s_basic_cache_shared_data, cache_shared_size, 0, cache_shared_size)");
            clear_room(s_shared_room);
        }
    } else {
        s_basic_cache_shared_data = nullptr;
        s_shared_room = &s_own_room;
        clear_room(s_shared_room);
    }
}

int initialize_shared_data() {
    trace_line(2, "wqcache: be ready to initialize shared data");
    WQ_Mutex_Hold lock(g_index_mutex);
    if (!lock.held()) {
        return -1;
    }

    if (s_cache_shared_handle) {
        // Already attached (a setup whose index could not be made, then another
        // setup): keep the attachment instead of holding the segment twice.
        trace_line(2, "wqcache: open shared data...");
        trace_line(2, "wqcache: initialize shared data success");
        return 0;
    }

    bool created = false;
    void *slots = nullptr;
    void *room = nullptr;
    s_cache_shared_handle =
        wq_shared_attach(shared_segment_name, cache_shared_size, sizeof(wq_shared_room), &created, &slots, &room);
    // Only an attachment to a segment that was there already is an "open".
    if (s_cache_shared_handle && !created) {
        trace_line(2, "wqcache: open shared data...");
    } else {
        trace_line(2, "wqcache: create shared data...");
    }
    if (!s_cache_shared_handle) {
        s_basic_cache_shared_data = nullptr;
        s_shared_room = nullptr;
        return -1;
    }

    bind_shared_data(created, slots, room);

    trace_line(2, "wqcache: initialize shared data success");
    return 0;
}

void uninitialize_shared_data() {
    trace_line(2, "wqcache: be ready to uninitialize shared data");
    WQ_Mutex_Hold lock(g_index_mutex);
    if (!lock.held()) {
        // A teardown without the mutex could remove the segment under a setup:
        // the attachment stays, and the next setup keeps it.
        return;
    }
    trace_line(2, "wqcache: uninitialize shared data");

    wq_shared_detach(s_cache_shared_handle);
    s_basic_cache_shared_data = nullptr;
    s_cache_shared_handle = nullptr;
    s_shared_room = nullptr;

    trace_line(2, "wqcache: uninitialize shared data success");
}
