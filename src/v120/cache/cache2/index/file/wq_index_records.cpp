/*
 * Turns the index file's bytes into headers and records and back, working on buffers the caller
 * owns. A run hands out records in file order through a byte stream whose position is its only
 * cursor, while the field helpers reach into a single record without a stream.
 */
#include "v120/cache/cache2/index/file/wq_index_records.h"

#include <string.h>
#include "support/util/wq_platform.h"

index_header read_header_bytes(unsigned char *data, uint32_t len)
{
    index_header h;
    memset(&h, 0, sizeof(h));
    if (data == nullptr || len < (uint32_t)index_header_size) {
        return h;
    }
    WQ_Byte_Stream stream(data, index_header_size);
    read_index_header(stream, &h.replace_idx, &h.minor_version_num, &h.main_version_num, &h.local_version_num);
    return h;
}

void header_bytes(unsigned char (&out)[index_header_size], const index_header &h)
{
    memset(out, 0, sizeof(out));
    WQ_Byte_Stream stream(out, sizeof(out));
    write_index_header(stream, h.replace_idx, h.minor_version_num, h.main_version_num, h.local_version_num);
}

// Integer division drops the partial record: a header with two and a half records behind it ends
// after the second.
uint32_t whole_records_end(uint32_t len)
{
    if (len < (uint32_t)index_header_size) {
        return len;
    }
    return (uint32_t)index_header_size +
           (len - (uint32_t)index_header_size) / (uint32_t)index_record_size * (uint32_t)index_record_size;
}

WQIndexRecordRun::WQIndexRecordRun(unsigned char *data, uint32_t len, uint32_t file_pos, uint32_t start)
    : m_data(data), m_len(data != nullptr ? len : 0), m_file_pos(file_pos), m_stream(data, m_len),
      m_discard_step(0), m_discarded(0)
{
    // A start beyond the end is pulled back to it, so the subtraction in next() cannot wrap below
    // zero.
    m_stream.position = start < m_len ? start : m_len;
}

bool WQIndexRecordRun::next(index_record &rec, uint32_t &pos)
{
    memset(&rec, 0, sizeof(rec));
    if (m_stream.position >= m_len || m_len - m_stream.position < (uint32_t)index_record_size) {
        return false;
    }
    // Taken before the read moves the stream on, so it names the record's first byte.
    pos = m_file_pos + m_stream.position;
    read_index_record(m_stream, rec);
    // Runs after the record was copied into rec, as the bytes behind the position are given up
    // here; a step of 0 keeps them all.
    if (m_discard_step != 0 && m_stream.position - m_discarded >= m_discard_step) {
        wq_discard_memory(m_data + m_discarded, m_stream.position - m_discarded);
        m_discarded = m_stream.position;
    }
    return true;
}

uint32_t record_data_size_at(const unsigned char *rec)
{
    const unsigned char *p = rec + index_record_size_at;
    // Built byte by byte, lowest first, so alignment and the machine's byte order don't matter: 10
    // 27 00 00 in hex reads as 10000.
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

int64_t record_access_time_at(const unsigned char *rec)
{
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= (uint64_t)rec[index_record_time_at + i] << (8 * i);
    return (int64_t)u;
}

void set_record_access_time_at(unsigned char *rec, int64_t t)
{
    for (int i = 0; i < 8; ++i) rec[index_record_time_at + i] = (unsigned char)((uint64_t)t >> (8 * i));
}
