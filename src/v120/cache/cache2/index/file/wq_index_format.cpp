#include "v120/cache/cache2/index/file/wq_index_format.h"

namespace {

// access_time is stored as the 8-byte memory image of a little-endian int64_t;
// building the bytes explicitly keeps the file the same on any host.
void encode_time(int64_t t, unsigned char out[8]) {
    uint64_t u = (uint64_t)t;
    for (int i = 0; i < 8; ++i) out[i] = (unsigned char)(u >> (8 * i));
}

int64_t decode_time(const unsigned char in[8]) {
    uint64_t u = 0;
    for (int i = 0; i < 8; ++i) u |= (uint64_t)in[i] << (8 * i);
    return (int64_t)u;
}

} // namespace

void write_index_header(WQ_Byte_Stream &s, uint32_t replace_idx, uint8_t minor_version_num,
                        uint8_t main_version_num, uint16_t local_version_num) {
    s << (unsigned int)replace_idx;
    s << (unsigned char)minor_version_num;
    s << (unsigned char)main_version_num;
    s << (unsigned short)local_version_num;
}

// A field that no longer fits in the stream keeps the value it had, as the
// stream's own inputs do; null targets are read past.
void read_index_header(WQ_Byte_Stream &s, uint32_t *replace_idx, uint8_t *minor_version_num,
                       uint8_t *main_version_num, uint16_t *local_version_num) {
    unsigned int replace = replace_idx ? *replace_idx : 0;
    unsigned char minor = minor_version_num ? *minor_version_num : 0;
    unsigned char main = main_version_num ? *main_version_num : 0;
    unsigned short local = local_version_num ? *local_version_num : 0;
    s >> replace;
    s.read_byte(minor);
    s.read_byte(main);
    s >> local;
    if (replace_idx) *replace_idx = replace;
    if (minor_version_num) *minor_version_num = minor;
    if (main_version_num) *main_version_num = main;
    if (local_version_num) *local_version_num = local;
}

void write_index_record(WQ_Byte_Stream &s, const index_record &r) {
    unsigned char time_bytes[8];
    encode_time(r.access_time, time_bytes);
    s << (unsigned char)r.record_mark;
    s.write(r.file_id, sizeof(r.file_id));
    s << (unsigned char)r.compress_flag;
    s << (unsigned int)r.compress_data_size;
    s << (unsigned int)r.reserved;
    s << (unsigned char)r.opened;
    s.write(time_bytes, sizeof(time_bytes));
    s.write(r.data_file_name, sizeof(r.data_file_name));
}

void read_index_record(WQ_Byte_Stream &s, index_record &r) {
    unsigned char mark = r.record_mark;
    unsigned char flag = r.compress_flag;
    unsigned char opened = r.opened;
    unsigned int data_size = r.compress_data_size;
    unsigned int reserved = r.reserved;
    unsigned char time_bytes[8];
    encode_time(r.access_time, time_bytes);

    s.read_byte(mark);
    s.read(r.file_id, sizeof(r.file_id));
    s.read_byte(flag);
    s >> data_size;
    s >> reserved;
    s.read_byte(opened);
    s.read(time_bytes, sizeof(time_bytes));
    s.read(r.data_file_name, sizeof(r.data_file_name));

    r.record_mark = mark;
    r.compress_flag = flag;
    r.compress_data_size = data_size;
    r.reserved = reserved;
    r.opened = opened;
    r.access_time = decode_time(time_bytes);
}
