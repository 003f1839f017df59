#include "v120/cache/cache2/shared/wq_shared_data.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/wq_shared_index_state.h"

void *s_basic_cache_shared_data = nullptr;
WQ_Shared_Segment *s_cache_shared_handle = nullptr;
wq_shared_room *s_shared_room = nullptr;
WQSharedAttachment s_shared_attachment;

namespace {

// The state's name: on POSIX the file in the root; on Windows the named mapping
// the platform keeps there (the mutex's bind_state makes it).
#if defined(_WIN32)
const char k_state_name[] = "wqcache_pending_shared_data";
#else
const char *const k_state_name = wq_shared_state_file_name;
#endif

// Clears a state made now (or found with no process attached) and gives it
// this layout's header, last.
void make_fresh(void *slots, wq_shared_room *room) {
    trace_return_check(wq::memset_s(slots, cache_shared_size, 0, cache_shared_size),
                       "memset_s(s_basic_cache_shared_data, cache_shared_size, 0, cache_shared_size)");
    trace_return_check(wq::memset_s(room, sizeof(*room), 0, sizeof(*room)),
                       "memset_s(room, sizeof(*room), 0, sizeof(*room))");
    room->header.count = 0;
    room->header.capacity = cache_shared_slots;
    room->layout = wq_shared_layout_expected();
}

// Set when the state was made fresh during this process's setup (the first
// process alone in the root), so that setup says "create" rather than "open".
bool s_made_now = false;

void on_made(void *slots, void *room, void *) {
    make_fresh(slots, static_cast<wq_shared_room *>(room));
    s_made_now = true;
}

// A copy of the state this process held, about to be published in place of a
// file whose name was removed or taken. The other processes' marks stay in the
// old file until they come over: their places count as alive by process id.
// The index file is taken as the truth at the next index operation (the root
// may have been made anew), under a generation that makes every process reload.
void on_copied(void *, void *room_v, void *) {
    wq_shared_room *room = static_cast<wq_shared_room *>(room_v);
    if (*wq_shared_layout_mismatch(room)) return;  // refused at the check below
    for (uint32_t k = 0; k < wq_shared_owner_places; ++k) {
        if (room->header.owners[k].serial != 0) room->header.owners[k].inherited = 1;
    }
    WQSharedIndexState(room->info, &room->index_dirty).leave_marked();
}

// This process goes over to another state. Its place and its listed writers
// come with it, so that no object gets a second writer; the new state's index
// generation passes every generation this process knew, and the next holder
// takes the index file as the truth.
// REQUIRES: the mutexes of both states held by this thread.
bool on_moved(const void *old_slots_v, const void *old_room_v, void *slots_v, void *room_v, bool lineage, void *) {
    const wq_shared_room *old_room = static_cast<const wq_shared_room *>(old_room_v);
    wq_shared_room *room = static_cast<wq_shared_room *>(room_v);
    const WQCacheDesc *old_slots = static_cast<const WQCacheDesc *>(old_slots_v);
    WQCacheDesc *slots = static_cast<WQCacheDesc *>(slots_v);
    if (*wq_shared_layout_mismatch(room)) {
        trace_line(0, "wqcache: shared data moved to a state of another layout: refused");
        return false;
    }
    const WQSharedAttachment was = s_shared_attachment;
    wq_owner_record *mine = was.place < wq_shared_owner_places ? &room->header.owners[was.place] : nullptr;
    wq_shared_mark mark;
    if (lineage && mine && mine->serial == was.serial &&
        wq_shared_take_mark(s_cache_shared_handle, was.place, nullptr, &mark)) {
        // The copy carries this process's place: its mark is taken in the new file.
        mine->mark = mark;
        mine->inherited = 0;
        trace_line(1, "wqcache: shared data moved to the state copied from the one held");
        return true;
    }
    WQSharedAttachment self;
    if (!wq_owners_claim(&room->header, s_cache_shared_handle, &self)) {
        trace_line(0, "wqcache: shared data moved to a state with no owner place left; not held");
        s_shared_attachment = WQSharedAttachment();
        return false;
    }
    s_shared_attachment = self;
    // This process's writers, listed again unless the new state lists them.
    const uint32_t n = old_room->header.count < cache_shared_slots ? old_room->header.count : cache_shared_slots;
    for (uint32_t i = 0; i < n; ++i) {
        if (!was.owns(old_room->header.slot_owner[i])) continue;
        bool listed = false;
        const uint32_t m = room->header.count < cache_shared_slots ? room->header.count : cache_shared_slots;
        for (uint32_t j = 0; j < m && !listed; ++j)
            listed = memcmp(slots[j].file_id, old_slots[i].file_id, sizeof(old_slots[i].file_id)) == 0;
        if (listed || m >= cache_shared_slots) continue;
        slots[m] = old_slots[i];
        room->header.slot_owner[m] = self.as_owner();
        room->header.count = m + 1;
    }
    WQSharedIndexState state(room->info, &room->index_dirty);
    state.pass_generation(old_room->info.local_version_num);
    state.leave_marked();
    trace_line(1, "wqcache: shared data moved to a state made apart from the one held");
    return true;
}

// The descriptors this process listed and has not taken off (the index mutex
// orders every use).
std::vector<WQCacheDesc> s_own_listed;
uint64_t s_claims_lost = 0;
WQ_Claims *s_claims = nullptr;

// This process attached again after its state was found cut or overwritten:
// its place and its listed writers were in the state it lost. It takes a new
// place; the index file is taken as the truth at the next index operation.
// Its writers in flight are not listed in the new state (docs/index_mutex.md).
// REQUIRES: the index mutex held.
bool on_rejoined(void *, void *room_v, void *) {
    wq_shared_room *room = static_cast<wq_shared_room *>(room_v);
    if (!s_cache_shared_handle) return true;  // not set up yet: setup claims the place
    // Already an owner of this state (a move whose part was taken, then a retry).
    if (s_shared_attachment.place < wq_shared_owner_places &&
        room->header.owners[s_shared_attachment.place].serial == s_shared_attachment.serial &&
        room->header.owners[s_shared_attachment.place].mark.pid == wq_current_pid() &&
        !room->header.owners[s_shared_attachment.place].inherited)
        return true;
    if (*wq_shared_layout_mismatch(room)) {
        trace_line(0, "wqcache: shared data rejoined a state of another layout: refused, not held");
        s_shared_attachment = WQSharedAttachment();
        return false;
    }
    WQSharedAttachment self;
    if (!wq_owners_claim(&room->header, s_cache_shared_handle, &self)) {
        trace_line(0, "wqcache: shared data rejoined a state with no owner place left: "
                          << (unsigned)wq_shared_owner_places << " processes are attached; not held");
        s_shared_attachment = WQSharedAttachment();
        return false;
    }
    s_shared_attachment = self;
    WQSharedIndexState(room->info, &room->index_dirty).leave_marked();
    // Its writers in flight, listed again so that no other process takes them.
    // One that another process listed meanwhile (it made the state anew and
    // claimed it before this process came back) has two writers now: said.
    const std::vector<WQCacheDesc> mine = s_own_listed;
    s_own_listed.clear();
    WQSharedPendingList list(&room->header, &s_basic_cache_shared_data);
    for (const WQCacheDesc &d : mine) {
        if (list.find(&d)) {
            ++s_claims_lost;
            trace_line(0, "wqcache: a write in progress found its object claimed by another process in the "
                          "shared data made anew");
            continue;
        }
        if (list.is_full()) break;
        list.add(&d);
    }
    trace_line(1, "wqcache: shared data rejoined after the state held was found damaged");
    return true;
}

// Fork generation of the process that attached (wq_fork_generation).
unsigned s_attached_generation = 0;

void forget_pointers() {
    s_own_listed.clear();
    // In a child of a fork this closes its copy only: the parent's claims stay.
    wq_claims_close(s_claims);
    s_claims = nullptr;
    s_basic_cache_shared_data = nullptr;
    s_cache_shared_handle = nullptr;
    s_shared_room = nullptr;
    s_shared_attachment = WQSharedAttachment();
}

// An attachment that a child of a fork inherited is its parent's: the child lets
// go of its copy (mapping and descriptors) without a flock call and without
// freeing the owner place. Its descriptors share the parent's open files, so the
// parent's flocks and owner mark stay.
bool drop_inherited(WQ_Mutex &index_mutex) {
    if (!s_cache_shared_handle || s_attached_generation == wq_fork_generation()) return false;
    trace_line(2, "wqcache: shared data inherited from the parent process left to it");
    (void)index_mutex.reset_after_fork();
    forget_pointers();
    return true;
}

int attach_locked(WQ_Mutex &index_mutex);

} // namespace

void wq_shared_note_listed(const WQCacheDesc *desc) {
    if (!desc) return;
    try {
        s_own_listed.push_back(*desc);
    } catch (...) {
        // Without the note this write is not listed again after a damaged state.
    }
}

void wq_shared_note_unlisted(const unsigned char *file_id) {
    if (!file_id) return;
    for (size_t i = 0; i < s_own_listed.size(); ++i) {
        if (memcmp(s_own_listed[i].file_id, file_id, sizeof(s_own_listed[i].file_id)) == 0) {
            s_own_listed[i] = s_own_listed.back();
            s_own_listed.pop_back();
            return;
        }
    }
}

uint64_t wq_shared_claims_lost() { return s_claims_lost; }

WQ_Claims *wq_shared_claims() { return s_claims; }

bool wq_shared_own_listed(const unsigned char *file_id) {
    if (!file_id) return false;
    for (const WQCacheDesc &d : s_own_listed)
        if (memcmp(d.file_id, file_id, sizeof(d.file_id)) == 0) return true;
    return false;
}

bool wq_shared_set_default_state(WQ_Mutex &index_mutex) {
    index_mutex.set_default_state(k_state_name, cache_shared_size, sizeof(wq_shared_room),
                                  WQ_Mutex_State_Hooks{on_made, on_copied, on_moved, on_rejoined, nullptr});
    return true;
}

int initialize_shared_data(WQ_Mutex &index_mutex, const char16_t *root) {
    trace_line(2, "wqcache: be ready to initialize shared data");
    (void)drop_inherited(index_mutex);
    if (s_cache_shared_handle) {
        // Already attached (a setup whose index could not be made, then another
        // setup): keep the attachment instead of holding the state twice.
        trace_line(2, "wqcache: open shared data...");
        trace_line(2, "wqcache: initialize shared data success");
        return 0;
    }
    if (!root) root = wqcfg_get_cache_dir_unicode();
    s_made_now = false;
    // The previous version kept the mutex and the segment of this root in
    // /dev/shm: gone once none of its processes is attached (the index file
    // holds everything they described), refused while one is, for the two
    // would order their index work by different mutexes.
    for (const char *old_name : {"wqcacheindexmutex", "wqcache_pending_shared_data"}) {
        const int r = wq_shared_retire(old_name, root);
        if (r != 0) {
            trace_line(0, "wqcache: shared data of the previous version ("
                              << old_name << ") is "
                              << (r == 1 ? "in use by a process of that version" : "unreadable")
                              << "; the two versions must not run on one cache root together");
            return -1;
        }
    }
    WQ_Mutex_State_Hooks hooks{on_made, on_copied, on_moved, on_rejoined, nullptr};
    if (index_mutex.bind_state(root, k_state_name, cache_shared_size, sizeof(wq_shared_room), hooks) !=
        0) {
        trace_line(0, "wqcache: shared data cannot be made or opened (the mutex has said why)");
        index_mutex.unbind_state();
        return -1;
    }
    s_claims = wq_claims_open(root);
    if (!s_claims) {
        trace_line(0, "wqcache: the claims of objects being written cannot be kept (the line above says why)");
        index_mutex.unbind_state();
        return -1;
    }
    const int r = attach_locked(index_mutex);
    if (r != 0) {
        wq_claims_close(s_claims);
        s_claims = nullptr;
        index_mutex.unbind_state();
    }
    return r;
}

namespace {

// REQUIRES: the state bound, the index mutex not held.
int attach_locked(WQ_Mutex &index_mutex) {
    WQ_Mutex_Hold lock(index_mutex);
    if (!lock.held()) return -1;  // the mutex has said why
    if (s_made_now) {
        trace_line(2, "wqcache: create shared data...");
    } else {
        trace_line(2, "wqcache: open shared data...");
    }
    void *slots = index_mutex.state_slots();
    wq_shared_room *r = static_cast<wq_shared_room *>(index_mutex.state_room());
    WQ_Shared_Segment *seg = index_mutex.state_segment();
    const char *differs = r ? wq_shared_layout_mismatch(r) : "room";
    if (!slots || *differs) {
        char magic[16];
        snprintf(magic, sizeof(magic), "0x%08x", r ? (unsigned)r->layout.magic : 0u);
        trace_line(0, "wqcache: shared data of another layout refused: its " << differs << " differs (magic "
                          << (const char *)magic << ", layout version "
                          << (unsigned)(r ? r->layout.layout_version : 0) << ", room "
                          << (unsigned)(r ? r->layout.room_size : 0) << " bytes)");
        return -1;
    }
    WQSharedAttachment self;
    if (!wq_owners_claim(&r->header, seg, &self)) {
        trace_line(0, "wqcache: shared data has no owner place left: " << (unsigned)wq_shared_owner_places
                          << " processes are attached");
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

} // namespace

void uninitialize_shared_data(WQ_Mutex &index_mutex) {
    trace_line(2, "wqcache: be ready to uninitialize shared data");
    if (drop_inherited(index_mutex)) return;
    if (s_cache_shared_handle) {
        WQ_Mutex_Hold lock(index_mutex);
        if (lock.held()) {
            trace_line(2, "wqcache: uninitialize shared data");
            if (s_shared_room) wq_owners_release(&s_shared_room->header, &s_shared_attachment);
        }
        // Without the mutex the owner place is freed by the system's drop of its
        // mark when the file is closed.
    }
    forget_pointers();
    // The file stays in the root for the next process; closing drops this
    // process's flocks and marks.
    index_mutex.unbind_state();
    trace_line(2, "wqcache: uninitialize shared data success");
}
