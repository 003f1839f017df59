// The state of the index file as a whole. Processes share one copy of it in the
// shared segment, so its layout is fixed: fixed-width fields at the offsets
// asserted below, the same in a 32-bit and in a 64-bit process.
#ifndef WQ_INDEX_INFO_H
#define WQ_INDEX_INFO_H

#include <stddef.h>
#include <stdint.h>

struct index_info {
    uint32_t replace_idx;
    uint32_t local_version_num;     // generation; the header keeps the low 16 bits
    uint32_t append_pos;            // length of the file: where the next record goes
    uint32_t total_entry_cnt;
    // Summed over records of up to 4 GiB each: 64 bits, so that no sum wraps.
    alignas(8) uint64_t total_file_size;
    uint64_t max_total_file_size;
};

static_assert(offsetof(index_info, append_pos) == 8, "index_info layout");
static_assert(offsetof(index_info, total_entry_cnt) == 12, "index_info layout");
static_assert(offsetof(index_info, total_file_size) == 16, "index_info layout");
static_assert(offsetof(index_info, max_total_file_size) == 24, "index_info layout");
static_assert(sizeof(index_info) == 32 && alignof(index_info) == 8, "index_info layout");

#endif
