#include <string.h>

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "v120/cache/cache2/wqcache/wq_shared_data.h"

namespace {

// A slot without a recorded owner (0) is kept: only a process known to be gone
// frees its slots.
bool owner_gone(uint32_t pid) { return pid != 0 && !wq_process_alive(pid); }

} // namespace

WQSharedPendingList::WQSharedPendingList(wq_pending_header *header, void **shared_data)
    : m_header(header), m_shared_pending_list(shared_data) {}

WQSharedPendingList::~WQSharedPendingList() {
    m_header = nullptr;
    m_shared_pending_list = nullptr;
}

// The slots at this moment, or null while the segment is not mapped.
static WQCacheDesc *slots_of(void **shared_data) {
    return shared_data ? static_cast<WQCacheDesc *>(*shared_data) : nullptr;
}

// Every process attached to the segment writes the count; never trust it past
// the slots that exist.
static uint32_t used_slots(const wq_pending_header *h) {
    return h->count < cache_shared_slots ? h->count : (uint32_t)cache_shared_slots;
}

bool WQSharedPendingList::find(const WQCacheDesc *desc) {
    WQCacheDesc *slots = slots_of(m_shared_pending_list);
    if (!slots || !m_header || !desc) return false;
    uint32_t n = used_slots(m_header);
    for (uint32_t i = 0; i < n; ++i) {
        if (memcmp(slots[i].file_id, desc->file_id, sizeof(desc->file_id)) != 0) continue;
        uint32_t owner = m_header->owner_pid[i];
        if (owner_gone(owner)) {
            // Its writer ended without taking it off: the object is free to write.
            trace_line(2, "wqcache: pending descriptor of ended process " << (unsigned)owner << " dropped");
            drop_slot(i);
            return false;
        }
        return true;
    }
    return false;
}

bool WQSharedPendingList::is_full() {
    if (!slots_of(m_shared_pending_list) || !m_header) return true;
    uint32_t capacity = m_header->capacity < cache_shared_slots ? m_header->capacity : (uint32_t)cache_shared_slots;
    if (m_header->count < capacity) return false;

    // Full: free the slots of writers that no longer exist. Downward, so that the
    // last slot that drop_slot moves into a hole has already been looked at. A
    // writer usually holds runs of slots, so each owner is asked about once per run.
    uint32_t self = wq_current_pid();
    uint32_t asked = 0;
    bool asked_gone = false;
    uint32_t dropped = 0;
    for (uint32_t i = used_slots(m_header); i-- > 0;) {
        uint32_t owner = m_header->owner_pid[i];
        if (owner == self) continue;
        if (owner != asked) { // asked starts at 0, which owner_gone never drops
            asked = owner;
            asked_gone = owner_gone(owner);
        }
        if (asked_gone) {
            drop_slot(i);
            ++dropped;
        }
    }
    if (dropped) trace_line(2, "wqcache: pending descriptors of ended processes dropped: " << (unsigned)dropped);
    return m_header->count >= capacity;
}

void WQSharedPendingList::add(const WQCacheDesc *desc) {
    bool full = is_full();
    trace_assert(!full, "!is_full()");
    if (full || !desc) return;

    WQCacheDesc &entry = slots_of(m_shared_pending_list)[m_header->count];
    trace_return_check(wq::memcpy_s((void *)entry.file_id, sizeof(entry.file_id), (void *)desc->file_id,
                                    sizeof(entry.file_id)),
                       "memcpy_s((void *)entry.file_id, sizeof(entry.file_id), (void *)desc->file_id, "
                       "sizeof(entry.file_id))");
    m_header->owner_pid[m_header->count] = wq_current_pid();
    m_header->count += 1;
}

void WQSharedPendingList::remove(const unsigned char *file_id) {
    WQCacheDesc *slots = slots_of(m_shared_pending_list);
    if (!slots || !m_header || !file_id || m_header->count == 0) return;
    uint32_t n = used_slots(m_header);
    for (uint32_t i = 0; i < n; ++i) {
        if (memcmp(slots[i].file_id, file_id, sizeof(slots[i].file_id)) == 0) {
            drop_slot(i);
            return;
        }
    }
}

// Moves the last used slot, with its owner, into slot i and shortens the list;
// the vacated slot keeps its bytes.
// REQUIRES: the index mutex held; the segment mapped; i below the used slots.
void WQSharedPendingList::drop_slot(uint32_t i) {
    WQCacheDesc *slots = slots_of(m_shared_pending_list);
    uint32_t last = used_slots(m_header) - 1;
    if (i < last) {
        WQCacheDesc &last_entry = slots[last];
        trace_return_check(wq::memcpy_s((void *)slots[i].file_id, sizeof(slots[i].file_id),
                                        (void *)last_entry.file_id, sizeof(last_entry.file_id)),
                           "memcpy_s((void *)(*m_shared_pending_list)[i].file_id, "
                           "sizeof((*m_shared_pending_list)[i].file_id), (void *)last_entry.file_id, "
                           "sizeof(last_entry.file_id))");
        m_header->owner_pid[i] = m_header->owner_pid[last];
    }
    m_header->count = last;
}
