// The entries of one index: the only place where an entry is made or destroyed.
// It keeps the entries in slots (WQEntrySlots), the entry map (objects the index
// file records), the pending map (objects being written, here or by another
// process) and the entries swept out of the entry map while a caller held them,
// in step, and it gives out and checks the handles.
//
// A handle is an opaque value as wide as a pointer: this table's epoch (a
// process-wide count of tables made), the generation of the entry's slot and the
// slot's index. An entry has one handle from its making to its destruction, held
// or not, so a later open of a known object hands out the same value. The handle
// ends when the entry is destroyed: the slot's generation moves on, a slot whose
// generations are used up is retired, and a table made once every epoch has been
// used makes no entries (usable() is false). So no handle value is ever accepted
// for a second entry in the life of the process.
#ifndef WQ_ENTRY_TABLE_H
#define WQ_ENTRY_TABLE_H

#include <stdint.h>
#include <string.h>
#include <vector>
#include "orb_conf_wqcache.h"
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"
#include "v120/cache/cache2/index/table/wq_entry_key_map.h"
#include "v120/cache/cache2/index/table/wq_entry_slots.h"

// Every change of the table is made under the index mutex (the caller's). The
// handle check reads only the slots' atomic handles, so it needs no lock at all.
class WQEntryTable {
public:
    // `root`: the cache root as wq_entry_root keeps it; entries are made under it.
    explicit WQEntryTable(const char16_t *root);
    ~WQEntryTable();   // destroys whatever entries are left
    WQEntryTable(const WQEntryTable &) = delete;
    WQEntryTable &operator=(const WQEntryTable &) = delete;

    // False when this table can make no entry: the process has used every
    // epoch, or the root could not be kept.
    bool usable() const { return m_epoch != 0 && m_root != nullptr; }

    // The entry behind a handle of this table that is still valid, or null; a
    // few loads and compares whatever the number of entries. Needs no lock.
    WQCacheEntry *entry_of(const void *handle) const;

    // An entry with its handle and the map it is in.
    struct Found {
        WQCacheEntry *entry;   // null: neither map holds the object
        void *handle;
        bool recorded;         // in the entry map; else in the pending map
    };

    // The rest: REQUIRES the index mutex held.
    // The object's entry in either map (the entry map first), in one call.
    Found find(const unsigned char *file_id) const;
    WQCacheEntry *find_recorded(const unsigned char *file_id) const;
    WQCacheEntry *find_pending(const unsigned char *file_id) const;
    // True for an entry of either map or one swept out while held.
    bool knows(const void *entry) const;
    bool is_recorded(const WQCacheEntry *entry) const;
    bool is_pending(const WQCacheEntry *entry) const;

    // A writer (or watcher) entry for `desc` in the pending map, held by its
    // opener, with its handle; a null entry when none could be made or the key
    // is taken.
    Found make_pending(const WQCacheDesc *desc, bool watcher);
    // A recorded entry from `rec` at file position `pos`; null when none could be
    // made (the assertion `assert_text` says so) or the entry map already holds
    // the object (the first record keeps it).
    WQCacheEntry *make_recorded(const index_record &rec, uint32_t pos, const char *assert_text);
    // Moves a pending entry into the entry map. False, nothing moved, when the
    // entry map holds the key.
    bool move_to_recorded(WQCacheEntry *entry);
    // Destroys a pending entry that nobody holds any more.
    void destroy_pending(WQCacheEntry *entry);
    // The entry's last reference went: an entry outside the entry map (pending,
    // or swept out while held) is destroyed; a recorded one stays, its handle valid.
    void released(WQCacheEntry *entry);

    // Before a reload: every recorded entry loses its position (0: not found yet).
    void forget_positions();
    // After a reload: recorded entries still without a position leave the map;
    // one that a caller holds stays alive outside it, its handle valid, until
    // its last release or destroy_all.
    void sweep_unpositioned();
    // Destroys every entry (each handle ends); `on_pending` sees each pending
    // entry first, in key order, as the recorded ones are destroyed after them.
    template <class F> void destroy_all(F on_pending)
    {
        for (uint32_t slot : sorted_or_any(m_pending)) {
            WQCacheEntry *entry = m_slots.at(slot).entry();
            on_pending(entry);
            (void)m_pending.erase(entry->desc().file_id, slot);
            destroy(slot);
        }
        destroy_rest();
    }
    // Room for `more` recorded entries, so that a load grows its map once.
    void reserve(size_t more);

    size_t recorded_count() const { return m_recorded.size(); }
    size_t pending_count() const { return m_pending.size(); }
    size_t detached_count() const { return m_detached; }

private:
    // Slots of the map in key order; in any order when no room is left to sort.
    std::vector<uint32_t> sorted_or_any(const WQEntryKeyMap &map) const;
    bool slot_of(const WQCacheEntry *entry, uint32_t *slot) const;
    // A slot with `entry` made in it by `make` (placement-constructing), or null.
    template <class Make> WQCacheEntry *make_entry(Make make, uint32_t *slot);
    void destroy(uint32_t slot);
    void destroy_rest();

    const uint32_t m_epoch;        // 0: none left
    const char16_t *const m_root;
    WQEntrySlots m_slots;
    WQEntryKeyMap m_recorded;
    WQEntryKeyMap m_pending;
    size_t m_detached;
};

#endif
