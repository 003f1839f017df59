// The room of an entry table: entries live in slots that never move, in chunks
// that double in size (1024 slots, 2048, ...), so that a slot is found from its
// index with one count of leading zeros, and a thread that checks a handle while
// the table grows reads memory that stays put.
#ifndef WQ_ENTRY_SLOTS_H
#define WQ_ENTRY_SLOTS_H

#include <stdint.h>
#include <atomic>
#include <new>
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"

enum wq_slot_place : uint8_t {
    wq_slot_free,
    wq_slot_recorded,   // in the entry map
    wq_slot_pending,    // in the pending map
    wq_slot_detached    // swept out of the entry map while held
};

struct WQEntrySlot {
    // The handle of the entry in the slot, from its making to its destruction; 0
    // while the slot is free. Written under the index mutex, read by anyone.
    std::atomic<uintptr_t> handle{0};
    // The rest: REQUIRES the index mutex.
    uint32_t generation = 0;    // bumped whenever an entry of the slot is destroyed
    wq_slot_place place = wq_slot_free;
    uint32_t next_free = 0;     // index + 1 of the next free slot; 0: none
    alignas(WQCacheEntry) unsigned char room[sizeof(WQCacheEntry)];

    WQEntrySlot() = default;
    WQCacheEntry *entry() { return std::launder(reinterpret_cast<WQCacheEntry *>(room)); }
};

class WQEntrySlots {
public:
    enum { first_chunk_bits = 10, max_chunks = 15, max_slots = (1u << 24) - 1 };

    // At most `limit` slots are ever made (below max_slots).
    explicit WQEntrySlots(uint32_t limit) : m_limit(limit < (uint32_t)max_slots ? limit : (uint32_t)max_slots) {}
    ~WQEntrySlots();   // the entries must be gone by then
    WQEntrySlots(const WQEntrySlots &) = delete;
    WQEntrySlots &operator=(const WQEntrySlots &) = delete;

    // Slots ever made; a slot below this count stays readable. Lock-free.
    uint32_t count() const { return m_count.load(std::memory_order_acquire); }
    // REQUIRES: index < count().
    WQEntrySlot &at(uint32_t index) const
    {
        const uint32_t j = (index >> first_chunk_bits) + 1;
        const unsigned k = 31 - (unsigned)__builtin_clz(j);
        WQEntrySlot *chunk = m_chunks[k].load(std::memory_order_acquire);
        return chunk[index - (((1u << k) - 1) << first_chunk_bits)];
    }
    // A free slot (reused first, else a new one); false when none can be had.
    // REQUIRES the index mutex, as do the two below.
    bool take(uint32_t *index);
    void give_back(uint32_t index);
    // The slot is never taken again (its generations are used up).
    void retire(uint32_t index);
    // The index of the slot whose entry is at `addr`, or false.
    bool index_of(const void *addr, uint32_t *index) const;

private:
    std::atomic<WQEntrySlot *> m_chunks[max_chunks] = {};
    std::atomic<uint32_t> m_count{0};
    uint32_t m_free = 0;   // index + 1 of the first free slot; 0: none
    const uint32_t m_limit;
};

#endif
