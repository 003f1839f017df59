// The steps by which the index touches its file: reading a run of bytes, writing
// the header, appending a record at the end the shared state expects, rewriting
// one record in place, and replacing the whole file through a temporary one.
// They say what failed and leave the error number as the failure set it; the
// index operation that called them writes the trace lines and keeps the mark of
// an operation under way (they take no lock and set no mark: their callers hold
// the index mutex and set the mark before any of them can change the file).
#ifndef WQ_INDEX_FILE_H
#define WQ_INDEX_FILE_H

#include <stdint.h>
#include "support/util/wq_data.h"
#include "v120/cache/cache2/index/file/wq_index_file_handle.h"
#include "v120/cache/cache2/index/file/wq_index_records.h"
#include "v120/cache/cache2/shared/wq_access_stamps.h"

enum wq_read_result { wq_read_ok, wq_read_seek_failed, wq_read_no_buffer, wq_read_short, wq_read_other_file };

// Reads `len` bytes from `offset` of the open file into `buf` (allocated here),
// in one positioned read.
wq_read_result read_index_run(WQ_FILE *f, uint32_t offset, uint32_t len, WQ_Data &buf);

// Reads the file from its start to `len`, where the shared state of `generation`
// says it ends. wq_read_other_file: its header is not that generation's (the
// file was replaced behind the index's back), and none of its records counts.
wq_read_result read_described_index(WQ_FILE *f, uint32_t len, uint32_t generation, WQ_Data &buf);

// What a scan of the whole file found.
struct wq_index_scan {
    bool header_ok;             // a header of this format version was found
    index_header header;
    uint32_t generation;        // the header's (16 bits widened); 0 when unread
    uint32_t whole_len;         // header and whole records
    uint32_t record_cnt;
    uint64_t total_file_size;   // the records' stored bytes
};
// Reads the open file whole and counts its whole records; all zero when it
// cannot be read, header_ok false when it holds no index of this format.
void scan_index_file(WQ_FILE *f, wq_index_scan &out);

enum wq_create_result { wq_create_ok, wq_create_open_failed, wq_create_write_failed };
// Makes `path` a new empty index file (created or truncated): a header of this
// format version, no records, and `generation` (its low 16 bits) in the header.
// The error number stays as the failure set it.
wq_create_result create_index_file(const char16_t *path, uint32_t generation);

// The header at the start of the open file; all zero when fewer than 8 bytes are there.
index_header read_index_file_header(WQ_FILE *f);
// Writes the 8-byte header at the start of the open file; true when all of it went.
bool write_index_file_header(WQ_FILE *f, const index_header &h);

// One record serialised as the file holds it.
struct index_record_bytes {
    unsigned char bytes[index_record_buffer_size];
    uint32_t len;
};
void record_bytes(const index_record &rec, index_record_bytes &out);

struct wq_append_outcome {
    enum { ok, size_unknown, file_shorter, replaced, write_failed, vanished } result;
    int64_t cut_from;     // > 0: the file was this long and was cut back to the end
    int64_t end;          // the file's end as found (after a cut)
    uint32_t written;
};
// Appends one record at `expected_end`, where the shared state of `generation`
// says the file ends. A longer file whose header is still that generation's is
// one whose appender died between its write and its update of the shared block:
// it is cut back first. A shorter one, or a longer one with another header
// (replaced), is refused: the caller leaves the mark set for the next holder. A
// partial write is cut away again; a file that no name leads to any more is left
// as it is (vanished). Positioned I/O only: the file's position is not used.
wq_append_outcome append_index_record(WQ_FILE *f, uint32_t expected_end, uint32_t generation,
                                      const index_record_bytes &rec);

enum wq_rewrite_result {
    wq_rewrite_ok,
    wq_rewrite_seek_failed,
    wq_rewrite_outside,
    wq_rewrite_other_record,
    wq_rewrite_write_failed
};
// Rewrites the record at `offset` in place with one positioned write, only when
// it lies inside the file as `append_pos` describes it and the record there is
// of the same object (wq_rewrite_other_record otherwise: the file changed
// behind the index's back); *size gets the file's size as found (-1 unknown;
// the result is then wq_rewrite_seek_failed).
// REQUIRES: the index mutex held.
wq_rewrite_result rewrite_index_record(WQ_FILE *f, uint32_t offset, uint32_t append_pos,
                                       const index_record_bytes &rec, int64_t *size);

// Rewrites the records at the offsets of `count` writes, sorted by offset, each
// inside the file: `fill` sees the record's 307 bytes as the file holds them
// and replaces them (true), or leaves them (false: not the record it expects).
// Records that lie close together are read and written back as one run (the
// bytes between them as they were), so that many cost a few positioned calls;
// a run that could not be read or written whole leaves its records unwritten.
// REQUIRES: the index mutex held (nobody else writes the file).
typedef bool (*wq_record_fill)(void *context, unsigned char *record, const wq_access_write &w);
void rewrite_index_records(WQ_FILE *f, wq_access_write *writes, size_t count, wq_record_fill fill, void *context);

enum wq_replace_result { wq_replace_ok, wq_replace_open_failed, wq_replace_write_failed, wq_replace_rename_failed };
// Writes `len` bytes as the temporary index file of `root` and renames it over
// `index_path`, so that the old file stays whole until the new one is; only
// wq_replace_ok changed the file under the name.
wq_replace_result replace_index_file(const char16_t *root, const char16_t *index_path, const unsigned char *data,
                                     uint32_t len);

#endif
