/*
 * Hands out places in the segment's owner table and judges whether the writer of a slot still
 * lives. A claim ties a place to a mark held through the system and to a fresh serial, and slots
 * carry that place and serial. Releasing or reclaiming the place therefore makes older slots dead
 * by mismatch, and WQOwnerCheck asks about the mark only while both still agree.
 */
#include "v120/cache/cache2/shared/wq_shared_owners.h"

#include <string.h>

bool wq_owners_claim(wq_pending_header *h, WQ_Shared_Segment *seg, WQSharedAttachment *self) {
    for (uint32_t k = 0; k < wq_shared_owner_places; ++k) {
        wq_owner_record &r = h->owners[k];
        wq_shared_mark mine;
        if (!wq_shared_take_mark(seg, k, r.serial ? &r.mark : nullptr, &mine)) continue;
        // Serials go on across all places: after 0xFFFFFFFF the sum wraps to 0 and becomes 1.
        uint32_t serial = h->last_serial + 1;
        if (serial == 0) serial = 1;  // 0 marks a free place
        h->last_serial = serial;
        r.mark = mine;
        r.serial = serial;
        r.reserved = 0;
        self->segment = seg;
        self->place = k;
        self->serial = serial;
        return true;
    }
    return false;
}

void wq_owners_release(wq_pending_header *h, WQSharedAttachment *self) {
    // The serial must still match, or this would wipe the record of a later claimant.
    if (self->place < wq_shared_owner_places && h && h->owners[self->place].serial == self->serial) {
        memset(&h->owners[self->place], 0, sizeof(h->owners[self->place]));
        wq_shared_drop_mark(self->segment, self->place);
    }
    *self = WQSharedAttachment();
}

WQOwnerCheck::WQOwnerCheck(const wq_pending_header *h, const WQSharedAttachment *self)
    : m_header(h), m_self(self) {
    memset(m_known, 0, sizeof(m_known));
}

bool WQOwnerCheck::alive(const wq_slot_owner &o) {
    if (o.place == wq_owner_none || o.serial == 0) return true;
    if (m_self && m_self->owns(o)) return true;
    if (o.place >= wq_shared_owner_places) return false;  // no attachment writes such a place
    const wq_owner_record &r = m_header->owners[o.place];
    if (r.serial == 0 || r.serial != o.serial) return false;  // freed, or taken over since
    uint8_t &known = m_known[o.place];
    if (known == 0) {
        // Only the kernel's lock tells; without a segment to ask, alive.
        known = wq_shared_mark_alive(m_self ? m_self->segment : nullptr, o.place, &r.mark) ? 1 : 2;
    }
    return known == 1;
}
