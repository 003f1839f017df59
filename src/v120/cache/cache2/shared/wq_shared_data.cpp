#include "v120/cache/cache2/shared/wq_shared_data.h"

#include <stdio.h>

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"

void *s_basic_cache_shared_data = nullptr;
WQ_Shared_Segment *s_cache_shared_handle = nullptr;
wq_shared_room *s_shared_room = nullptr;
WQSharedAttachment s_shared_attachment;

namespace {

const char shared_segment_name[] = "wqcache_pending_shared_data";

// Clears a segment just made and gives it this layout's header, last.
void make_fresh(void *slots, wq_shared_room *room) {
    trace_return_check(wq::memset_s(slots, cache_shared_size, 0, cache_shared_size),
                       "memset_s(s_basic_cache_shared_data, cache_shared_size, 0, cache_shared_size)");
    trace_return_check(wq::memset_s(room, sizeof(*room), 0, sizeof(*room)),
                       "memset_s(room, sizeof(*room), 0, sizeof(*room))");
    room->header.count = 0;
    room->header.capacity = cache_shared_slots;
    room->layout = wq_shared_layout_expected();
}

// Fork generation of the process that attached (wq_fork_generation).
unsigned s_attached_generation = 0;

// An attachment that a child of a fork inherited is its parent's: the child lets
// go of its copy (mapping and descriptor) without a flock call and without
// freeing the owner place. Its descriptor shares the parent's open file, so the
// parent's flock and owner mark stay: both last until the last descriptor of that
// open file is closed, and the parent keeps one.
bool drop_inherited() {
    if (!s_cache_shared_handle || s_attached_generation == wq_fork_generation()) return false;
    trace_line(2, "wqcache: shared data inherited from the parent process left to it");
    wq_shared_detach(s_cache_shared_handle, false);
    s_basic_cache_shared_data = nullptr;
    s_cache_shared_handle = nullptr;
    s_shared_room = nullptr;
    s_shared_attachment = WQSharedAttachment();
    return true;
}

// REQUIRES: the index mutex held.
void forget(WQ_Shared_Segment *seg) {
    wq_shared_detach(seg);
    s_basic_cache_shared_data = nullptr;
    s_cache_shared_handle = nullptr;
    s_shared_room = nullptr;
    s_shared_attachment = WQSharedAttachment();
}

} // namespace

int initialize_shared_data(WQ_Mutex &index_mutex) {
    trace_line(2, "wqcache: be ready to initialize shared data");
    (void)drop_inherited();
    WQ_Mutex_Hold lock(index_mutex);
    if (!lock.held()) return -1;  // the mutex has said why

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
    WQ_Shared_Segment *seg =
        wq_shared_attach(shared_segment_name, cache_shared_size, sizeof(wq_shared_room), &created, &slots, &room);
    if (!seg) {
        trace_line(0, "wqcache: shared data cannot be made or opened: " << wq_strerror(wq_errno()));
        return -1;
    }
    if (created) {
        trace_line(2, "wqcache: create shared data...");
    } else {
        trace_line(2, "wqcache: open shared data...");
    }

    wq_shared_room *r = static_cast<wq_shared_room *>(room);
    if (!slots || !r) {
        // Too short, or no address room left: never read what cannot be mapped whole.
        const char *why = created ? "made now" : "found too short";
        trace_line(0, "wqcache: shared data cannot be mapped whole (" << why << "): refused");
        forget(seg);
        return -1;
    }
    if (created) {
        make_fresh(slots, r);
    } else {
        const char *differs = wq_shared_layout_mismatch(r);
        if (*differs) {
            char magic[16];
            snprintf(magic, sizeof(magic), "0x%08x", (unsigned)r->layout.magic);
            trace_line(0, "wqcache: shared data of another layout refused: its " << differs << " differs (magic "
                              << (const char *)magic << ", layout version " << (unsigned)r->layout.layout_version
                              << ", room " << (unsigned)r->layout.room_size << " bytes)");
            forget(seg);
            return -1;
        }
    }
    WQSharedAttachment self;
    if (!wq_owners_claim(&r->header, seg, &self)) {
        trace_line(0, "wqcache: shared data has no owner place left: " << (unsigned)wq_shared_owner_places
                          << " processes are attached");
        forget(seg);
        return -1;
    }

    s_cache_shared_handle = seg;
    s_basic_cache_shared_data = slots;
    s_shared_room = r;
    s_shared_attachment = self;
    s_attached_generation = wq_fork_generation();
    trace_line(2, "wqcache: initialize shared data success");
    return 0;
}

void uninitialize_shared_data(WQ_Mutex &index_mutex) {
    trace_line(2, "wqcache: be ready to uninitialize shared data");
    if (drop_inherited()) return;
    WQ_Mutex_Hold lock(index_mutex);
    if (!lock.held()) {
        // Without the order of the mutex, never decide on removing the name; the
        // owner place is freed by the system's drop of its mark.
        wq_shared_detach(s_cache_shared_handle, false);
        s_basic_cache_shared_data = nullptr;
        s_cache_shared_handle = nullptr;
        s_shared_room = nullptr;
        s_shared_attachment = WQSharedAttachment();
        return;
    }
    trace_line(2, "wqcache: uninitialize shared data");

    if (s_shared_room) wq_owners_release(&s_shared_room->header, &s_shared_attachment);
    forget(s_cache_shared_handle);

    trace_line(2, "wqcache: uninitialize shared data success");
}
