#include "v120/cache/cache2/index/table/wq_entry_table.h"

#include <string.h>
#include <algorithm>
#include <atomic>
#include <new>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/entry/wq_entry_root.h"

namespace {

// Handle bits, from the top: the table's epoch, the slot's generation, the slot's
// index + 1. A handle is as wide as a pointer; a build may narrow the first two
// (tests of their wrap do).
#if !defined(WQ_HANDLE_EPOCH_BITS)
#if UINTPTR_MAX > 0xFFFFFFFFu
#define WQ_HANDLE_EPOCH_BITS 16
#define WQ_HANDLE_GENERATION_BITS 24
#else
#define WQ_HANDLE_EPOCH_BITS 5
#define WQ_HANDLE_GENERATION_BITS 7
#endif
#endif
const unsigned wq_epoch_bits = WQ_HANDLE_EPOCH_BITS;
const unsigned wq_generation_bits = WQ_HANDLE_GENERATION_BITS;
const unsigned wq_slot_bits = UINTPTR_MAX > 0xFFFFFFFFu ? 24 : 20;
static_assert(wq_epoch_bits >= 1 && wq_generation_bits >= 1 &&
                  wq_epoch_bits + wq_generation_bits + wq_slot_bits <= sizeof(uintptr_t) * 8,
              "handle layout");
const uintptr_t wq_slot_mask = ((uintptr_t)1 << wq_slot_bits) - 1;
const uint32_t wq_last_generation = (uint32_t)(((uint64_t)1 << wq_generation_bits) - 1);
const uint32_t wq_last_epoch = (uint32_t)(((uint64_t)1 << wq_epoch_bits) - 1);

// 1, 2, ... for the tables of this process, 0 once every epoch has been used: a
// table of a later epoch value would accept the handles of an earlier one.
uint32_t next_epoch()
{
    static std::atomic<uint32_t> epochs{0};
    uint32_t e = epochs.load(std::memory_order_relaxed);
    do {
        if (e >= wq_last_epoch) return 0;
    } while (!epochs.compare_exchange_weak(e, e + 1, std::memory_order_relaxed));
    return e + 1;
}

} // namespace

WQEntryTable::WQEntryTable(const char16_t *root)
    : m_epoch(next_epoch()), m_root(root), m_slots((uint32_t)wq_slot_mask), m_recorded(m_slots),
      m_pending(m_slots), m_detached(0)
{
}

WQEntryTable::~WQEntryTable()
{
    destroy_all([](WQCacheEntry *) {});
}

WQCacheEntry *WQEntryTable::entry_of(const void *handle) const
{
    const uintptr_t value = (uintptr_t)handle;
    if (m_epoch == 0 || (value >> (wq_slot_bits + wq_generation_bits)) != m_epoch) {
        return nullptr;
    }
    const uintptr_t slot1 = value & wq_slot_mask;
    if (slot1 == 0 || slot1 > m_slots.count()) {
        return nullptr;
    }
    WQEntrySlot &s = m_slots.at((uint32_t)(slot1 - 1));
    // Acquire: the entry that the handle was stored for is made and seen whole.
    if (s.handle.load(std::memory_order_acquire) != value) {
        return nullptr;
    }
    return s.entry();
}

bool WQEntryTable::slot_of(const WQCacheEntry *entry, uint32_t *slot) const
{
    const uint32_t s = entry->m_slot;
    if (s >= m_slots.count() || m_slots.at(s).entry() != entry || m_slots.at(s).place == wq_slot_free) {
        return false;
    }
    *slot = s;
    return true;
}

WQEntryTable::Found WQEntryTable::find(const unsigned char *file_id) const
{
    Found f = {nullptr, nullptr, true};
    uint32_t slot = 0;
    if (!m_recorded.find(file_id, &slot)) {
        f.recorded = false;
        if (!m_pending.find(file_id, &slot)) return f;
    }
    WQEntrySlot &s = m_slots.at(slot);
    f.entry = s.entry();
    f.handle = (void *)s.handle.load(std::memory_order_relaxed);
    return f;
}

WQCacheEntry *WQEntryTable::find_recorded(const unsigned char *file_id) const
{
    uint32_t slot = 0;
    return m_recorded.find(file_id, &slot) ? m_slots.at(slot).entry() : nullptr;
}

WQCacheEntry *WQEntryTable::find_pending(const unsigned char *file_id) const
{
    uint32_t slot = 0;
    return m_pending.find(file_id, &slot) ? m_slots.at(slot).entry() : nullptr;
}

bool WQEntryTable::knows(const void *entry) const
{
    uint32_t slot = 0;
    return entry != nullptr && m_slots.index_of(entry, &slot) && m_slots.at(slot).place != wq_slot_free;
}

bool WQEntryTable::is_recorded(const WQCacheEntry *entry) const
{
    uint32_t slot = 0;
    return slot_of(entry, &slot) && m_slots.at(slot).place == wq_slot_recorded;
}

bool WQEntryTable::is_pending(const WQCacheEntry *entry) const
{
    uint32_t slot = 0;
    return slot_of(entry, &slot) && m_slots.at(slot).place == wq_slot_pending;
}

template <class Make> WQCacheEntry *WQEntryTable::make_entry(Make make, uint32_t *slot)
{
    if (m_epoch == 0 || m_root == nullptr || !m_slots.take(slot)) {
        return nullptr;
    }
    WQEntrySlot &s = m_slots.at(*slot);
    WQCacheEntry *entry = make(s.room);
    if (entry == nullptr) {
        m_slots.give_back(*slot);
        return nullptr;
    }
    entry->m_slot = *slot;
    // Release: whoever checks the handle sees the entry as it was made.
    s.handle.store(((uintptr_t)m_epoch << (wq_slot_bits + wq_generation_bits)) |
                       ((uintptr_t)s.generation << wq_slot_bits) | (uintptr_t)(*slot + 1),
                   std::memory_order_release);
    return entry;
}

WQEntryTable::Found WQEntryTable::make_pending(const WQCacheDesc *desc, bool watcher)
{
    Found f = {nullptr, nullptr, false};
    uint32_t slot = 0;
    WQCacheEntry *entry = make_entry(
        [this, desc](unsigned char *room) -> WQCacheEntry * {
            try {
                return new (room) WQCacheEntry(desc, m_root);
            } catch (...) {
                return nullptr;
            }
        },
        &slot);
    trace_assert(entry != nullptr, "*entry");
    if (entry == nullptr) {
        return f;
    }
    if (watcher) {
        entry->make_watcher();
    }
    WQEntrySlot &s = m_slots.at(slot);
    s.place = wq_slot_pending;
    if (!m_pending.insert(slot)) {
        destroy(slot);
        return f;
    }
    f.entry = entry;
    f.handle = (void *)s.handle.load(std::memory_order_relaxed);
    return f;
}

WQCacheEntry *WQEntryTable::make_recorded(const index_record &rec, uint32_t pos, const char *assert_text)
{
    uint32_t slot = 0;
    WQCacheEntry *entry = make_entry(
        [this, &rec](unsigned char *room) -> WQCacheEntry * {
            try {
                return new (room) WQCacheEntry(&rec, m_root);
            } catch (...) {
                return nullptr;
            }
        },
        &slot);
    trace_assert(entry != nullptr, assert_text);
    if (entry == nullptr) {
        return nullptr;
    }
    entry->set_offset((int32_t)pos);
    m_slots.at(slot).place = wq_slot_recorded;
    if (!m_recorded.insert(slot)) {
        destroy(slot);
        return nullptr;
    }
    return entry;
}

bool WQEntryTable::move_to_recorded(WQCacheEntry *entry)
{
    uint32_t slot = 0;
    if (!slot_of(entry, &slot) || m_slots.at(slot).place != wq_slot_pending) {
        return false;
    }
    if (!m_recorded.insert(slot)) {
        return false;
    }
    (void)m_pending.erase(entry->desc().file_id, slot);
    m_slots.at(slot).place = wq_slot_recorded;
    return true;
}

void WQEntryTable::destroy_pending(WQCacheEntry *entry)
{
    uint32_t slot = 0;
    if (slot_of(entry, &slot) && m_slots.at(slot).place == wq_slot_pending) {
        (void)m_pending.erase(entry->desc().file_id, slot);
        destroy(slot);
    }
}

void WQEntryTable::released(WQCacheEntry *entry)
{
    uint32_t slot = 0;
    if (!slot_of(entry, &slot)) {
        return;
    }
    switch (m_slots.at(slot).place) {
    case wq_slot_recorded:
        // Stays known, unheld, its handle valid: the next open hands out the same.
        break;
    case wq_slot_pending:
        (void)m_pending.erase(entry->desc().file_id, slot);
        destroy(slot);
        break;
    case wq_slot_detached:
        --m_detached;
        destroy(slot);
        break;
    case wq_slot_free:
        break;
    }
}

void WQEntryTable::forget_positions()
{
    m_recorded.for_each([this](uint32_t slot) { m_slots.at(slot).entry()->set_offset(0); });
}

void WQEntryTable::sweep_unpositioned()
{
    std::vector<uint32_t> gone;
    try {
        m_recorded.for_each([this, &gone](uint32_t slot) {
            bool held = false;
            if (m_slots.at(slot).entry()->offset_and_held(&held) == 0) gone.push_back(slot);
        });
        // Key order, as the entries would leave an ordered map: it shows only in
        // their destructions' trace lines, and costs a reload after an eviction
        // a sort of every victim.
        if (wq_trace_level() >= 3) {
            std::sort(gone.begin(), gone.end(), [this](uint32_t a, uint32_t b) {
                return memcmp(m_slots.at(a).entry()->desc().file_id, m_slots.at(b).entry()->desc().file_id, 32) < 0;
            });
        }
    } catch (...) {
        // No room to list them: they stay until a later reload finds room.
        return;
    }
    for (uint32_t slot : gone) {
        WQCacheEntry *entry = m_slots.at(slot).entry();
        bool held = false;
        (void)entry->offset_and_held(&held);
        (void)m_recorded.erase(entry->desc().file_id, slot);
        if (!held) {
            destroy(slot);
            continue;
        }
        // Reached through its handle alone from now on, until its last release.
        m_slots.at(slot).place = wq_slot_detached;
        entry->set_detached();
        ++m_detached;
    }
}

std::vector<uint32_t> WQEntryTable::sorted_or_any(const WQEntryKeyMap &map) const
{
    try {
        return map.sorted();
    } catch (...) {
    }
    std::vector<uint32_t> any;
    try {
        any.reserve(map.size());
        map.for_each([&any](uint32_t slot) { any.push_back(slot); });
    } catch (...) {
    }
    return any;
}

void WQEntryTable::destroy(uint32_t slot)
{
    WQEntrySlot &s = m_slots.at(slot);
    // The handle is gone first: a check that races with this sees no entry.
    s.handle.store(0, std::memory_order_release);
    s.entry()->~WQCacheEntry();
    // A slot whose generations are all used is never taken again, so that no
    // handle value comes back for another entry.
    if (s.generation == wq_last_generation) {
        m_slots.retire(slot);
        return;
    }
    ++s.generation;
    m_slots.give_back(slot);
}

void WQEntryTable::destroy_rest()
{
    // In key order; the map is emptied once they are all gone.
    for (uint32_t slot : sorted_or_any(m_recorded)) {
        destroy(slot);
    }
    // Whatever is left in a slot: swept out while held, or missed for want of room.
    const uint32_t n = m_slots.count();
    for (uint32_t i = 0; i < n; ++i) {
        WQEntrySlot &s = m_slots.at(i);
        if (s.place != wq_slot_free) {
            destroy(i);
        }
    }
    m_detached = 0;
    m_recorded.clear();
    m_pending.clear();
}

void WQEntryTable::reserve(size_t more)
{
    m_recorded.reserve(m_recorded.size() + more);
}
