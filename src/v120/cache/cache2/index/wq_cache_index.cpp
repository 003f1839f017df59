// WQCacheIndex: construction and init, opening entries for reading and writing,
// status queries, releases, the handle check and the teardown.
#include "v120/cache/cache2/index/wq_cache_index.h"

#include <algorithm>
#include <new>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_directory.h"
#include "v120/cache/cache2/index/wq_index_dirty_mark.h"

WQCacheIndex::WQCacheIndex(WQ_Mutex *mutex, wq_pending_header *list_header, void **shared_data,
                           index_info &global_info)
    : m_mutex(mutex), m_global_info_ref(global_info), m_local_info(), m_cache_root(), m_index_file_name(),
      m_index_file_handle(nullptr), m_entry_map(&m_node_pool), m_pending_map(&m_node_pool),
      m_global_pending_list(list_header, shared_data), m_new_file_generation(0), m_index_dirty(&m_own_dirty),
      m_own_dirty(0), m_live(&m_node_pool), m_live_lock(), m_detached()
{
}

// REQUIRES: m_mutex held.
void WQCacheIndex::close_index_file()
{
    if (m_index_file_handle != nullptr) {
        wq_fclose(m_index_file_handle);
        m_index_file_handle = nullptr;
    }
}

// Runs after uninitialize: the tables are empty by then, and entries that are
// still in them are not destroyed here.
WQCacheIndex::~WQCacheIndex()
{
    if (m_index_file_handle != nullptr) {
        close_index_file();
    }
    m_entry_map.clear();
    m_pending_map.clear();
    WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
    m_live.clear();
}

int WQCacheIndex::init()
{
    // The shared m_global_info_ref is not cleared: other processes may be using it;
    // load_map sets it under the mutex.
    trace_return_check(wq::memset_s(&m_local_info, sizeof(m_local_info), 0, sizeof(m_local_info)),
                       "memset_s(&m_local_info, sizeof(m_local_info), 0, sizeof(m_local_info))");
    trace_return_check(wq::memset_s(m_index_file_name, sizeof(m_index_file_name), 0, sizeof(m_index_file_name)),
                       "memset_s(m_index_file_name, sizeof(m_index_file_name), 0, sizeof(m_index_file_name))");
    trace_return_check(wq::memset_s(m_cache_root, sizeof(m_cache_root), 0, sizeof(m_cache_root)),
                       "memset_s(m_cache_root, sizeof(m_cache_root), 0, sizeof(m_cache_root))");
    m_index_file_handle = nullptr;

    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        return -1;
    }
    const char16_t *get_cache_dir_unicode = wqcfg_get_cache_dir_unicode();
    trace_return_check(wq::wcsncpy_s(m_cache_root, sizeof(m_cache_root) / sizeof(m_cache_root[0]),
                                     get_cache_dir_unicode, (sizeof(m_cache_root) / sizeof(m_cache_root[0])) - 1),
                       "wcsncpy_s(m_cache_root, sizeof(m_cache_root)/sizeof(wchar_t), get_cache_dir_unicode, "
                       "(sizeof(m_cache_root)/sizeof(wchar_t)) -1)");
    (void)wq::snwprintf_s(m_index_file_name, sizeof(m_index_file_name) / sizeof(m_index_file_name[0]),
                          (sizeof(m_index_file_name) / sizeof(m_index_file_name[0])) - 1, u"%s" WQ_PATH_SEP u"wqcache.idx",
                          m_cache_root);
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

    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        *entry = nullptr;
        return -1;
    }
    (void)refresh_map();
    const WQCacheKey key(desc->file_id);

    wq_entry_map::iterator known = m_entry_map.find(key);
    if (known != m_entry_map.end()) {
        trace_line(2, "WQCacheIndex::open_entry found in entry map");
        WQCacheEntry *found = known->second;
        *entry = found;
        const int result = found->open(for_write);
        if (result < 0) {
            // No reference could be taken (the count is at its limit).
            *entry = nullptr;
            return -1;
        }
        (void)record_access(found);
        return result;
    }

    wq_entry_map::iterator pending = m_pending_map.find(key);
    if (pending != m_pending_map.end()) {
        trace_line(2, "WQCacheIndex::open_entry found desc in pending_map");
        WQCacheEntry *found = pending->second;
        *entry = found;
        const int result = found->open(for_write);
        if (result < 0) {
            *entry = nullptr;
            return -1;
        }
        return result;
    }

    if (m_global_pending_list.find(desc)) {
        // Another process writes the object: wait for its record. The descriptor
        // stays its writer's; this entry never takes it off the list.
        trace_line(2, "WQCacheIndex::open_entry find desc in global_pending_map");
        WQCacheEntry *watcher = new (std::nothrow) WQCacheEntry(desc);
        trace_assert(watcher != nullptr, "*entry");
        if (watcher != nullptr) {
            watcher->m_watcher = true;   // not shared yet: no lock needed
            if (!map_insert(m_pending_map, watcher)) {
                delete watcher;
                watcher = nullptr;
            }
        }
        *entry = watcher;
        return Cache_W_Pending;
    }

    if (for_write == 0) {
        trace_line(2, "WQCacheIndex::open_entry open for read, Cache not exist");
        *entry = nullptr;
        return Cache_Not_Open;
    }

    // Only a full list is worth a pass over every slot for writers that ended.
    if (m_global_pending_list.is_full() && m_global_pending_list.reap_dead_owners() == 0) {
        trace_line(0, "WQCacheIndex::open_entry global pending list is full.");
        *entry = nullptr;
        return Cache_W_Full;
    }

    // This process becomes the object's writer.
    m_global_pending_list.add(desc);
    WQCacheEntry *writer = new (std::nothrow) WQCacheEntry(desc);
    trace_assert(writer != nullptr, "*entry");
    if (writer != nullptr && !map_insert(m_pending_map, writer)) {
        delete writer;
        writer = nullptr;
    }
    if (writer == nullptr) {
        // No entry will ever release the claim: give the object back to the others.
        m_global_pending_list.remove(desc->file_id);
        *entry = nullptr;
        return Cache_W_Ready;
    }
    *entry = writer;
    trace_line(2, "WQCacheIndex::open_entry new entry for write" << " status = " << (int)writer->m_status);
    return Cache_W_Ready;
}

int WQCacheIndex::query_entry_status(WQCacheEntry *entry, cache_head *head)
{
    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        return -1;
    }
    (void)refresh_map();
    trace_line(2, "WQCacheIndex::query_entry_status");
    if (!knows_entry(entry)) {
        // The refresh swept and destroyed it.
        return -1;
    }

    int32_t status;
    {
        WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
        status = entry->m_status;
        if (status == Cache_R_Ready && head != nullptr) {
            *head = entry->m_cache_head;
        }
    }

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

    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        return -1;
    }
    (void)refresh_map();
    if (!knows_entry(entry)) {
        return -1;
    }

    int32_t noted_status;
    {
        WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
        noted_status = entry->m_status;
    }
    (void)entry->release();
    uint8_t ref_cnt;
    {
        WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
        ref_cnt = entry->m_ref_cnt;
    }

    if (ref_cnt == 0 && noted_status == Cache_W_Ready) {
        // Made for a write that never completed: nobody holds it any more.
        if (!entry->m_watcher) {
            m_global_pending_list.remove(entry->m_cache_desc.file_id);
        }
        wq_entry_map::iterator it = m_pending_map.find(WQCacheKey(entry->m_cache_desc.file_id));
        if (it != m_pending_map.end() && it->second == entry) {
            map_erase(m_pending_map, it);
            delete entry;
        }
    }
    return 0;
}

bool WQCacheIndex::is_valid_entry(const void *addr)
{
    if (addr == nullptr) {
        return false;
    }
    // m_live is this process's own: the cross-process mutex adds nothing here and
    // would cost every call on a handle a round of system calls.
    WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
    return m_live.count(addr) != 0;
}

bool WQCacheIndex::write_refused(WQCacheEntry *entry)
{
    if (entry == nullptr) {
        return true;
    }
    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        return true;
    }
    (void)refresh_map();
    if (m_live.count(entry) == 0) {
        return true;
    }
    {
        WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
        if (entry->m_watcher) {
            return true;
        }
    }
    // m_cache_desc never changes after construction: no entry lock needed.
    return m_entry_map.find(WQCacheKey(entry->m_cache_desc.file_id)) != m_entry_map.end();
}

void WQCacheIndex::uninitialize()
{
    WQ_Mutex_Hold guard(*m_mutex);
    // Without the mutex only this process's own objects go; the shared list keeps
    // its descriptors until their owner is found gone.
    uninitialize_locked(guard.held());
}

// REQUIRES: m_mutex held when `shared` is true.
void WQCacheIndex::uninitialize_locked(bool shared)
{
    trace_line(2, "WQCacheIndex::uninitialize");
    if (shared) {
        (void)refresh_map();
    }

    while (!m_pending_map.empty()) {
        wq_entry_map::iterator it = m_pending_map.begin();
        WQCacheEntry *entry = it->second;
        // A watcher's descriptor belongs to the process that writes the object.
        if (shared && !entry->m_watcher) {
            m_global_pending_list.remove(entry->m_cache_desc.file_id);
        }
        map_erase(m_pending_map, it);
        delete entry;
    }
    while (!m_entry_map.empty()) {
        wq_entry_map::iterator it = m_entry_map.begin();
        WQCacheEntry *entry = it->second;
        map_erase(m_entry_map, it);
        delete entry;
    }
    for (size_t i = 0; i < m_detached.size(); ++i) {
        delete m_detached[i];
    }
    m_detached.clear();
    WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
    m_live.clear();
}

void WQCacheIndex::delete_dir()
{
    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        return;
    }
    // The entries go first, while the refresh in uninitialize can still read the
    // file; under this one hold nobody sees the steps apart.
    uninitialize_locked();
    WQIndexDirtyMark dirty(m_index_dirty);
    dirty.set();
    (void)DeleteDirectoryW(m_cache_root, 0);
    // Other processes hold tables of the old file: the new one must make them reload.
    m_new_file_generation = m_global_info_ref.local_version_num + 1;
    if (load_map() != 0) {
        // The shared block may still describe the deleted file: the next holder
        // rebuilds it from whatever file there is.
        dirty.leave_set();
    }
    m_new_file_generation = 0;
}

// REQUIRES: m_mutex held.
bool WQCacheIndex::knows_entry(const void *addr) const
{
    if (addr == nullptr) {
        return false;
    }
    if (m_live.count(addr) != 0) {
        return true;
    }
    return std::find(m_detached.begin(), m_detached.end(), addr) != m_detached.end();
}
