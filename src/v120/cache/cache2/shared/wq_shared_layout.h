// Layout of the shared state "wqcache_pending_shared_data" (on POSIX the regions
// of the file "wqcache.shm" in the cache root, beside the index mutex): 32768
// slots of 32 bytes that list the objects some process is writing now, and
// beside them the room: a layout header, the shared index_info block, the index
// operation mark, the counters, the table of attached processes, one owner per
// slot and the access stamps.
//
// Every process of a root maps the same bytes, whatever its word size: all fields
// are fixed-width at the offsets asserted below. A change of any of them is a new
// layout version; a process refuses a segment whose header names another.
#ifndef WQ_SHARED_LAYOUT_H
#define WQ_SHARED_LAYOUT_H

#include <stddef.h>
#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_access_stamps.h"
#include "v120/cache/cache2/shared/wq_index_info.h"

enum : uint32_t {
    cache_shared_size = 0x100000,
    cache_shared_slots = cache_shared_size / sizeof(WQCacheDesc),
    // Processes attached at once; one more is refused at setup.
    wq_shared_owner_places = 1024,
    // Owner place of a slot that no attachment claimed (kept, never reaped).
    wq_owner_none = 0xFFFFFFFFu,
    wq_shared_magic = 0x48535157u,  // "WQSH" in the bytes of a little-endian word
    // 2: index_info's total_file_size 64-bit; 3: the access stamps
    // (wq_access_stamps.h); 4: no owner place copied from another file, the
    // counts of opens that missed being a hit.
    wq_shared_layout_version = 4
};

// First bytes of the room. Written last when a segment is made, so a segment
// whose maker died while making it never passes the check.
struct wq_shared_layout_header {
    uint32_t magic;
    uint32_t layout_version;
    uint32_t room_size;     // sizeof(wq_shared_room)
    uint32_t slot_bytes;    // cache_shared_size
    uint32_t owner_places;  // wq_shared_owner_places
    uint32_t reserved[3];
};

// One attached process: the mark it holds (place k holds mark k) and the serial
// of its attachment; serial 0 is a free place.
struct wq_owner_record {
    wq_shared_mark mark;
    uint32_t serial;
    uint32_t reserved;  // 0 (was: a place copied from another file)
};

// Who listed a slot: the owner place and the serial of the attachment that held
// it then. A place taken over since by a newer attachment has another serial.
struct wq_slot_owner {
    uint32_t place;
    uint32_t serial;
};

struct wq_pending_header {
    uint32_t count;
    uint32_t capacity;
    uint32_t last_serial;   // serial given to the latest attachment
    uint32_t reserved;
    wq_owner_record owners[wq_shared_owner_places];
    wq_slot_owner slot_owner[cache_shared_slots];  // owner of slot i; moves with its slot
};

enum wq_shared_counter : uint32_t {
    wq_counter_hits,       // opens that found the object ready
    wq_counter_misses,     // opens that made the caller the object's writer
    wq_counter_writes,     // objects recorded
    wq_counter_evictions,  // records evicted
    wq_counter_kinds
};

// Counts of all processes of a root since its state was made (they outlive
// the processes: a process alone on a sound state keeps them).
struct wq_shared_counters {
    alignas(8) uint64_t value[wq_counter_kinds];
};

// Why an open of an object the process knows took the locked way instead of
// being a hit (wq_index_hit.cpp), one count each.
enum wq_hit_miss : uint32_t {
    wq_hit_miss_stale,        // the process's table may lag the file
    wq_hit_miss_retired,      // the state file was retired under the process
    wq_hit_miss_dirty,        // the mark of an index operation under way or cut short
    wq_hit_miss_overdue,      // an access stamp waited a second for its record
    wq_hit_miss_generation,   // another index file (compaction, recovery, load)
    wq_hit_miss_appended,     // records appended that the table has not read
    wq_hit_miss_unknown,      // the table does not record the object
    wq_hit_miss_busy,         // no reference could be taken (at its limit)
    wq_hit_miss_unreadable,   // its data file missing or short
    wq_hit_miss_moved,        // the shared step moved while the data file was opened
    wq_hit_miss_no_stamp,     // no place for the access stamp
    wq_hit_miss_kinds
};

struct wq_shared_hit_misses {
    alignas(8) uint64_t value[16];   // by wq_hit_miss; the rest reserved
};

struct wq_shared_room {
    wq_shared_layout_header layout;
    index_info info;               // the shared index state (m_global_info_ref)
    // Non-zero while an index operation has the index file and `info` out of step
    // (set before the first change, cleared after the last). Found set by the next
    // holder of the index mutex, it means the previous holder died in between.
    uint32_t index_dirty;
    uint32_t reserved;
    wq_shared_counters counters;
    wq_pending_header header;
    wq_access_stamps stamps;
    wq_shared_hit_misses hit_misses;
};

static_assert(sizeof(wq_shared_mark) == 16 && offsetof(wq_shared_mark, start) == 8, "mark layout");
static_assert(sizeof(wq_shared_layout_header) == 32, "layout header");
static_assert(sizeof(wq_owner_record) == 24 && offsetof(wq_owner_record, serial) == 16, "owner record");
static_assert(sizeof(wq_slot_owner) == 8, "slot owner");
static_assert(offsetof(wq_pending_header, owners) == 16, "pending header");
static_assert(offsetof(wq_pending_header, slot_owner) == 16 + 24 * wq_shared_owner_places, "pending header");
static_assert(offsetof(wq_shared_room, info) == 32, "room layout");
static_assert(offsetof(wq_shared_room, index_dirty) == 64, "room layout");
static_assert(offsetof(wq_shared_room, counters) == 72, "room layout");
static_assert(offsetof(wq_shared_room, header) == 104, "room layout");
static_assert(offsetof(wq_shared_room, stamps) == 104 + 16 + 24 * wq_shared_owner_places + 8 * cache_shared_slots,
              "room layout");
static_assert(wq_hit_miss_kinds <= 16, "hit misses");
static_assert(sizeof(wq_shared_room) == 104 + 16 + 24 * wq_shared_owner_places + 8 * cache_shared_slots +
                                            sizeof(wq_access_stamps) + sizeof(wq_shared_hit_misses),
              "room layout");

// The shared state of a root beside the index (POSIX): the index mutex, the
// pending list, the shared index state, the owner table, the counters and the
// access stamps, in one file of the root. Its temporary twins while one is made
// are this name + "." + the maker's process id + ".tmp".
extern const char wq_shared_state_file_name[];        // "wqcache.shm"
extern const char16_t wq_shared_state_file_name16[];

// The header a segment of this layout carries.
wq_shared_layout_header wq_shared_layout_expected();
// Empty when `room` carries this layout's header; else what differs, for the line
// that refuses the segment.
const char *wq_shared_layout_mismatch(const wq_shared_room *room);

#endif
