// WQCacheIndex: construction and init, opening entries for reading and writing,
// status queries, releases, the handle check and the teardown.
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/tree/wq_cache_tree.h"

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_directory.h"
#include "v120/cache/cache2/index/entry/wq_entry_root.h"
#include "v120/cache/cache2/index/lock/wq_index_transaction.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"

namespace {

// The root as the entries keep it: its first 255 units.
const char16_t *kept_root(const char16_t *root)
{
    char16_t units[wq_path_units];
    memset(units, 0, sizeof(units));
    (void)wq::wcsncpy_s(units, wq_path_units, root, wq_path_units - 1);
    return wq_entry_root(units);
}

} // namespace

WQCacheIndex::WQCacheIndex(WQ_Mutex *mutex, wq_pending_header *list_header, void **shared_data,
                           index_info &global_info, uint32_t *dirty_flag, const char16_t *root,
                           wq_access_stamps *stamps)
    : m_lock(mutex), m_shared(global_info, dirty_flag), m_stamps(stamps, index_header_size, index_record_size), m_local(), m_local_info(),
      m_table_stale(false),
      m_root_source(root != nullptr ? root : wqcfg_get_cache_dir_unicode()), m_cache_root(), m_index_file_name(),
      m_entries(kept_root(m_root_source)),
      m_global_pending_list(list_header, shared_data), m_index_file(m_index_file_name), m_deletions_due(false), m_read_only(false)
{
}

// Runs after uninitialize: the table is empty by then. The kept index file
// closes with its handle; the tree's directories are let go of as well.
WQCacheIndex::~WQCacheIndex() { wq_tree_forget_dirs(); }

int WQCacheIndex::init()
{
    // The shared block is not cleared: other processes may be using it;
    // load_map sets it under the mutex.
    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return -1;
    }
    if (!m_entries.usable()) {
        trace_line(0, "wqcache: no handle values left in this process (every table epoch was used by earlier "
                      "initialisations, or the root could not be kept): refused rather than reuse a value");
        return -1;
    }
    trace_return_check(wq::memset_s(&m_local_info, sizeof(m_local_info), 0, sizeof(m_local_info)),
                       "memset_s(&m_local_info, sizeof(m_local_info), 0, sizeof(m_local_info))");
    const char16_t *get_cache_dir_unicode = m_root_source;
    trace_return_check(wq::wcsncpy_s(m_cache_root, sizeof(m_cache_root) / sizeof(m_cache_root[0]),
                                     get_cache_dir_unicode, (sizeof(m_cache_root) / sizeof(m_cache_root[0])) - 1),
                       "wcsncpy_s(m_cache_root, sizeof(m_cache_root)/sizeof(wchar_t), get_cache_dir_unicode, "
                       "(sizeof(m_cache_root)/sizeof(wchar_t)) -1)");
    (void)wq_index_file_path(m_index_file_name, m_cache_root);
    const int load_map_ret = load_map();
    trace_line(2, "WQCacheIndex::init index_file: load_map_ret=" << load_map_ret);
    return 0;
}

int WQCacheIndex::open_entry(const WQCacheDesc *desc, unsigned char for_write, void **handle)
{
    if (desc == nullptr) {
        return Cache_Not_Open;
    }
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;

    int hit = 0;
    if (open_hit(desc, for_write, handle, &hit)) {
        return hit;
    }

    bool finish = false;
    WQEntryTable::Found opened = {nullptr, nullptr, false};
    int result;
    // The access record's lines follow the entry's lines of its open, which
    // ends (the bytes read) after the hold.
    wq::TraceHold access_lines(false);
    {
        WQIndexTransaction tx(*this);
        if (!tx.held()) {
            return -1;
        }
        const bool in_step = tx.refresh() == 0;
        result = open_entry_locked(desc, for_write, &opened, &finish, in_step, &access_lines);
        // Counted under the mutex, where the shared state was just checked
        // whole: a file cut afterwards is never touched outside a hold.
        if (result == Cache_R_Ready) wq_shared_count(wq_counter_hits);
        if (result == Cache_W_Ready || result == Cache_Not_Open) wq_shared_count(wq_counter_misses);
    }
    // The bytes are read with the mutex released: the data file was opened under
    // it, so no eviction could remove it first, and the caller holds a reference.
    if (finish) {
        result = opened.entry->finish_open();
    }
    access_lines.write();
    *handle = opened.handle;
    return result;
}

int WQCacheIndex::open_entry_locked(const WQCacheDesc *desc, unsigned char for_write, WQEntryTable::Found *opened,
                                    bool *finish, bool in_step, wq::TraceHold *access_lines)
{
    const WQEntryTable::Found found = m_entries.find(desc->file_id);
    if (found.entry != nullptr) {
        trace_line(2, (found.recorded ? "WQCacheIndex::open_entry found in entry map"
                                      : "WQCacheIndex::open_entry found desc in pending_map"));
        if (!found.recorded && for_write != 0 && in_step && found.entry->is_watcher() &&
            !m_global_pending_list.find(desc)) {
            // The writer it waited for ended without a record (released unwritten,
            // or died): nobody else will write the object, so this open does.
            return take_over_write(found, desc, opened);
        }
        // The flag decides nothing for an object the table holds.
        const int result = found.entry->begin_open(for_write);
        if (result < 0) {
            // No reference could be taken (the count is at its limit).
            return -1;
        }
        *opened = found;
        *finish = result == Cache_R_Ready;
        // A table that lags behind may hold the entry at a position that another
        // object's record has taken since: its access record is not written then.
        if (found.recorded && in_step) {
            access_lines->begin();
            (void)record_access(found.entry);
            access_lines->end();
        }
        return result;
    }

    // An open for writing asks the claims of writers listed nowhere here by
    // taking its own (add), in the same call.
    if (m_global_pending_list.find(desc, for_write == 0)) {
        return watch(desc, opened);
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

    if (m_read_only) {
        trace_line(0, "WQCacheIndex::open_entry the cache root " << (const char16_t *)m_cache_root
                          << " is read-only for this process: no writer made");
        return -1;
    }

    if (!in_step) {
        // The table may lag behind the file: the object may be recorded in the
        // part not read, and a writer made now would be its second.
        trace_line(0, "WQCacheIndex::open_entry index not refreshed: no writer made on a table that may lag behind");
        return -1;
    }

    // This process becomes the object's writer, unless another claims it.
    if (!m_global_pending_list.add(desc)) {
        return watch(desc, opened);
    }
    if (m_deletions_due) clear_evicted_data_file(desc->file_id);
    *opened = m_entries.make_pending(desc, false);
    if (opened->entry == nullptr) {
        // No entry will ever release the claim: give the object back to the others.
        m_global_pending_list.remove(desc->file_id);
        return Cache_W_Ready;
    }
    trace_line(2, "WQCacheIndex::open_entry new entry for write" << " status = " << (int)opened->entry->status());
    return Cache_W_Ready;
}

// Another process writes the object: wait for its record. The descriptor stays
// its writer's; this entry never takes it off the list.
int WQCacheIndex::watch(const WQCacheDesc *desc, WQEntryTable::Found *opened)
{
    trace_line(2, "WQCacheIndex::open_entry find desc in global_pending_map");
    *opened = m_entries.make_pending(desc, true);
    return Cache_W_Pending;
}

int WQCacheIndex::take_over_write(const WQEntryTable::Found &watcher, const WQCacheDesc *desc,
                                  WQEntryTable::Found *opened)
{
    if (m_global_pending_list.is_full() && m_global_pending_list.reap_dead_owners() == 0) {
        trace_line(0, "WQCacheIndex::open_entry global pending list is full.");
        return Cache_W_Full;
    }
    if (!watcher.entry->become_writer()) {
        return -1;   // no reference could be taken (the count is at its limit)
    }
    // Its find just now asked the claims too: nobody else holds one.
    (void)m_global_pending_list.add(desc);
    *opened = watcher;
    trace_line(2, "WQCacheIndex::open_entry writer gone, watcher entry takes the write"
                      << " status = " << (int)watcher.entry->status());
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
    // A release that ends nothing changes nothing that the table or any other
    // process sees: the entry's own lock is enough.
    if (entry->release_unless_index_needed()) {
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

// Looked at under the process's own lock alone, as this process's table has
// it: a put holds the index mutex twice at most (its open, its record). A
// record another process appended meanwhile, that the table has not read yet,
// is found by the record's hold, which refuses the write then; and the data
// file already placed under the object's name keeps it (a name is never
// replaced), so nothing changes either way.
bool WQCacheIndex::write_refused(WQCacheEntry *entry, uint32_t *generation)
{
    WQHitHold hold(*this);
    *generation = m_local_info.local_version_num;
    // Only a writer entry, still pending, writes; a swept one was recorded once.
    if (!m_entries.is_pending(entry) || entry->is_watcher()) {
        return true;
    }
    return m_entries.find_recorded(entry->desc().file_id) != nullptr;
}

template <class EntryWrite> int WQCacheIndex::write_object(WQCacheEntry *entry, EntryWrite entry_write)
{
    // An object is written once, by its one writer: other processes keep its
    // recorded size.
    uint32_t generation = wq_no_generation;
    if (entry == nullptr || write_refused(entry, &generation)) {
        return -1;
    }
    const int ret = entry_write();
    if (ret != 0) {
        return ret;
    }
    const int recorded = write_entry(entry, generation);
    if (recorded != 0) {
        // Unwritten again: nothing reports it ready, and its last release gives
        // the object back to the other processes.
        entry->mark_unwritten();
        return recorded;
    }
    return 0;
}

int WQCacheIndex::write(WQCacheEntry *entry, cache_head *head, const unsigned char *data)
{
    return write_object(entry, [&] { return entry->write(head, data); });
}

int WQCacheIndex::write_raw(WQCacheEntry *entry, const unsigned char *data, uint32_t size, cache_head *head)
{
    return write_object(entry, [&] { return entry->write_raw_data(head, size, data); });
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

// The index mutex is the parent's: it is not taken, and no other thread of the
// child uses the index (see the header).
void WQCacheIndex::abandon_after_fork() WQ_NO_THREAD_SAFETY_ANALYSIS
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
    if (m_read_only) {
        trace_line(0, "WQCacheIndex::delete_dir the cache root " << (const char16_t *)m_cache_root
                          << " is read-only for this process: nothing deleted");
        return;
    }
    // The entries go first, while the refresh in uninitialize can still read the
    // file; under this one hold nobody sees the steps apart.
    uninitialize_locked();
    WQIndexDirtyMark dirty = m_shared.mark();
    dirty.set();
    close_index_file();
    (void)wq_delete_cache_tree(m_cache_root);
    // Other processes hold tables of the old file: the new one comes a generation
    // up (WQSharedIndexState::new_file_generation), so that they reload.
    if (load_map() != 0) {
        // The shared block may still describe the deleted file: the next holder
        // rebuilds it from whatever file there is.
        dirty.leave_set();
    }
}
