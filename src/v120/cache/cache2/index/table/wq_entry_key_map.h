// A map from a 32-byte file_id to an entry's slot: open addressing with linear
// probing over one flat array of 8-byte buckets (the slot and 32 bits of the
// key's hash), so that an insert or a lookup touches one or two cache lines of
// the array and reads an entry's key only when the hash bits match. Unordered:
// a caller that needs key order sorts (see sorted()).
#ifndef WQ_ENTRY_KEY_MAP_H
#define WQ_ENTRY_KEY_MAP_H

#include <stddef.h>
#include <stdint.h>
#include <vector>
#include "v120/cache/cache2/index/table/wq_entry_slots.h"

class WQEntryKeyMap {
public:
    explicit WQEntryKeyMap(const WQEntrySlots &slots) : m_slots(slots) {}
    WQEntryKeyMap(const WQEntryKeyMap &) = delete;
    WQEntryKeyMap &operator=(const WQEntryKeyMap &) = delete;

    // The slot of `file_id`, or false.
    bool find(const unsigned char *file_id, uint32_t *slot) const;
    // Adds the entry of `slot` under its own file_id. False when the key is
    // there already or no room could be had; the map is unchanged then.
    bool insert(uint32_t slot);
    // Takes `file_id` out when it maps to `slot`.
    bool erase(const unsigned char *file_id, uint32_t slot);
    // Room for `n` keys in all, so that a load grows the array once.
    void reserve(size_t n);
    void clear()
    {
        std::vector<Bucket>().swap(m_buckets);
        m_size = 0;
    }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Every slot of the map, in the byte-wise order of the keys.
    std::vector<uint32_t> sorted() const;
    template <class F> void for_each(F f) const
    {
        for (const Bucket &b : m_buckets) {
            if (b.slot1 != 0) f(b.slot1 - 1);
        }
    }

private:
    struct Bucket {
        uint32_t slot1;   // slot + 1; 0: empty
        uint32_t hash;
    };
    static uint64_t hash_of(const unsigned char *file_id);
    const unsigned char *key(uint32_t slot) const { return m_slots.at(slot).entry()->desc().file_id; }
    bool grow(size_t buckets);

    const WQEntrySlots &m_slots;
    std::vector<Bucket> m_buckets;   // a power of two long, or empty
    size_t m_size = 0;
};

#endif
