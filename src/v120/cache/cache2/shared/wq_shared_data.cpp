#include "v120/cache/cache2/shared/wq_shared_data.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"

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

// The descriptors this process listed and has not taken off (the index mutex
// orders every use).
std::vector<WQCacheDesc> s_own_listed;
uint64_t s_claims_lost = 0;
WQ_Claims *s_claims = nullptr;

// Fork generation of the process that attached (wq_fork_generation).
unsigned s_attached_generation = 0;
// The state serial (WQ_Mutex::state_serial) this process took its place under.
uint64_t s_joined_serial = 0;
// The attachment is a private state (wq_shared_private); looks only (tools).
bool s_private = false;
bool s_look_only = false;

// A state that no process was attached to when this one arrived keeps what
// outlives processes: the counters, and the access stamps that wait for their
// records (the next index operation writes them, before any eviction orders
// records). The rest is made anew: nobody writes any object, nobody holds a
// place, and the index state comes from the index file: at a setup its load
// sets it; later (this process's table was of another state) the mark of an
// operation cut short makes the next holder rebuild it.
// REQUIRES: the index mutex held.
void make_anew_alone(void *slots, wq_shared_room *room, bool at_setup) {
    trace_return_check(wq::memset_s(slots, cache_shared_size, 0, cache_shared_size),
                       "memset_s(s_basic_cache_shared_data, cache_shared_size, 0, cache_shared_size)");
    memset(&room->header, 0, sizeof(room->header));
    room->header.capacity = cache_shared_slots;
    memset(&room->info, 0, sizeof(room->info));
    room->index_dirty = at_setup ? 0 : 1;
}

// A state made now has its regions zero: they get this layout, with nothing
// kept, and the rest as for a state found alone (its index state from the file,
// the eviction limit included). REQUIRES: the index mutex held.
void make_fresh(void *slots, wq_shared_room *room, bool at_setup) {
    trace_return_check(wq::memset_s(room, sizeof(*room), 0, sizeof(*room)),
                       "memset_s(room, sizeof(*room), 0, sizeof(*room))");
    room->layout = wq_shared_layout_expected();
    make_anew_alone(slots, room, at_setup);
}

// Sets up a state this process arrived at since it last took its place: one
// made now gets its layout (regions found overwritten under a sound header are
// retired, or made anew by a process alone); then this process takes a place in
// its owner table and lists again the writes it has in flight (its own note), unless another process listed one meanwhile.
// Its claims outlive the state (they are beside the root).
// REQUIRES: the index mutex held; the state bound.
int join(WQ_Mutex &index_mutex) {
    void *slots = index_mutex.state_slots();
    wq_shared_room *room = static_cast<wq_shared_room *>(index_mutex.state_room());
    if (!slots || !room) {
        trace_line(0, "wqcache: shared data cannot be mapped whole: refused");
        return -1;
    }
    const char *differs = wq_shared_layout_mismatch(room);
    if (*differs && room->layout.magic != 0 && !index_mutex.state_arrived_alone()) {
        // The file's header names this layout, so bytes from outside changed the
        // regions under the processes that use them: the state is retired and
        // made anew, and the caller arrives again.
        if (index_mutex.retire_state() == 0) {
            trace_line(0, "wqcache: shared data found overwritten (its " << differs
                              << " differs) while in use: retired, made anew");
            return 1;
        }
        char magic[16];
        snprintf(magic, sizeof(magic), "0x%08x", (unsigned)room->layout.magic);
        trace_line(0, "wqcache: shared data of another layout refused: its "
                          << differs << " differs (magic " << (const char *)magic << ", layout version "
                          << (unsigned)room->layout.layout_version << ", room " << (unsigned)room->layout.room_size
                          << " bytes)");
        return -1;
    }
    const bool first = s_joined_serial == 0;
    if (*differs) {
        if (room->layout.magic != 0) {
            trace_line(0, "wqcache: shared data of another layout (its " << differs
                              << " differs) and no process was attached: made anew");
        }
        make_fresh(slots, room, first);
    } else if (index_mutex.state_arrived_alone()) {
        make_anew_alone(slots, room, first);
    }
    WQSharedAttachment self;
    if (s_private) {
        // The one process of its own state: no mark to hold.
        room->header.owners[0].serial = room->header.last_serial = 1;
        self.segment = index_mutex.state_segment();
        self.place = 0;
        self.serial = 1;
    } else if (!wq_owners_claim(&room->header, index_mutex.state_segment(), &self)) {
        trace_line(0, "wqcache: shared data has no owner place left: " << (unsigned)wq_shared_owner_places
                          << " processes are attached");
        return -1;
    }
    s_shared_attachment = self;
    s_cache_shared_handle = index_mutex.state_segment();
    s_basic_cache_shared_data = slots;
    s_shared_room = room;
    s_joined_serial = index_mutex.state_serial();
    if (first) return 0;
    WQSharedPendingList list(&room->header, &s_basic_cache_shared_data);
    const std::vector<WQCacheDesc> mine = s_own_listed;
    s_own_listed.clear();
    for (const WQCacheDesc &d : mine) {
        if (list.find(&d)) {
            ++s_claims_lost;
            trace_line(0, "wqcache: a write in progress found its object claimed by another process in the "
                          "shared data it arrived at");
            continue;
        }
        if (list.is_full()) break;
        list.add(&d);
    }
    trace_line(1, "wqcache: shared data arrived at again after the one held was retired");
    return 0;
}

void forget_pointers() {
    s_own_listed.clear();
    // In a child of a fork this closes its copy only: the parent's claims stay.
    wq_claims_close(s_claims);
    s_claims = nullptr;
    s_basic_cache_shared_data = nullptr;
    s_cache_shared_handle = nullptr;
    s_shared_room = nullptr;
    s_shared_attachment = WQSharedAttachment();
    s_joined_serial = 0;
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
    index_mutex.set_default_state(k_state_name, cache_shared_size, sizeof(wq_shared_room), wq_shared_layout_version);
    return true;
}

bool wq_shared_private() { return s_private; }

void wq_shared_look_only(bool look_only) { s_look_only = look_only; }

int wq_shared_join(WQ_Mutex &index_mutex) {
    if (!s_cache_shared_handle) return 0;  // not set up: setup takes the place
    if (index_mutex.state_serial() == s_joined_serial) return 0;
    try {
        return join(index_mutex);
    } catch (...) {
        trace_line(0, "wqcache: shared data cannot be joined: out of memory");
        return -1;
    }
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
    // A root this process may only read, or one a look would have to make the
    // state (or the root) in: a private state, and nothing made there.
    const int writable = wq_dir_writable(root);
    s_private = (writable == 0 && wq_shared_state_in_root()) ||
                (s_look_only && wq_shared_state_in_root() &&
                 (writable < 0 || wq_dir_item_kind(root, wq_shared_state_file_name16) == 0));
    if (s_private) {
        trace_line(1, "wqcache: the cache root " << root
                          << (writable == 0 ? " is read-only for this process" : " is looked at only")
                          << ": its index is read from a private state");
        if (index_mutex.bind_private(cache_shared_size, sizeof(wq_shared_room)) != 0) return -1;
        const int r = attach_locked(index_mutex);
        if (r != 0) index_mutex.unbind_state();
        return r;
    }
    if (index_mutex.bind_state(root, k_state_name, cache_shared_size, sizeof(wq_shared_room),
                               wq_shared_layout_version) != 0) {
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
    // A state found overwritten is made anew, and arrived at once more.
    for (int round = 0; round < 2; ++round) {
        WQ_Mutex_Hold lock(index_mutex);
        if (!lock.held()) return -1;  // the mutex has said why
        s_joined_serial = 0;
        void *slots = index_mutex.state_slots();
        wq_shared_room *r = static_cast<wq_shared_room *>(index_mutex.state_room());
        // A state made now has its room zero; one that nobody was attached to is
        // made anew but for what outlives processes.
        const bool fresh = (slots && r && r->layout.magic == 0) || index_mutex.state_arrived_alone();
        if (round == 0) trace_line(2, (fresh ? "wqcache: create shared data..." : "wqcache: open shared data..."));
        const int joined = join(index_mutex);
        if (joined < 0) return -1;
        if (joined > 0) continue;
        s_attached_generation = wq_fork_generation();
        trace_line(2, "wqcache: initialize shared data success");
        return 0;
    }
    return -1;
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
