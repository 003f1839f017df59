#include "v120/cache/cache2/index/wq_entry_table.h"

#include <algorithm>
#include <new>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_mutex.h"

WQEntryTable::WQEntryTable()
    : m_node_pool(), m_recorded(&m_node_pool), m_pending(&m_node_pool), m_live(&m_node_pool), m_live_lock(),
      m_detached()
{
}

WQEntryTable::~WQEntryTable()
{
    // No callback work is left at this point. It has to run before the members go, as the slots'
    // own destructor does not destroy entries.
    destroy_all([](WQCacheEntry *) {});
}

WQCacheEntry *WQEntryTable::entry_of(const void *handle)
{
    if (handle == nullptr) {
        return nullptr;
    }
    WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
    if (m_live.count(handle) == 0) {
        return nullptr;
    }
    return static_cast<WQCacheEntry *>(const_cast<void *>(handle));
}

WQCacheEntry *WQEntryTable::find_recorded(const unsigned char *file_id) const
{
    wq_entry_map::const_iterator it = m_recorded.find(WQCacheKey(file_id));
    return it == m_recorded.end() ? nullptr : it->second;
}

WQCacheEntry *WQEntryTable::find_pending(const unsigned char *file_id) const
{
    wq_entry_map::const_iterator it = m_pending.find(WQCacheKey(file_id));
    return it == m_pending.end() ? nullptr : it->second;
}

bool WQEntryTable::knows(const void *entry) const
{
    if (entry == nullptr) {
        return false;
    }
    if (m_live.count(entry) != 0) {
        return true;
    }
    return std::find(m_detached.begin(), m_detached.end(), entry) != m_detached.end();
}

bool WQEntryTable::is_recorded(const WQCacheEntry *entry) const
{
    return find_recorded(entry->desc().file_id) != nullptr;
}

WQCacheEntry *WQEntryTable::make_pending(const WQCacheDesc *desc, bool watcher)
{
    WQCacheEntry *entry = new (std::nothrow) WQCacheEntry(desc);
    trace_assert(entry != nullptr, "*entry");
    if (entry == nullptr) {
        return nullptr;
    }
    if (watcher) {
        entry->make_watcher();
    }
    if (!insert(m_pending, entry)) {
        delete entry;
        return nullptr;
    }
    return entry;
}

WQCacheEntry *WQEntryTable::make_recorded(const index_record &rec, uint32_t pos, const char *assert_text)
{
    WQCacheEntry *entry = new (std::nothrow) WQCacheEntry(&rec);
    trace_assert(entry != nullptr, assert_text);
    if (entry == nullptr) {
        return nullptr;
    }
    entry->set_offset((int32_t)pos);
    if (!insert(m_recorded, entry)) {
        delete entry;
        return nullptr;
    }
    return entry;
}

bool WQEntryTable::move_to_recorded(WQCacheEntry *entry)
{
    const WQCacheKey key(entry->desc().file_id);
    wq_entry_map::iterator pending = m_pending.find(key);
    if (!insert(m_recorded, entry)) {
        return false;
    }
    if (pending != m_pending.end() && pending->second == entry) {
        erase(m_pending, pending);
    }
    return true;
}

void WQEntryTable::destroy_pending(WQCacheEntry *entry)
{
    wq_entry_map::iterator it = m_pending.find(WQCacheKey(entry->desc().file_id));
    if (it != m_pending.end() && it->second == entry) {
        erase(m_pending, it);
        delete entry;
    }
}

void WQEntryTable::forget_positions()
{
    for (wq_entry_map::iterator it = m_recorded.begin(); it != m_recorded.end(); ++it) {
        it->second->set_offset(0);
    }
}

void WQEntryTable::sweep_unpositioned()
{
    for (wq_entry_map::iterator it = m_recorded.begin(); it != m_recorded.end();) {
        WQCacheEntry *entry = it->second;
        bool held = false;
        if (entry->offset_and_held(&held) != 0) {
            ++it;
            continue;
        }
        wq_entry_map::iterator next = it;
        ++next;
        erase(m_recorded, it);
        it = next;
        if (!held) {
            delete entry;
            continue;
        }
        try {
            m_detached.push_back(entry);
        } catch (...) {
            // No room to remember it: better kept alive for good than destroyed
            // under a caller.
        }
    }
}

void WQEntryTable::destroy_rest()
{
    while (!m_recorded.empty()) {
        WQCacheEntry *entry = m_recorded.begin()->second;
        erase(m_recorded, m_recorded.begin());
        delete entry;
    }
    for (size_t i = 0; i < m_detached.size(); ++i) {
        delete m_detached[i];
    }
    m_detached.clear();
    WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
    m_live.clear();
}

void WQEntryTable::reserve(size_t more)
{
    try {
        WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
        m_live.reserve(m_live.size() + more);
    } catch (...) {
        // The inserts grow it as they go.
    }
}

bool WQEntryTable::insert(wq_entry_map &map, WQCacheEntry *entry)
{
    try {
        std::pair<wq_entry_map::iterator, bool> r = map.emplace(WQCacheKey(entry->desc().file_id), entry);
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

void WQEntryTable::erase(wq_entry_map &map, wq_entry_map::iterator it)
{
    WQCacheEntry *entry = it->second;
    map.erase(it);
    // An entry may sit in the other map for a moment while it moves across: it
    // stays a live handle then.
    wq_entry_map &other = (&map == &m_recorded) ? m_pending : m_recorded;
    wq_entry_map::iterator o = other.find(WQCacheKey(entry->desc().file_id));
    if (o == other.end() || o->second != entry) {
        WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
        m_live.erase(entry);
    }
}
