#include "v120/cache/cache2/index/wq_index_observer.h"

#include <string.h>

WQIndexStateView WQIndexObserver::state(WQCacheIndex &index) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    WQIndexStateView v;
    memset(&v, 0, sizeof(v));
    v.shared = index.m_shared.info();
    v.local = index.m_local_info;
    v.dirty = index.m_shared.mark_value();
    v.recorded = index.m_entries.recorded_count();
    v.pending = index.m_entries.pending_count();
    v.detached = index.m_entries.detached_count();
    return v;
}

// The caller holds the index mutex as the tool and the tests take it (WQ_Mutex),
// which the analysis does not tie to the index's own capability.
WQCacheEntry *WQIndexObserver::recorded(WQCacheIndex &index, const unsigned char *file_id) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    return index.m_entries.find_recorded(file_id);
}

WQCacheEntry *WQIndexObserver::pending(WQCacheIndex &index, const unsigned char *file_id) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    return index.m_entries.find_pending(file_id);
}

bool WQIndexObserver::listed(WQCacheIndex &index, const WQCacheDesc *desc) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    return index.m_global_pending_list.find(desc);
}
