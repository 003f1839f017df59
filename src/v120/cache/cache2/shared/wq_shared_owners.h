// The table of processes attached to the segment, and whether the writer of a
// pending slot still lives. A slot names its owner by place and serial, so the
// common answers need no system call: this attachment's own slots live, and a
// slot whose place has been freed or taken over by a newer attachment is dead.
// Only a slot of another live-looking attachment asks the system about its mark.
#ifndef WQ_SHARED_OWNERS_H
#define WQ_SHARED_OWNERS_H

#include <stdint.h>
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"

// One process's attachment to the segment: the place it holds in the owner table.
struct WQSharedAttachment {
    WQ_Shared_Segment *segment = nullptr;
    uint32_t place = wq_owner_none;
    uint32_t serial = 0;

    wq_slot_owner as_owner() const { return wq_slot_owner{place, serial}; }
    bool owns(const wq_slot_owner &o) const { return place != wq_owner_none && o.place == place && o.serial == serial; }
};

// Takes the first place whose mark no live attachment holds and records this
// process there with a new serial. false when every place is held.
// REQUIRES: the index mutex held; `self` not yet holding a place.
bool wq_owners_claim(wq_pending_header *h, WQ_Shared_Segment *seg, WQSharedAttachment *self);
// Frees the place `self` holds, so that its slots count as dead without asking.
// REQUIRES: the index mutex held.
void wq_owners_release(wq_pending_header *h, WQSharedAttachment *self);

// Answers, for one pass over the slots, whether each slot's owner still lives;
// asks the system at most once per owner place.
// REQUIRES: the index mutex held for the checker's whole life.
class WQOwnerCheck {
public:
    WQOwnerCheck(const wq_pending_header *h, const WQSharedAttachment *self);
    // A slot without a recorded owner (place wq_owner_none or serial 0) counts as
    // alive: only a writer known to be gone frees its slots.
    bool alive(const wq_slot_owner &o);

private:
    const wq_pending_header *m_header;
    const WQSharedAttachment *m_self;
    uint8_t m_known[wq_shared_owner_places];  // 0 not asked, 1 alive, 2 ended
};

#endif
