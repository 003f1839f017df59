// Reading the index file's bytes once they are in memory: its header, and runs of
// whole records. Every reader of the file (load, refresh, reload, eviction,
// recovery, the tool, the tests) goes through these.
#ifndef WQ_INDEX_RECORDS_H
#define WQ_INDEX_RECORDS_H

#include <stdint.h>
#include "support/util/wq_byte_stream.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"

struct index_header {
    uint32_t replace_idx;
    uint8_t minor_version_num;
    uint8_t main_version_num;
    uint16_t local_version_num;     // the low 16 bits of the generation

    bool version_ok() const { return main_version_num * 256 + minor_version_num == index_format_version; }
    // The header of the file the shared state describes as of `generation`:
    // anything else was written behind the index's back.
    bool is_of(uint32_t generation) const
    {
        return version_ok() && local_version_num == (uint16_t)(generation & 0xFFFF);
    }
};

// The header at the start of `data`; all zero when fewer than its 8 bytes are there.
index_header read_header_bytes(unsigned char *data, uint32_t len);

// The header of the file as one 8-byte block.
void header_bytes(unsigned char (&out)[index_header_size], const index_header &h);

// `len` rounded down to the header and whole records behind it (a cut-off last
// record does not count); `len` itself when shorter than a header.
uint32_t whole_records_end(uint32_t len);

// Fields of one serialised record (index_record_size bytes at `rec`), read and
// written in place, for those who move records without parsing them whole.
enum {
    index_record_id_at = 1,
    index_record_size_at = 34,
    index_record_time_at = 43
};
uint32_t record_data_size_at(const unsigned char *rec);
int64_t record_access_time_at(const unsigned char *rec);
void set_record_access_time_at(unsigned char *rec, int64_t t);

// A run of whole records in memory, read front to back; a tail shorter than one
// record is never read.
class WQIndexRecordRun {
public:
    // `data` holds `len` bytes, its first at file position `file_pos`; reading
    // begins `start` bytes in (past the header when the run is the whole file).
    WQIndexRecordRun(unsigned char *data, uint32_t len, uint32_t file_pos = 0, uint32_t start = 0);
    WQIndexRecordRun(const WQIndexRecordRun &) = delete;
    WQIndexRecordRun &operator=(const WQIndexRecordRun &) = delete;

    // The next record, cleared before it is read, and its file position; false
    // when no whole record is left.
    bool next(index_record &rec, uint32_t &pos);
    // From now on the pages behind the parse go back to the system every `step`
    // bytes (the parse never goes back), so that the file's buffer and what is
    // made of it are not resident at the same time.
    void give_back_behind(uint32_t step) { m_discard_step = step; }
    // Offset in `data` behind the last record read.
    uint32_t offset() const { return m_stream.position; }

private:
    unsigned char *m_data;
    uint32_t m_len;
    uint32_t m_file_pos;
    WQ_Byte_Stream m_stream;
    uint32_t m_discard_step;
    uint32_t m_discarded;
};

#endif
