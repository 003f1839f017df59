#include "support/index_arrange.h"

#include "v120/cache/cache2/index/entry/wq_entry_root.h"

int WQIndexArrange::load_map(WQCacheIndex &index) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    const int r = index.load_map();
    index.end_hold();
    return r;
}

int WQIndexArrange::refresh_map(WQCacheIndex &index) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    const int r = index.refresh_map();
    index.end_hold();
    return r;
}

int WQIndexArrange::record_access(WQCacheIndex &index, WQCacheEntry *entry) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    const int r = index.record_access(entry);
    index.end_hold();
    return r;
}

int WQIndexArrange::evict(WQCacheIndex &index) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    const int r = index.remove_old_entries_from_index_file();
    index.end_hold();
    return r;
}

bool WQIndexArrange::finish_deletions(WQCacheIndex &index, int slices) WQ_NO_THREAD_SAFETY_ANALYSIS
{
    for (int i = 0; i < slices && index.m_deletions_due; ++i) {
        (void)index.refresh_map();
    }
    index.end_hold();
    return !index.m_deletions_due;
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
