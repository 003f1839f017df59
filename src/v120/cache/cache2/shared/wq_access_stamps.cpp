#include "v120/cache/cache2/shared/wq_access_stamps.h"

#include <utility>
#include <vector>


namespace {

const unsigned record_shift = 41, generation_shift = 33;
const uint64_t unflushed_bit = 1ull << 32;
const uint64_t time_mask = 0xFFFFFFFFull;
const uint64_t key_mask = ~(unflushed_bit | time_mask);
const uint32_t max_record = (1u << 23) - 1;

uint64_t load(const uint64_t *p) { return __atomic_load_n(p, __ATOMIC_ACQUIRE); }
bool swap(uint64_t *p, uint64_t *expected, uint64_t desired)
{
    return __atomic_compare_exchange_n(p, expected, desired, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE);
}

uint64_t key_of(uint32_t record, uint32_t generation)
{
    return ((uint64_t)record << record_shift) | ((uint64_t)(generation & 0xFF) << generation_shift);
}

bool of_generation(uint64_t w, uint32_t generation)
{
    return w != 0 && ((w >> generation_shift) & 0xFF) == (generation & 0xFF);
}

// A place changes before the count does, and the process in between may be
// preempted there (a flush meanwhile writes its stamp and counts it down before
// it was counted) or die there; a state file may hold any value. So the count
// never wraps below zero, and a flush that finds no waiting place sets it back.
void count_down(uint32_t *count)
{
    uint32_t c = __atomic_load_n(count, __ATOMIC_ACQUIRE);
    while (c != 0 && !__atomic_compare_exchange_n(count, &c, c - 1, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
    }
}

uint32_t seconds_of(int64_t t)
{
    const int64_t s = t - wq_stamp_time_base;
    return s <= 0 ? 1u : s >= (int64_t)time_mask ? (uint32_t)time_mask : (uint32_t)s;
}

} // namespace

bool WQAccessStamps::stamp(uint32_t offset, uint32_t generation, int64_t now)
{
    if (m_table == nullptr || m_size == 0 || offset < m_first || (offset - m_first) % m_size != 0) {
        return false;
    }
    const uint32_t record = (offset - m_first) / m_size;
    if (record > max_record) {
        return false;
    }
    const uint64_t key = key_of(record, generation);
    const uint32_t t = seconds_of(now);
    const uint32_t home = (record * 2654435761u) % wq_access_stamp_places;
    // The record's own place first, then the first free one: empty, of another
    // generation, or another record's stamp that was flushed already (it only
    // remembers the time written). Only waiting stamps of other records are
    // never taken.
    for (int pass = 0; pass < 2; ++pass) {
        for (uint32_t i = 0; i < wq_access_stamp_probes; ++i) {
            uint64_t *p = &m_table->place[(home + i) % wq_access_stamp_places];
            uint64_t w = load(p);
            for (;;) {
                const bool same = (w & key_mask) == key;
                const bool free = !of_generation(w, generation) || (w & unflushed_bit) == 0;
                if (!same && (pass == 0 || !free)) {
                    break;   // not this record's (first pass), or a waiting stamp: the next place
                }
                const uint32_t kept = same && (uint32_t)(w & time_mask) > t ? (uint32_t)(w & time_mask) : t;
                if (same && (w & unflushed_bit) == 0 && (uint32_t)(w & time_mask) == kept) {
                    return true;   // flushed already with this very time
                }
                if (swap(p, &w, key | unflushed_bit | kept)) {
                    if ((w & unflushed_bit) == 0 &&
                        __atomic_fetch_add(&m_table->unflushed, 1, __ATOMIC_ACQ_REL) == 0) {
                        __atomic_store_n(&m_table->oldest_unflushed, now, __ATOMIC_RELEASE);
                    }
                    return true;
                }
                // w holds what the place holds now: look again.
            }
        }
    }
    return false;
}

bool WQAccessStamps::overdue(int64_t now) const
{
    if (m_table == nullptr) {
        return false;
    }
    const int64_t oldest = __atomic_load_n(&m_table->oldest_unflushed, __ATOMIC_ACQUIRE);
    return oldest != 0 && now - oldest >= 1;
}

bool WQAccessStamps::waiting() const
{
    return m_table != nullptr && __atomic_load_n(&m_table->unflushed, __ATOMIC_ACQUIRE) != 0;
}

uint32_t WQAccessStamps::flush(uint32_t generation, write_fn write, void *context)
{
    if (m_table == nullptr) {
        return 0;
    }
    const uint32_t counted = __atomic_load_n(&m_table->unflushed, __ATOMIC_ACQUIRE);
    if (counted == 0) {
        return 0;
    }
    const int64_t oldest = __atomic_load_n(&m_table->oldest_unflushed, __ATOMIC_ACQUIRE);
    // The word each write was made from, by place: only that very word is
    // marked flushed afterwards.
    std::vector<wq_access_write> writes;
    std::vector<std::pair<uint32_t, uint64_t>> seen;
    bool found = false;
    try {
        const uint32_t expected = counted < (uint32_t)wq_access_stamp_places ? counted : (uint32_t)wq_access_stamp_places;
        writes.reserve(expected);
        seen.reserve(expected);
        for (uint32_t i = 0; i < wq_access_stamp_places; ++i) {
            uint64_t *p = &m_table->place[i];
            uint64_t w = load(p);
            if ((w & unflushed_bit) == 0) {
                continue;
            }
            found = true;
            if (!of_generation(w, generation)) {
                // Its record went with a compaction: dropped, the place free.
                if (swap(p, &w, 0)) {
                    count_down(&m_table->unflushed);
                }
                continue;
            }
            const uint32_t record = (uint32_t)(w >> record_shift);
            const wq_access_write one = {m_first + record * m_size,
                               wq_stamp_time_base + (int64_t)(w & time_mask), false};
            writes.push_back(one);
            seen.emplace_back(i, w);
        }
    } catch (...) {
        return 0;   // no room to list them: they wait for the next flush
    }
    if (!found) {
        // Counted but none waits: a stamp counted after its flush, a flusher
        // that died before counting down, a damaged state. Only stamps change
        // the count besides the holder of the mutex, and each one's place turns
        // waiting before it counts: if the count is still what was read first,
        // no stamp came since, and none waits.
        uint32_t expected = counted;
        if (__atomic_compare_exchange_n(&m_table->unflushed, &expected, 0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            int64_t was = oldest;
            __atomic_compare_exchange_n(&m_table->oldest_unflushed, &was, 0, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE);
        }
        return 0;
    }
    if (writes.empty()) {
        return 0;
    }
    write(context, writes.data(), writes.size());
    uint32_t flushed = 0;
    for (size_t k = 0; k < writes.size(); ++k) {
        if (!writes[k].written) {
            continue;   // stays for the next flush
        }
        uint64_t w = seen[k].second;
        if (swap(&m_table->place[seen[k].first], &w, w & ~unflushed_bit)) {
            count_down(&m_table->unflushed);
            ++flushed;
        }
    }
    if (__atomic_load_n(&m_table->unflushed, __ATOMIC_ACQUIRE) == 0) {
        int64_t expected = oldest;
        __atomic_compare_exchange_n(&m_table->oldest_unflushed, &expected, 0, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE);
    }
    return flushed;
}
