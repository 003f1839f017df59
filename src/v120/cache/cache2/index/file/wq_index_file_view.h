// The index file read whole as it is on the disk, for those who look without
// loading it (the tool, the tests): its header and its whole records.
#ifndef WQ_INDEX_FILE_VIEW_H
#define WQ_INDEX_FILE_VIEW_H

#include <stddef.h>
#include <stdint.h>
#include <vector>
#include "v120/cache/cache2/index/file/wq_index_records.h"

struct WQIndexFileView {
    bool present = false;           // the file exists
    int read_errno = 0;             // non-zero: it exists but could not be read
    uint64_t file_size = 0;
    bool header_whole = false;      // at least the 8 header bytes
    index_header header = {};
    uint32_t tail_bytes = 0;        // bytes of a cut-off last record
    std::vector<index_record> records;   // record i lies at position(i)

    bool version_ok() const { return header_whole && header.version_ok(); }
    static uint64_t position(size_t i) { return index_header_size + (uint64_t)index_record_size * i; }
};

// Reads the index file of `root`; records only when its version is this one's.
// REQUIRES: the index mutex held (other processes rewrite the file in place).
void read_index_file_view(const char16_t *root, WQIndexFileView *out);
// The same for the bytes of an index file already in memory.
void parse_index_file_view(unsigned char *data, uint32_t len, WQIndexFileView *out);

#endif
