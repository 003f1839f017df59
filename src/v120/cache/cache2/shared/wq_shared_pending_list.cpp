#include "v120/cache/cache2/shared/wq_shared_pending_list.h"

#include <string.h>

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

WQSharedPendingList::WQSharedPendingList(wq_pending_header *header, void **shared_data)
    : WQSharedPendingList(header, shared_data, &s_shared_attachment) {}

WQSharedPendingList::WQSharedPendingList(wq_pending_header *header, void **shared_data,
                                         const WQSharedAttachment *self)
    : m_header(header), m_shared_pending_list(shared_data), m_self(self), m_ended_match(wq_owner_none) {}

WQSharedPendingList::~WQSharedPendingList() {
    m_header = nullptr;
    m_shared_pending_list = nullptr;
}

// The slots at this moment, or null while the segment is not mapped.
WQCacheDesc *WQSharedPendingList::slots() const {
    // Read through the pointer on each call, so a detach that nulls the global is seen here.
    return m_shared_pending_list && m_header ? static_cast<WQCacheDesc *>(*m_shared_pending_list) : nullptr;
}

// Every process attached to the segment writes the count; never trust it past
// the slots that exist.
uint32_t WQSharedPendingList::used_slots() const {
    return m_header->count < cache_shared_slots ? m_header->count : (uint32_t)cache_shared_slots;
}

bool WQSharedPendingList::find(const WQCacheDesc *desc, bool ask_claims) const {
    m_ended_match = wq_owner_none;
    WQCacheDesc *s = slots();
    if (!s || !desc) return false;
    uint32_t n = used_slots();
    for (uint32_t i = 0; i < n; ++i) {
        if (memcmp(s[i].file_id, desc->file_id, sizeof(desc->file_id)) != 0) continue;
        // A descriptor is listed once: this slot decides.
        if (WQOwnerCheck(m_header, m_self).alive(m_header->slot_owner[i])) return true;
        m_ended_match = i;
        break;
    }
    // Not listed here, but maybe claimed by a writer whose listing went with a
    // shared state taken away or made anew since (a removed or damaged file).
    return ask_claims && m_self == &s_shared_attachment &&
           wq_claims_held_elsewhere(wq_shared_claims(), desc->file_id);
}

bool WQSharedPendingList::is_full() const {
    if (!slots()) return true;
    // The capacity in the shared header can lower the limit but not raise it above the real slot
    // count, which keeps the append in add inside the array.
    uint32_t capacity = m_header->capacity < cache_shared_slots ? m_header->capacity : (uint32_t)cache_shared_slots;
    return m_header->count >= capacity;
}

bool WQSharedPendingList::add(const WQCacheDesc *desc) {
    bool full = is_full();
    trace_assert(!full, "!is_full()");
    if (full || !desc) return true;

    const wq_slot_owner me = m_self ? m_self->as_owner() : wq_slot_owner{wq_owner_none, 0};
    WQCacheDesc *s = slots();
    const uint32_t i = m_ended_match;
    m_ended_match = wq_owner_none;
    if (m_self == &s_shared_attachment) {
        // A claim the system refused (-1, said) leaves the listing alone to
        // keep the other processes out of this state.
        if (wq_claims_take(wq_shared_claims(), desc->file_id) == 0) return false;
        wq_shared_note_listed(desc);
    }
    if (i < used_slots() && memcmp(s[i].file_id, desc->file_id, sizeof(desc->file_id)) == 0 &&
        !WQOwnerCheck(m_header, m_self).alive(m_header->slot_owner[i])) {
        m_header->slot_owner[i] = me;
        return true;
    }

    WQCacheDesc &entry = s[m_header->count];
    trace_return_check(wq::memcpy_s((void *)entry.file_id, sizeof(entry.file_id), (void *)desc->file_id,
                                    sizeof(entry.file_id)),
                       "memcpy_s((void *)entry.file_id, sizeof(entry.file_id), (void *)desc->file_id, "
                       "sizeof(entry.file_id))");
    m_header->slot_owner[m_header->count] = me;
    m_header->count += 1;
    return true;
}

void WQSharedPendingList::remove(const unsigned char *file_id) {
    if (m_self == &s_shared_attachment) {
        wq_shared_note_unlisted(file_id);
        wq_claims_drop(wq_shared_claims(), file_id);
    }
    WQCacheDesc *s = slots();
    if (!s || !file_id || m_header->count == 0) return;
    uint32_t n = used_slots();
    for (uint32_t i = 0; i < n; ++i) {
        if (memcmp(s[i].file_id, file_id, sizeof(s[i].file_id)) == 0) {
            drop_slot(i);
            return;
        }
    }
}

uint32_t WQSharedPendingList::reap_dead_owners() {
    if (!slots()) return 0;
    // One checker serves the whole pass, so a writer with many slots is asked about once.
    WQOwnerCheck check(m_header, m_self);
    uint32_t dropped = 0;
    // Downward, so that the last slot that drop_slot moves into a hole has
    // already been looked at.
    for (uint32_t i = used_slots(); i-- > 0;) {
        // Example: of slots 0 to 3, 1 and 3 are dead. Slot 3 is cut off, 2 stays, then 2 moves
        // into 1, and the count ends at 2.
        if (!check.alive(m_header->slot_owner[i])) {
            drop_slot(i);
            ++dropped;
        }
    }
    if (dropped) trace_line(2, "wqcache: pending descriptors of ended processes dropped: " << (unsigned)dropped);
    return dropped;
}

uint32_t WQSharedPendingList::live_count() const {
    if (!slots()) return 0;
    WQOwnerCheck check(m_header, m_self);
    uint32_t alive = 0;
    for (uint32_t i = 0, n = used_slots(); i < n; ++i)
        if (check.alive(m_header->slot_owner[i])) ++alive;
    return alive;
}

// Moves the last used slot, with its owner, into slot i and shortens the list;
// the vacated slot keeps its bytes.
// REQUIRES: the index mutex held; the segment mapped; i below the used slots.
void WQSharedPendingList::drop_slot(uint32_t i) {
    m_ended_match = wq_owner_none;  // slots move
    WQCacheDesc *s = slots();
    // Needs at least one used slot, as 0 - 1 would wrap; both callers pass an i from inside the
    // used range.
    uint32_t last = used_slots() - 1;
    if (i < last) {
        WQCacheDesc &last_entry = s[last];
        trace_return_check(wq::memcpy_s((void *)s[i].file_id, sizeof(s[i].file_id), (void *)last_entry.file_id,
                                        sizeof(last_entry.file_id)),
                           "memcpy_s((void *)(*m_shared_pending_list)[i].file_id, "
                           "sizeof((*m_shared_pending_list)[i].file_id), (void *)last_entry.file_id, "
                           "sizeof(last_entry.file_id))");
        m_header->slot_owner[i] = m_header->slot_owner[last];
    }
    // Set from the clamped number, so a count beyond the slots comes back into range here too.
    m_header->count = last;
}
