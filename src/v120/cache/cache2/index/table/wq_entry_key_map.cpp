/*
 * Finds an entry's slot by probing from the bucket that the low bits of the key's hash pick, until
 * the key or an empty bucket turns up. Buckets hold no keys, so these are read back through the
 * slot table and must stay readable and unchanged while mapped. Insert and erase both keep the
 * rule the search rests on: no empty bucket lies between a key's home and its place.
 */
#include "v120/cache/cache2/index/table/wq_entry_key_map.h"

#include <string.h>
#include <algorithm>

namespace {

// Kept below 3/4 full, so that probes stay short.
bool too_full(size_t keys, size_t buckets) { return keys * 4 >= buckets * 3; }

uint64_t word(const unsigned char *p)
{
    uint64_t w;
    memcpy(&w, p, sizeof(w));
    return w;
}

} // namespace

// Every byte counts: callers may choose file_ids that differ in one byte only.
uint64_t WQEntryKeyMap::hash_of(const unsigned char *file_id)
{
    // Each word has its own multiplier, as four equal words would otherwise cancel to 0 under the
    // xors. The shifts below bring high bits down to where the bucket is picked.
    uint64_t h = word(file_id) * 0x9E3779B97F4A7C15ull;
    h ^= word(file_id + 8) * 0xC2B2AE3D27D4EB4Full;
    h ^= word(file_id + 16) * 0x165667B19E3779F9ull;
    h ^= word(file_id + 24) * 0xD6E8FEB86659FD93ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 32;
    return h;
}

bool WQEntryKeyMap::find(const unsigned char *file_id, uint32_t *slot) const
{
    if (m_buckets.empty()) return false;
    const uint64_t h = hash_of(file_id);
    const size_t mask = m_buckets.size() - 1;
    const uint32_t tag = (uint32_t)(h >> 32);
    // Ends even for an absent key, because the fill limit leaves empty buckets.
    for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
        const Bucket &b = m_buckets[i];
        if (b.slot1 == 0) return false;
        if (b.hash == tag && memcmp(key(b.slot1 - 1), file_id, 32) == 0) {
            *slot = b.slot1 - 1;
            return true;
        }
    }
}

bool WQEntryKeyMap::grow(size_t buckets)
{
    std::vector<Bucket> old;
    try {
        // Allocated before anything is swapped, so a failure leaves the map as it was. The length
        // must be a power of two for the mask to work.
        std::vector<Bucket> fresh(buckets, Bucket{0, 0});
        old.swap(m_buckets);
        m_buckets.swap(fresh);
    } catch (...) {
        return false;
    }
    const size_t mask = m_buckets.size() - 1;
    for (const Bucket &b : old) {
        if (b.slot1 == 0) continue;
        const uint64_t h = hash_of(key(b.slot1 - 1));
        size_t i = (size_t)h & mask;
        while (m_buckets[i].slot1 != 0) i = (i + 1) & mask;
        m_buckets[i] = b;
    }
    return true;
}

void WQEntryKeyMap::reserve(size_t n)
{
    // For 100 keys this goes from 16 to 256, as 128 buckets would already be 3/4 full. A failed
    // grow is ignored here, since insert tries again.
    size_t buckets = m_buckets.empty() ? 16 : m_buckets.size();
    while (too_full(n, buckets)) buckets *= 2;
    if (buckets != m_buckets.size()) (void)grow(buckets);
}

bool WQEntryKeyMap::insert(uint32_t slot)
{
    // Counts the key to come: with 16 buckets the twelfth insert doubles the array first, even if
    // the key proves to be a duplicate.
    if (m_buckets.empty() || too_full(m_size + 1, m_buckets.size())) {
        if (!grow(m_buckets.empty() ? 16 : m_buckets.size() * 2)) return false;
    }
    const unsigned char *file_id = key(slot);
    const uint64_t h = hash_of(file_id);
    const size_t mask = m_buckets.size() - 1;
    const uint32_t tag = (uint32_t)(h >> 32);
    size_t i = (size_t)h & mask;
    for (;; i = (i + 1) & mask) {
        const Bucket &b = m_buckets[i];
        if (b.slot1 == 0) break;
        if (b.hash == tag && memcmp(key(b.slot1 - 1), file_id, 32) == 0) return false;
    }
    m_buckets[i] = Bucket{slot + 1, tag};
    ++m_size;
    return true;
}

bool WQEntryKeyMap::erase(const unsigned char *file_id, uint32_t slot)
{
    if (m_buckets.empty()) return false;
    const size_t mask = m_buckets.size() - 1;
    size_t i = (size_t)hash_of(file_id) & mask;
    for (;; i = (i + 1) & mask) {
        if (m_buckets[i].slot1 == 0) return false;
        if (m_buckets[i].slot1 == slot + 1) break;
    }
    // Backward shift: every key behind the gap that may sit in it moves up, so
    // that no probe meets an empty bucket before its key.
    size_t gap = i;
    for (size_t j = (gap + 1) & mask; m_buckets[j].slot1 != 0; j = (j + 1) & mask) {
        const size_t home = (size_t)hash_of(key(m_buckets[j].slot1 - 1)) & mask;
        // A key may move unless its home lies behind the gap, up to j, going round the end. With
        // gap 3 and j 5, home 3 moves and home 4 stays; with 16 buckets, gap 15 and j 1, home 15
        // moves and home 0 stays.
        const bool movable = gap <= j ? (home <= gap || home > j) : (home <= gap && home > j);
        if (movable) {
            m_buckets[gap] = m_buckets[j];
            gap = j;
        }
    }
    m_buckets[gap] = Bucket{0, 0};
    --m_size;
    return true;
}

std::vector<uint32_t> WQEntryKeyMap::sorted() const
{
    // Sorted by the first 8 key bytes read as a big-endian number, which orders
    // as the byte-wise compare does; only equal prefixes read the whole keys.
    struct Item {
        uint64_t prefix;
        uint32_t slot;
    };
    std::vector<Item> items;
    items.reserve(m_size);
    for_each([this, &items](uint32_t slot) {
        const unsigned char *k = key(slot);
        uint64_t prefix = 0;
        for (int i = 0; i < 8; ++i) prefix = (prefix << 8) | k[i];
        items.push_back(Item{prefix, slot});
    });
    std::sort(items.begin(), items.end(), [this](const Item &a, const Item &b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        return memcmp(key(a.slot), key(b.slot), 32) < 0;
    });
    // A copy of the slots, which later inserts and erases don't touch.
    std::vector<uint32_t> out;
    out.reserve(items.size());
    for (const Item &item : items) out.push_back(item.slot);
    return out;
}
