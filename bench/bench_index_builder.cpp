// Index files of many records, serialised with the cache's own record writer so that
// the file is what the cache itself would have appended.
#include "bench_index_builder.h"

#include <string.h>
#include <ctime>

#include "bench_os.h"
#include "bench_store.h"
#include "support/util/wq_byte_stream.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"

namespace wqbench {

namespace {

const char cache_index_name[] = "/wqcache.idx";
const char floor_index_name[] = "/floor.idx";

// The record the cache appends for a written object of `size` bytes.
void fill_record(index_record &rec, const std::string &root, const ObjectId &id, size_t size, int64_t access_time) {
    memset(&rec, 0, sizeof(rec));
    rec.record_mark = 0xFF;
    memcpy(rec.file_id, id.bytes, sizeof(rec.file_id));
    rec.compress_flag = 0;
    rec.compress_data_size = (uint32_t)size;
    rec.reserved = 0;
    rec.opened = 0;
    rec.access_time = access_time;
    const std::u16string path = wq_utf8_to_utf16(data_file_path(root, id).c_str());
    // The record keeps the path's first 128 UTF-16 units in the host's order.
    memcpy(rec.data_file_name, path.data(),
           path.size() * 2 < sizeof(rec.data_file_name) ? path.size() * 2 : sizeof(rec.data_file_name));
}

} // namespace

bool build_index_tree(const std::string &root, const std::vector<uint64_t> &numbers, size_t size,
                      const std::vector<uint64_t> &with_data) {
    const size_t n = numbers.size();
    std::string cache_index((size_t)index_header_size + n * (size_t)index_record_size, '\0');
    {
        WQ_Byte_Stream header(reinterpret_cast<unsigned char *>(&cache_index[0]), index_header_size);
        write_index_header(header, 0, index_minor_version, index_main_version, 0);
    }
    std::string floor_index(n * (size_t)index_record_size, '\0');
    const int64_t now = (int64_t)time(nullptr);
    for (size_t k = 0; k < n; ++k) {
        const ObjectId id = object_id(numbers[k]);
        index_record rec;
        fill_record(rec, root, id, size, now - (int64_t)(n - k));
        unsigned char buf[index_record_buffer_size];
        memset(buf, 0, sizeof(buf));
        WQ_Byte_Stream s(buf, sizeof(buf));
        write_index_record(s, rec);
        if (s.position != (uint32_t)index_record_size) return false;
        memcpy(&cache_index[(size_t)index_header_size + k * (size_t)index_record_size], buf, index_record_size);
        char *f = &floor_index[k * (size_t)index_record_size];
        f[0] = (char)0xFF;
        memcpy(f + 1, id.bytes, sizeof(id.bytes));
    }
    // Record by record, as the cache and the floor append them.
    if (!write_file_appending(root + cache_index_name, cache_index.data(), cache_index.size(), index_header_size,
                              index_record_size))
        return false;
    if (!write_file_appending(root + floor_index_name, floor_index.data(), floor_index.size(), 0, index_record_size))
        return false;

    AlignedBuffer payload(size, 4096);
    fill_pattern(payload.data(), size);
    for (uint64_t number : with_data) {
        const ObjectId id = object_id(number);
        stamp_payload(payload.data(), size, number);
        make_dirs(data_file_dir(root, id));
        if (!write_file(data_file_path(root, id), payload.data(), size)) return false;
    }
    return true;
}

} // namespace wqbench
