#include "v120/cache/cache2/index/wq_index_observer.h"

#include <string.h>
#include "v120/cache/cache2/index/wq_entry_root.h"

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

WQCacheEntry *WQIndexObserver::recorded(WQCacheIndex &index, const unsigned char *file_id)
{
    return index.m_entries.find_recorded(file_id);
}

WQCacheEntry *WQIndexObserver::pending(WQCacheIndex &index, const unsigned char *file_id)
{
    return index.m_entries.find_pending(file_id);
}

bool WQIndexObserver::listed(WQCacheIndex &index, const WQCacheDesc *desc) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    return index.m_global_pending_list.find(desc);
}

void WQIndexArrange::set_local_info(WQCacheIndex &index, const index_info &info) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    index.m_local_info = info;
}

void WQIndexArrange::list(WQCacheIndex &index, const WQCacheDesc *desc) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    index.m_global_pending_list.add(desc);
}

void WQEntryArrange::set_head(WQCacheEntry &e, const cache_head &head)
{
    WQEntryGuard guard(e.m_lock);
    e.m_cache_head = head;
}

void WQEntryArrange::set_access_time(WQCacheEntry &e, int64_t t)
{
    WQEntryGuard guard(e.m_lock);
    e.m_cache_head.access_time = t;
}

void WQEntryArrange::set_status(WQCacheEntry &e, int32_t status)
{
    WQEntryGuard guard(e.m_lock);
    e.m_status = status;
}

void WQEntryArrange::set_ref_cnt(WQCacheEntry &e, uint8_t ref_cnt)
{
    WQEntryGuard guard(e.m_lock);
    e.m_ref_cnt = ref_cnt;
}

void WQEntryArrange::set_opened(WQCacheEntry &e, uint8_t opened)
{
    WQEntryGuard guard(e.m_lock);
    e.m_opened = opened;
}

void WQEntryArrange::set_desc(WQCacheEntry &e, const WQCacheDesc &desc)
{
    e.m_cache_desc = desc;
}

void WQEntryArrange::set_cache_root(WQCacheEntry &e, const char16_t *root)
{
    const char16_t *kept = wq_entry_root(root);
    WQEntryGuard guard(e.m_lock);
    e.m_cache_root = kept;
}
