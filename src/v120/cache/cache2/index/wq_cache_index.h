// The one index object of a process: its tables of entries, its view of the index
// file's state and the global pending list.
#ifndef WQ_CACHE_INDEX_H
#define WQ_CACHE_INDEX_H

#include <stdint.h>
#include <string.h>
#include <map>
#include <memory_resource>
#include <unordered_set>
#include <vector>
#include "orb_conf_wqcache.h"
#include "support/util/wq_critical_section.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_entry.h"
#include "v120/cache/cache2/index/wq_index_format.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

// Map key: the 32 bytes of a file_id, ordered as an unsigned byte-wise compare.
struct WQCacheKey {
    unsigned char id[32];
    explicit WQCacheKey(const unsigned char *file_id) { memcpy(id, file_id, sizeof(id)); }
    bool operator<(const WQCacheKey &o) const { return memcmp(id, o.id, sizeof(id)) < 0; }
};
typedef std::pmr::map<WQCacheKey, WQCacheEntry *> wq_entry_map;

// The nodes of both entry tables and of the handle set come from a pool of their
// own, so that a table of many entries lies in a few pages of its own instead of
// among the entries' large blocks, and a lookup walks memory that stays cached.
// A base of the index, so that it is built before the tables and outlives them.
// Unsynchronised: every table change holds the index mutex.
struct WQIndexNodePool {
    std::pmr::unsynchronized_pool_resource m_node_pool;
};

enum { wq_max_cache_root_units = 181 }; // longer roots would cut data file names

class WQCacheIndex : private WQIndexNodePool {
public:
    // Binds the shared state; does not lock or load (see init).
    WQCacheIndex(WQ_Mutex *mutex, wq_pending_header *list_header, void **shared_data,
                 index_info &global_info);
    ~WQCacheIndex();
    WQCacheIndex(const WQCacheIndex &) = delete;
    WQCacheIndex &operator=(const WQCacheIndex &) = delete;

    // Each of these takes m_mutex for its whole run.
    // -1 when the index mutex cannot be taken (nothing loaded).
    int init();
    int open_entry(const WQCacheDesc *desc, unsigned char for_write, WQCacheEntry **entry);
    int query_entry_status(WQCacheEntry *entry, cache_head *head);
    int release_entry(WQCacheEntry *entry, uint32_t unused);
    bool is_valid_entry(const void *addr);
    void uninitialize();
    int write_entry(WQCacheEntry *entry);
    // True when the entry's bytes must not be written: the entry map already
    // records its object, the entry watches another process's write of it (an
    // object has one writer), or it is no longer one of this index's.
    bool write_refused(WQCacheEntry *entry);
    // Under one hold of m_mutex: deletes the cache root, destroys every entry and
    // loads a fresh, empty index one generation above the old one.
    void delete_dir();

    // REQUIRES: m_mutex held.
    int load_map();
    int refresh_map();
    int reload_map();
    int record_access(WQCacheEntry *entry);
    int remove_old_entries_from_index_file();

    WQ_Mutex *m_mutex;
    index_info &m_global_info_ref;
    index_info m_local_info;
    char16_t m_cache_root[256];
    char16_t m_index_file_name[256];
    WQ_FILE *m_index_file_handle;
    wq_entry_map m_entry_map;
    wq_entry_map m_pending_map;
    WQSharedPendingList m_global_pending_list;

    // Generation that load_map gives a newly created index file (wqcache_delete_dir
    // raises it above the old file's so that other processes reload).
    uint32_t m_new_file_generation;

    // Shared flag of an index operation under way (wq_shared_room::index_dirty);
    // points at m_own_dirty until the module binds the shared one.
    uint32_t *m_index_dirty;
    uint32_t m_own_dirty;

private:
    // REQUIRES: m_mutex held. Keep m_live in step with both maps.
    bool map_insert(wq_entry_map &map, WQCacheEntry *entry);  // false: key taken, nothing done
    void map_erase(wq_entry_map &map, wq_entry_map::iterator it);
    // Adopts the record at `pos` for a pending entry, or makes a new entry for it.
    // REQUIRES: m_mutex held.
    void adopt_record(const index_record &rec, uint32_t pos, bool look_in_entry_map, const char *assert_text);
    // -2: an old version found where no cleanup may run (may_clean_old_version false).
    int load_map_once(bool may_clean_old_version);
    // The generation for an index file made now: m_new_file_generation, raised above
    // the shared block's when other processes may hold tables of an older file.
    uint32_t new_file_generation() const;
    // REQUIRES: m_mutex held.
    void uninitialize_locked(bool shared = true);
    // Closes m_index_file_handle when it is open. REQUIRES: m_mutex held.
    void close_index_file();
    // True when addr is an entry of either map or a detached one (memory still ours).
    // REQUIRES: m_mutex held.
    bool knows_entry(const void *addr) const;
    // Rebuilds m_global_info_ref from the index file when *m_index_dirty shows that
    // the previous holder of m_mutex died with the two out of step; clears the flag.
    // 0, or -1 when the file could be neither read nor made anew (flag left set).
    // REQUIRES: m_mutex held.
    int recover_index_state();

    // Entries of both maps: the handle check. Changed with both m_mutex and
    // m_live_lock held, so either one is enough to read it: the handle check takes
    // only the process-local m_live_lock, never the cross-process mutex, since the
    // set belongs to this process alone.
    std::pmr::unordered_set<const void *> m_live;
    WQ_Critical_Section m_live_lock;
    std::vector<WQCacheEntry *> m_detached;    // swept out of m_entry_map while held
};

#endif
