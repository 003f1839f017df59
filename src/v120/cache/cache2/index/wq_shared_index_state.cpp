/*
 * Rewrites the shared index_info block for each kind of index work and lets readers check its step
 * without the mutex. The publish methods need the index mutex and fill in the totals first, then
 * end in store_step(), whose two release stores pair with the acquire loads in step().
 */
#include "v120/cache/cache2/index/wq_shared_index_state.h"

// With no shared flag the mark lives in this object, so other processes never see it set.
WQSharedIndexState::WQSharedIndexState(index_info &info, uint32_t *dirty_flag)
    : m_info(info), m_dirty(dirty_flag != nullptr ? dirty_flag : &m_own_dirty), m_own_dirty(0)
{
}

WQIndexStep WQSharedIndexState::step() const
{
    // The generation first and again last: a compaction publishes both, and a
    // step read between its two stores would pair a new position with an old
    // generation. A generation that moved meanwhile reads as a step nobody holds.
    WQIndexStep s;
    s.generation = __atomic_load_n(&m_info.local_version_num, __ATOMIC_ACQUIRE);
    s.append_pos = __atomic_load_n(&m_info.append_pos, __ATOMIC_ACQUIRE);
    if (__atomic_load_n(&m_info.local_version_num, __ATOMIC_ACQUIRE) != s.generation) {
        s.append_pos = 0;
    }
    return s;
}

void WQSharedIndexState::store_step(uint32_t generation, uint32_t append_pos)
{
    // Generation before position: if these go from 5 and 900 to 6 and 400, a reader that got 400
    // must see 6 on its second look, so it never returns 5 with 400.
    __atomic_store_n(&m_info.local_version_num, generation, __ATOMIC_RELEASE);
    __atomic_store_n(&m_info.append_pos, append_pos, __ATOMIC_RELEASE);
}

void WQSharedIndexState::pass_generation(uint32_t known)
{
    if (m_info.local_version_num < known) {
        store_step(known, m_info.append_pos);
    }
}

void WQSharedIndexState::publish_load(const index_info &loaded)
{
    m_info.replace_idx = loaded.replace_idx;
    m_info.total_entry_cnt = loaded.total_entry_cnt;
    m_info.total_file_size = loaded.total_file_size;
    m_info.max_total_file_size = loaded.max_total_file_size;
    store_step(loaded.local_version_num, loaded.append_pos);
}

void WQSharedIndexState::publish_append(uint32_t new_end, uint32_t size)
{
    m_info.total_entry_cnt += 1;
    m_info.total_file_size += size;
    // The generation stays, so the larger position alone tells other tables they are behind.
    store_step(m_info.local_version_num, new_end);
}

void WQSharedIndexState::publish_compaction(uint32_t new_len, uint32_t replace_idx, uint32_t removed_cnt,
                                            uint64_t removed_bytes)
{
    m_info.replace_idx = replace_idx;
    // Never below zero, whatever a damaged block says.
    m_info.total_entry_cnt -= removed_cnt <= m_info.total_entry_cnt ? removed_cnt : m_info.total_entry_cnt;
    m_info.total_file_size -= removed_bytes <= m_info.total_file_size ? removed_bytes : m_info.total_file_size;
    // Position alone would not do: appends after the compaction can bring the file back to its old
    // length.
    store_step(m_info.local_version_num + 1, new_len);
}

// Sets totals outright instead of adjusting them, and leaves the dirty mark to clear_found_mark().
void WQSharedIndexState::publish_recovered(uint32_t generation, uint32_t replace_idx, uint32_t append_pos,
                                           uint32_t entry_cnt, uint64_t file_size, uint64_t limit)
{
    m_info.max_total_file_size = limit;
    m_info.replace_idx = replace_idx;
    m_info.total_entry_cnt = entry_cnt;
    m_info.total_file_size = file_size;
    store_step(generation, append_pos);
}
