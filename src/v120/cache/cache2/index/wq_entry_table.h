// The entries of one index: the only place where an entry is made or destroyed.
// It keeps the entry map (objects the index file records), the pending map
// (objects being written, here or by another process), the set of live handles
// and the entries swept out of the entry map while a caller held them, in step.
//
// A handle is what the table hands out for an entry and takes back in
// entry_of(); callers never look behind it.
#ifndef WQ_ENTRY_TABLE_H
#define WQ_ENTRY_TABLE_H

#include <stdint.h>
#include <string.h>
#include <map>
#include <memory_resource>
#include <unordered_set>
#include <vector>
#include "orb_conf_wqcache.h"
#include "support/util/wq_critical_section.h"
#include "v120/cache/cache2/index/wq_cache_entry.h"

// Map key: the 32 bytes of a file_id, ordered as an unsigned byte-wise compare.
struct WQCacheKey {
    unsigned char id[32];
    explicit WQCacheKey(const unsigned char *file_id) { memcpy(id, file_id, sizeof(id)); }
    bool operator<(const WQCacheKey &o) const { return memcmp(id, o.id, sizeof(id)) < 0; }
};
typedef std::pmr::map<WQCacheKey, WQCacheEntry *> wq_entry_map;

// Every change of the table is made under the index mutex (the caller's); the
// handle set is also changed under a lock of its own, so that the handle check
// needs only that one, never the cross-process mutex.
class WQEntryTable {
public:
    WQEntryTable();
    ~WQEntryTable();   // destroys whatever entries are left
    WQEntryTable(const WQEntryTable &) = delete;
    WQEntryTable &operator=(const WQEntryTable &) = delete;

    // The entry behind a handle of this table, or null; costs the same whatever
    // the number of entries. Needs no index mutex.
    WQCacheEntry *entry_of(const void *handle);
    static void *handle_of(WQCacheEntry *entry) { return entry; }

    // The rest: REQUIRES the index mutex held.
    WQCacheEntry *find_recorded(const unsigned char *file_id) const;
    WQCacheEntry *find_pending(const unsigned char *file_id) const;
    // True for an entry of either map or one swept out while held.
    bool knows(const void *entry) const;
    bool is_recorded(const WQCacheEntry *entry) const;

    // A writer (or watcher) entry for `desc` in the pending map; null when none
    // could be made or the key is taken.
    WQCacheEntry *make_pending(const WQCacheDesc *desc, bool watcher);
    // A recorded entry from `rec` at file position `pos`; null when none could be
    // made (the assertion `assert_text` says so) or the entry map already holds
    // the object (the first record keeps it).
    WQCacheEntry *make_recorded(const index_record &rec, uint32_t pos, const char *assert_text);
    // Moves a pending entry into the entry map (there first, so that it is a live
    // handle throughout). False, nothing moved, when the entry map holds the key.
    bool move_to_recorded(WQCacheEntry *entry);
    // Destroys a pending entry that nobody holds any more.
    void destroy_pending(WQCacheEntry *entry);

    // Before a reload: every recorded entry loses its position (0: not found yet).
    void forget_positions();
    // After a reload: recorded entries still without a position leave the map;
    // one that a caller holds is kept alive outside it until destroy_all.
    void sweep_unpositioned();
    // Destroys every entry; `on_pending` sees each pending entry first.
    template <class F> void destroy_all(F on_pending)
    {
        while (!m_pending.empty()) {
            WQCacheEntry *entry = m_pending.begin()->second;
            on_pending(entry);
            erase(m_pending, m_pending.begin());
            delete entry;
        }
        destroy_rest();
    }
    // Room for `more` handles, so that a load of many records grows the set once.
    void reserve(size_t more);

    size_t recorded_count() const { return m_recorded.size(); }
    size_t pending_count() const { return m_pending.size(); }
    size_t detached_count() const { return m_detached.size(); }
    template <class F> void for_each_recorded(F f) const
    {
        for (wq_entry_map::const_iterator it = m_recorded.begin(); it != m_recorded.end(); ++it) f(it->second);
    }

private:
    bool insert(wq_entry_map &map, WQCacheEntry *entry);
    void erase(wq_entry_map &map, wq_entry_map::iterator it);
    void destroy_rest();

    // Declared first: the maps and the set take their nodes from it, so that a
    // table of many entries lies in a few pages of its own instead of among the
    // entries' large blocks. Unsynchronised: changes hold the index mutex.
    std::pmr::unsynchronized_pool_resource m_node_pool;
    wq_entry_map m_recorded;
    wq_entry_map m_pending;
    std::pmr::unordered_set<const void *> m_live;   // entries of both maps
    WQ_Critical_Section m_live_lock;
    std::vector<WQCacheEntry *> m_detached;         // swept out while held
};

#endif
