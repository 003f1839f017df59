// WQCacheIndex: construction and init, opening entries for reading and writing,
// status queries, releases, the handle check and the teardown.
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/wq_cache_tree.h"

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_directory.h"
#include "v120/cache/cache2/index/wq_index_dirty_mark.h"
#include "v120/cache/cache2/index/wq_index_transaction.h"

WQCacheIndex::WQCacheIndex(WQ_Mutex *mutex, wq_pending_header *list_header, void **shared_data,
                           index_info &global_info, uint32_t *dirty_flag)
    : m_lock(mutex), m_index_dirty(dirty_flag != nullptr ? dirty_flag : &m_own_dirty), m_own_dirty(0),
      m_global_info_ref(global_info), m_local_info(), m_cache_root(), m_index_file_name(), m_entries(),
      m_global_pending_list(list_header, shared_data), m_new_file_generation(0), m_index_file(),
      m_index_file_generation(0)
{
}

// Runs after uninitialize: the table is empty by then. The kept index file
// closes with its handle; the tree's directories are let go of as well.
WQCacheIndex::~WQCacheIndex() { wq_tree_forget_dirs(); }

int WQCacheIndex::init()
{
    // The shared m_global_info_ref is not cleared: other processes may be using it;
    // load_map sets it under the mutex.
    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return -1;
    }
    trace_return_check(wq::memset_s(&m_local_info, sizeof(m_local_info), 0, sizeof(m_local_info)),
                       "memset_s(&m_local_info, sizeof(m_local_info), 0, sizeof(m_local_info))");
    const char16_t *get_cache_dir_unicode = wqcfg_get_cache_dir_unicode();
    trace_return_check(wq::wcsncpy_s(m_cache_root, sizeof(m_cache_root) / sizeof(m_cache_root[0]),
                                     get_cache_dir_unicode, (sizeof(m_cache_root) / sizeof(m_cache_root[0])) - 1),
                       "wcsncpy_s(m_cache_root, sizeof(m_cache_root)/sizeof(wchar_t), get_cache_dir_unicode, "
                       "(sizeof(m_cache_root)/sizeof(wchar_t)) -1)");
    (void)wq_index_file_path(m_index_file_name, m_cache_root);
    const int load_map_ret = load_map();
    trace_line(2, "WQCacheIndex::init index_file: load_map_ret=" << load_map_ret);
    return 0;
}

int WQCacheIndex::open_entry(const WQCacheDesc *desc, unsigned char for_write, WQCacheEntry **entry)
{
    if (desc == nullptr) {
        return Cache_Not_Open;
    }
    if (entry == nullptr) {
        return -1;
    }
    *entry = nullptr;

    bool finish = false;
    int result;
    {
        WQIndexTransaction tx(*this);
        if (!tx.held()) {
            return -1;
        }
        const bool in_step = tx.refresh() == 0;
        result = open_entry_locked(desc, for_write, entry, &finish, in_step);
        // Counted under the mutex, where the shared state was just checked
        // whole: a file cut afterwards is never touched outside a hold.
        if (result == Cache_R_Ready) wq_shared_count(wq_counter_hits);
        if (result == Cache_W_Ready) wq_shared_count(wq_counter_misses);
    }
    // The bytes are read with the mutex released: the data file was opened under
    // it, so no eviction could remove it first, and the caller holds a reference.
    if (finish) {
        result = (*entry)->finish_open();
    }
    return result;
}

int WQCacheIndex::open_entry_locked(const WQCacheDesc *desc, unsigned char for_write, WQCacheEntry **entry,
                                    bool *finish, bool in_step)
{
    WQCacheEntry *found = m_entries.find_recorded(desc->file_id);
    if (found != nullptr) {
        trace_line(2, "WQCacheIndex::open_entry found in entry map");
        const int result = found->begin_open(for_write);
        if (result < 0) {
            // No reference could be taken (the count is at its limit).
            return -1;
        }
        m_entries.hand_out(found);
        *entry = found;
        *finish = result == Cache_R_Ready;
        // A table that lags behind may hold the entry at a position that another
        // object's record has taken since: its access record is not written then.
        if (in_step) {
            (void)record_access(found);
        }
        return result;
    }

    found = m_entries.find_pending(desc->file_id);
    if (found != nullptr) {
        trace_line(2, "WQCacheIndex::open_entry found desc in pending_map");
        const int result = found->begin_open(for_write);
        if (result < 0) {
            return -1;
        }
        m_entries.hand_out(found);
        *entry = found;
        *finish = result == Cache_R_Ready;
        return result;
    }

    if (m_global_pending_list.find(desc)) {
        // Another process writes the object: wait for its record. The descriptor
        // stays its writer's; this entry never takes it off the list.
        trace_line(2, "WQCacheIndex::open_entry find desc in global_pending_map");
        *entry = m_entries.make_pending(desc, true);
        return Cache_W_Pending;
    }

    if (for_write == 0) {
        trace_line(2, "WQCacheIndex::open_entry open for read, Cache not exist");
        return Cache_Not_Open;
    }

    // Only a full list is worth a pass over every slot for writers that ended.
    if (m_global_pending_list.is_full() && m_global_pending_list.reap_dead_owners() == 0) {
        trace_line(0, "WQCacheIndex::open_entry global pending list is full.");
        return Cache_W_Full;
    }

    if (!in_step) {
        // The table may lag behind the file: the object may be recorded in the
        // part not read, and a writer made now would be its second.
        trace_line(0, "WQCacheIndex::open_entry index not refreshed: no writer made on a table that may lag behind");
        return -1;
    }

    // This process becomes the object's writer.
    m_global_pending_list.add(desc);
    WQCacheEntry *writer = m_entries.make_pending(desc, false);
    if (writer == nullptr) {
        // No entry will ever release the claim: give the object back to the others.
        m_global_pending_list.remove(desc->file_id);
        return Cache_W_Ready;
    }
    *entry = writer;
    trace_line(2, "WQCacheIndex::open_entry new entry for write" << " status = " << (int)writer->status());
    return Cache_W_Ready;
}

int WQCacheIndex::query_entry_status(WQCacheEntry *entry, cache_head *head)
{
    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return -1;
    }
    (void)tx.refresh();
    trace_line(2, "WQCacheIndex::query_entry_status");
    if (!m_entries.knows(entry)) {
        // The refresh swept and destroyed it.
        return -1;
    }

    const int32_t status = entry->status_and_head(head);
    if (status == Cache_R_Ready) {
        trace_line(2, "WQCacheIndex::query_entry_status Cache_R_Ready");
        return Cache_R_Ready;
    }
    trace_assert(status != Cache_Not_Open, "status != Cache_Not_Open");
    trace_line(2, "WQCacheIndex::query_entry_status Cache_W_Pending");
    return Cache_W_Pending;
}

int WQCacheIndex::release_entry(WQCacheEntry *entry, uint32_t unused)
{
    (void)unused;
    if (entry == nullptr) {
        return -1;
    }
    // A release that leaves a reference changes nothing that the table or any
    // other process sees: the entry's own lock is enough.
    if (entry->release_unless_last()) {
        return 0;
    }

    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return -1;
    }
    (void)tx.refresh();
    if (!m_entries.knows(entry)) {
        return -1;
    }

    const int32_t noted_status = entry->status();
    (void)entry->release();
    if (entry->ref_cnt() != 0) {
        // Referenced again meanwhile (by an open or another thread's reference).
        return 0;
    }
    if (noted_status == Cache_W_Ready && !entry->is_watcher()) {
        // Made for a write that never completed: the object goes back to the others.
        m_global_pending_list.remove(entry->desc().file_id);
    }
    if (entry->data_lost() && m_entries.find_recorded(entry->desc().file_id) == entry) {
        // Its open found the data file missing or short: the record would keep the
        // object from being written again for good. The removal looks at the file
        // once more, so a record written anew since is left alone.
        const WQCacheDesc desc = entry->desc();
        m_entries.released(entry);   // a recorded entry stays, unheld
        int result = wq_remove_not_recorded;
        uint32_t size = 0;
        (void)remove_records_locked(&desc.file_id, 1, &result, &size, true);
        if (result == wq_remove_removed || result == wq_remove_data_file_left) {
            (void)reload_map();   // sweeps the entry out and destroys it: nobody holds it
        }
        return 0;
    }
    // Its handle ends; one outside the entry map is destroyed with it.
    m_entries.released(entry);
    return 0;
}

bool WQCacheIndex::is_valid_entry(const void *addr)
{
    if (addr == nullptr) {
        return false;
    }
    WQIndexTransaction tx(*this);
    return tx.held() && m_entries.knows(addr);
}

bool WQCacheIndex::write_refused(WQCacheEntry *entry)
{
    if (entry == nullptr) {
        return true;
    }
    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return true;
    }
    (void)tx.refresh();
    // Only a writer entry, still pending, writes; a swept one was recorded once.
    if (!m_entries.is_pending(entry) || entry->is_watcher()) {
        return true;
    }
    return m_entries.find_recorded(entry->desc().file_id) != nullptr;
}

void WQCacheIndex::uninitialize()
{
    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        // The shared list cannot be touched without the mutex: the claims of this
        // process's writers stay until it ends; its memory does not.
        m_entries.destroy_all([](WQCacheEntry *) {});
        return;
    }
    uninitialize_locked();
}

void WQCacheIndex::abandon_after_fork()
{
    trace_line(2, "WQCacheIndex::abandon_after_fork");
    m_entries.destroy_all([](WQCacheEntry *) {});
}

void WQCacheIndex::uninitialize_locked()
{
    trace_line(2, "WQCacheIndex::uninitialize");
    (void)refresh_map();
    m_entries.destroy_all([this](WQCacheEntry *entry) WQ_NO_THREAD_SAFETY_ANALYSIS {
        // A watcher's descriptor belongs to the process that writes the object.
        if (!entry->is_watcher()) {
            m_global_pending_list.remove(entry->desc().file_id);
        }
    });
}

void WQCacheIndex::delete_dir()
{
    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return;
    }
    // The entries go first, while the refresh in uninitialize can still read the
    // file; under this one hold nobody sees the steps apart.
    uninitialize_locked();
    WQIndexDirtyMark dirty(m_index_dirty);
    dirty.set();
    close_index_file();
    (void)wq_delete_cache_tree(m_cache_root);
    // Other processes hold tables of the old file: the new one must make them reload.
    m_new_file_generation = m_global_info_ref.local_version_num + 1;
    if (load_map() != 0) {
        // The shared block may still describe the deleted file: the next holder
        // rebuilds it from whatever file there is.
        dirty.leave_set();
    }
    m_new_file_generation = 0;
}
