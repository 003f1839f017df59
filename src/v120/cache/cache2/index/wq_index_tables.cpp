// The only ways into and out of the two entry tables: they keep m_live, the set of
// entries that the handle check accepts, equal to the entries of both maps.
#include <new>
#include "v120/cache/cache2/index/wq_cache_index.h"

// REQUIRES: m_mutex held.
bool WQCacheIndex::map_insert(wq_entry_map &map, WQCacheEntry *entry)
{
    if (entry == nullptr) {
        return false;
    }
    try {
        std::pair<wq_entry_map::iterator, bool> r =
            map.emplace(WQCacheKey(entry->m_cache_desc.file_id), entry);
        if (!r.second) {
            return false;
        }
        try {
            WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
            m_live.insert(entry);
        } catch (...) {
            // An entry the handle check would refuse must not sit in a table.
            map.erase(r.first);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

// REQUIRES: m_mutex held; `it` an element of `map`. The entry object lives on.
void WQCacheIndex::map_erase(wq_entry_map &map, wq_entry_map::iterator it)
{
    WQCacheEntry *entry = it->second;
    map.erase(it);
    // An entry may sit in the other table for a moment while it moves across
    // (inserted there before it leaves this one): it stays a live handle then.
    wq_entry_map &other = (&map == &m_entry_map) ? m_pending_map : m_entry_map;
    wq_entry_map::iterator o = other.find(WQCacheKey(entry->m_cache_desc.file_id));
    if (o == other.end() || o->second != entry) {
        WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
        m_live.erase(entry);
    }
}
