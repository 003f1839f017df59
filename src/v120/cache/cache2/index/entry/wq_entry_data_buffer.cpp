// Byte buffers of entries: 64-byte aligned, with a small pool of large ones kept
// for reuse.
#include "v120/cache/cache2/index/entry/wq_entry_data_buffer.h"

#include <string.h>
#include <new>
#include "support/util/wq_critical_section.h"
#include "support/util/wq_mutex.h"

namespace {

const std::align_val_t wq_data_alignment{64};

// Every data buffer starts with a block of this size that holds its capacity; the
// bytes behind it stay 64-byte aligned.
const size_t wq_data_header = 64;

// Large buffers are kept for the next open or write instead of going back to the
// system: a fresh buffer of a megabyte is a fresh mapping whose every page faults
// in (and is cleared) on first touch, which costs about as much as reading the
// object. The pool holds at most wq_pool_slots buffers, each of
// [wq_pool_min_bytes, wq_pool_max_bytes]; a kept buffer serves a request of at
// least half its capacity. Every user fills the bytes it asked for before it
// reads them, so what the last user left behind is never seen.
const size_t wq_pool_min_bytes = 64 * 1024;
const size_t wq_pool_max_bytes = 8 * 1024 * 1024;
const size_t wq_pool_granule = 4096;
enum { wq_pool_slots = 2 };

#if defined(__SANITIZE_ADDRESS__)
// Under AddressSanitizer every buffer goes back at once, so that a use after
// release is still caught.
const bool wq_pool_enabled = false;
#else
const bool wq_pool_enabled = true;
#endif

struct WQ_Data_Pool {
    WQ_Critical_Section lock;
    unsigned char *slots[wq_pool_slots] = {};   // buffer starts (header included); guarded by lock
};

WQ_Data_Pool &data_pool() {
    // Never destroyed: entries may release their bytes during static destruction.
    static WQ_Data_Pool *pool = new WQ_Data_Pool();
    return *pool;
}

size_t block_capacity(const unsigned char *block) {
    size_t capacity = 0;
    memcpy(&capacity, block, sizeof(capacity));
    return capacity;
}

bool pooled_size(size_t n) { return wq_pool_enabled && n >= wq_pool_min_bytes && n <= wq_pool_max_bytes; }

unsigned char *take_from_pool(size_t size) {
    WQ_Data_Pool &pool = data_pool();
    WQ_Scoped_Lock<WQ_Critical_Section> guard(pool.lock);
    for (unsigned char *&slot : pool.slots) {
        if (slot != nullptr) {
            const size_t capacity = block_capacity(slot);
            if (capacity >= size && capacity / 2 <= size) {
                unsigned char *block = slot;
                slot = nullptr;
                return block;
            }
        }
    }
    return nullptr;
}

// False when the pool is full: the caller frees the block.
bool give_to_pool(unsigned char *block) {
    WQ_Data_Pool &pool = data_pool();
    WQ_Scoped_Lock<WQ_Critical_Section> guard(pool.lock);
    for (unsigned char *&slot : pool.slots) {
        if (slot == nullptr) {
            slot = block;
            return true;
        }
    }
    return false;
}

} // namespace

unsigned char *wq_alloc_data(uint32_t size) {
    // Never null for a size of 0: a write of an empty object must reach the file
    // write, which reports it.
    unsigned char *block = nullptr;
    size_t capacity = size;
    if (pooled_size(size)) {
        block = take_from_pool(size);
        capacity = (size + wq_pool_granule - 1) / wq_pool_granule * wq_pool_granule;
    }
    if (block == nullptr) {
        block = static_cast<unsigned char *>(
            ::operator new(wq_data_header + capacity, wq_data_alignment, std::nothrow));
        if (block == nullptr) {
            return nullptr;
        }
        memcpy(block, &capacity, sizeof(capacity));
    }
    return block + wq_data_header;
}

void wq_free_data(unsigned char *p) {
    if (p == nullptr) {
        return;
    }
    unsigned char *block = p - wq_data_header;
    if (pooled_size(block_capacity(block)) && give_to_pool(block)) {
        return;
    }
    ::operator delete(block, wq_data_alignment);
}
