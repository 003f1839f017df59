// The index file "wqcache.idx": an 8-byte header, then 307-byte records up to the
// end of the file. All integers little-endian (through WQ_Byte_Stream).
#ifndef WQ_INDEX_FORMAT_H
#define WQ_INDEX_FORMAT_H

#include <stdint.h>
#include "support/util/wq_byte_stream.h"
#include "v120/cache/cache2/shared/wq_index_info.h"

enum {
    index_header_size = 8,
    index_record_size = 307,
    index_record_buffer_size = 312, // a record is serialised into a zeroed buffer this long
    index_minor_version = 2,
    index_main_version = 1,
    index_format_version = 0x0102   // main * 256 + minor
};

// One record in memory.
struct index_record {
    uint8_t record_mark;            // 0xFF when written; ignored when read
    unsigned char file_id[32];
    uint8_t compress_flag;
    uint32_t compress_data_size;
    uint32_t reserved;
    uint8_t opened;
    int64_t access_time;
    unsigned char data_file_name[256]; // first 128 UTF-16LE units of the data file path
};


void write_index_header(WQ_Byte_Stream &s, uint32_t replace_idx, uint8_t minor_version_num,
                        uint8_t main_version_num, uint16_t local_version_num);
void read_index_header(WQ_Byte_Stream &s, uint32_t *replace_idx, uint8_t *minor_version_num,
                       uint8_t *main_version_num, uint16_t *local_version_num);
void write_index_record(WQ_Byte_Stream &s, const index_record &r);
void read_index_record(WQ_Byte_Stream &s, index_record &r);

#endif
