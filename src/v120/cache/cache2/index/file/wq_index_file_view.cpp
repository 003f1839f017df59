/*
 * Builds a snapshot of the index file in which failures are kept as fields, not returned.
 * read_index_file_view resets the view, loads the file in one read and passes the bytes to
 * parse_index_file_view, which fills the header and then the records. Parsing stops early at a
 * short header or another version, leaving the later fields at their defaults.
 */
#include "v120/cache/cache2/index/file/wq_index_file_view.h"

#include <errno.h>
#include "support/util/wq_data.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"

void parse_index_file_view(unsigned char *data, uint32_t len, WQIndexFileView *out)
{
    out->present = true;
    out->file_size = len;
    if (len < (uint32_t)index_header_size) {
        return;
    }
    out->header_whole = true;
    out->header = read_header_bytes(data, len);
    if (!out->version_ok()) {
        return;
    }
    const uint32_t whole = whole_records_end(len);
    out->tail_bytes = len - whole;
    // The division is exact, since whole already ends on a record boundary.
    out->records.reserve((whole - index_header_size) / index_record_size);
    WQIndexRecordRun run(data, whole, 0, index_header_size);
    index_record rec;
    uint32_t pos = 0;
    while (run.next(rec, pos)) {
        out->records.push_back(rec);
    }
}

void read_index_file_view(const char16_t *root, WQIndexFileView *out)
{
    *out = WQIndexFileView();
    char16_t path[wq_path_units];
    (void)wq_index_file_path(path, root);
    WQIndexFileHandle file;
    if (!file.open(path, "rb")) {
        const int err = wq_errno();
        // A missing file is no error: present stays false and read_errno 0.
        if (err != WQ_ENOENT) {
            out->present = true;
            out->read_errno = err;
        }
        return;
    }
    out->present = true;
    const int64_t size = wq_fsize(file.get());
    // Positions are 32-bit: a longer file is no index this library wrote.
    if (size < 0 || (uint64_t)size > 0xFFFFFFFFull) {
        out->read_errno = size < 0 ? wq_errno() : EFBIG;
        if (out->read_errno == 0) out->read_errno = EIO;
        return;
    }
    out->file_size = (uint64_t)size;
    WQ_Data buf;
    if (size > 0) {
        // A short read need not set an error number, so an older one is cleared first and a
        // remaining 0 becomes EIO.
        wq_set_errno(0);
        if (read_index_run(file.get(), 0, (uint32_t)size, buf) != wq_read_ok) {
            const int err = wq_errno();
            out->read_errno = err ? err : EIO;
            return;
        }
    }
    parse_index_file_view(buf.buffer, (uint32_t)size, out);
}
