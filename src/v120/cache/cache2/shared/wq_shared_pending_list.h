// The global pending list: the descriptors that some process is writing now, in
// the slots of the shared segment. No lock of its own.
#ifndef WQ_SHARED_PENDING_LIST_H
#define WQ_SHARED_PENDING_LIST_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "v120/cache/cache2/shared/wq_shared_owners.h"

// REQUIRES (every operation): the index mutex held.
class WQSharedPendingList {
public:
    // Over this process's attachment (initialize_shared_data).
    WQSharedPendingList(wq_pending_header *header, void **shared_data);
    // Over the attachment `self` (which must outlive the list).
    WQSharedPendingList(wq_pending_header *header, void **shared_data, const WQSharedAttachment *self);
    ~WQSharedPendingList();

    // True when a used slot holds the descriptor and its writer has not ended.
    // Changes nothing.
    // `ask_claims` false: the slots alone (an open for writing, whose add takes
    // the claim and finds one held elsewhere in the same call).
    bool find(const WQCacheDesc *desc, bool ask_claims = true) const;
    // True when the segment is not mapped or every slot is used. Changes nothing.
    bool is_full() const;
    // Lists the descriptor for this process; called right after find answered
    // false for it. When that find met a slot that an ended writer left for it,
    // that slot passes to this process, so a descriptor is listed once. False,
    // nothing listed, when another process claims the object (a writer whose
    // listing went with a state taken away or made anew): it is listed then.
    bool add(const WQCacheDesc *desc);
    void remove(const unsigned char *file_id);
    // Takes off every slot whose writer has ended; the number taken off.
    uint32_t reap_dead_owners();
    // Used slots whose writer has not ended. Changes nothing.
    uint32_t live_count() const;

private:
    uint32_t used_slots() const;
    WQCacheDesc *slots() const;
    void drop_slot(uint32_t i);

    wq_pending_header *m_header;
    void **m_shared_pending_list;           // address of s_basic_cache_shared_data
    const WQSharedAttachment *m_self;
    // Slot at which the latest find met its descriptor with an ended writer, else
    // none; this process's own note, checked again before use.
    mutable uint32_t m_ended_match;
};

#endif
