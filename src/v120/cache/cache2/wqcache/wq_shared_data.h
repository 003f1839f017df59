// The shared pending segment: 32768 slots of 32 bytes that list the objects some
// process is writing now, and beside them a room of our own with the list's count
// and capacity, one owner pid per slot and the shared index_info block.
#ifndef WQ_SHARED_DATA_H
#define WQ_SHARED_DATA_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_index_format.h"

enum : uint32_t {
    cache_shared_size = 0x100000,
    cache_shared_slots = cache_shared_size / sizeof(WQCacheDesc)
};

struct wq_pending_header {
    uint32_t count;
    uint32_t capacity;
    uint32_t owner_pid[cache_shared_slots]; // owner of slot i; moves with its slot
};

struct wq_shared_room {
    index_info info;                        // the shared index state (m_global_info_ref)
    // Non-zero while an index operation has the index file and `info` out of step
    // (set before the first change, cleared after the last). Found set by the next
    // holder of the index mutex, it means the previous holder died in between.
    uint32_t index_dirty;
    wq_pending_header header;
};

// Module state of this process. s_shared_room points at the shared room, or at a
// room of this process's own when the segment could not be mapped.
extern void *s_basic_cache_shared_data;
extern WQ_Shared_Segment *s_cache_shared_handle;
extern wq_shared_room *s_shared_room;

// REQUIRES: the index mutex not held by the caller (both take it).
int initialize_shared_data();
void uninitialize_shared_data();

// Points this process's view at the regions an attach mapped. With both mapped,
// a segment this process created is cleared (count 0, capacity 32768, index_info
// zero); one that existed is kept as it is. Otherwise s_basic_cache_shared_data
// is null and s_shared_room is a cleared room of this process's own.
// REQUIRES: the index mutex held.
void bind_shared_data(bool created, void *slots, void *room);

// The global pending list. No lock of its own.
// REQUIRES (every operation): the index mutex held.
class WQSharedPendingList {
public:
    WQSharedPendingList(wq_pending_header *header, void **shared_data);
    ~WQSharedPendingList();

    bool find(const WQCacheDesc *desc);
    bool is_full();
    void add(const WQCacheDesc *desc);
    void remove(const unsigned char *file_id);

private:
    void drop_slot(uint32_t i);
    wq_pending_header *m_header;
    void **m_shared_pending_list;           // address of s_basic_cache_shared_data
};

#endif
