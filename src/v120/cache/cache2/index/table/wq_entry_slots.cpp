#include "v120/cache/cache2/index/table/wq_entry_slots.h"

namespace {

uint32_t chunk_slots(unsigned k) { return (1u << k) << WQEntrySlots::first_chunk_bits; }
uint32_t chunk_first(unsigned k) { return ((1u << k) - 1) << WQEntrySlots::first_chunk_bits; }

size_t room_offset()
{
    static const size_t offset = [] {
        WQEntrySlot probe;
        return (size_t)((uintptr_t)probe.room - (uintptr_t)&probe);
    }();
    return offset;
}

} // namespace

WQEntrySlots::~WQEntrySlots()
{
    const uint32_t n = count();
    for (uint32_t i = 0; i < n; ++i) at(i).~WQEntrySlot();
    for (unsigned k = 0; k < max_chunks; ++k) {
        WQEntrySlot *chunk = m_chunks[k].load(std::memory_order_relaxed);
        if (chunk != nullptr) ::operator delete(chunk, std::align_val_t(alignof(WQEntrySlot)));
    }
}

bool WQEntrySlots::take(uint32_t *index)
{
    if (m_free != 0) {
        *index = m_free - 1;
        m_free = at(*index).next_free;
        at(*index).next_free = 0;
        return true;
    }
    const uint32_t n = m_count.load(std::memory_order_relaxed);
    if (n >= m_limit) return false;
    const uint32_t j = (n >> first_chunk_bits) + 1;
    const unsigned k = 31 - (unsigned)__builtin_clz(j);
    if (n == chunk_first(k)) {
        // Raw room: a slot's pages are touched only when the slot is first made.
        void *room = ::operator new(sizeof(WQEntrySlot) * (size_t)chunk_slots(k),
                                    std::align_val_t(alignof(WQEntrySlot)), std::nothrow);
        if (room == nullptr) return false;
        m_chunks[k].store(static_cast<WQEntrySlot *>(room), std::memory_order_release);
    }
    WQEntrySlot *chunk = m_chunks[k].load(std::memory_order_relaxed);
    new (&chunk[n - chunk_first(k)]) WQEntrySlot();
    m_count.store(n + 1, std::memory_order_release);
    *index = n;
    return true;
}

void WQEntrySlots::give_back(uint32_t index)
{
    WQEntrySlot &slot = at(index);
    slot.place = wq_slot_free;
    slot.next_free = m_free;
    m_free = index + 1;
}

void WQEntrySlots::retire(uint32_t index)
{
    at(index).place = wq_slot_free;
}

bool WQEntrySlots::index_of(const void *addr, uint32_t *index) const
{
    const uintptr_t a = (uintptr_t)addr;
    const uint32_t n = count();
    for (unsigned k = 0; k < max_chunks && chunk_first(k) < n; ++k) {
        const WQEntrySlot *chunk = m_chunks[k].load(std::memory_order_acquire);
        const uintptr_t base = (uintptr_t)chunk;
        const uintptr_t end = base + sizeof(WQEntrySlot) * (size_t)chunk_slots(k);
        if (a < base || a >= end) continue;
        const uintptr_t off = a - base;
        const uint32_t i = (uint32_t)(off / sizeof(WQEntrySlot));
        if (off % sizeof(WQEntrySlot) != room_offset()) return false;
        if (chunk_first(k) + i >= n) return false;
        *index = chunk_first(k) + i;
        return true;
    }
    return false;
}
