// The index file as the tool sees it: read whole, under the index mutex, and
// parsed with the library's own header and record readers.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "support/util/wq_byte_stream.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

std::u16string index_file_path(const std::u16string &root) { return root + WQ_PATH_SEP u"wqcache.idx"; }

std::u16string data_file_path(const std::u16string &root, const unsigned char *file_id) {
    std::string hex = hex_id(file_id);
    return root + WQ_PATH_SEP + utf16(hex.substr(0, 1)) + WQ_PATH_SEP + utf16(hex.substr(0, 2)) + WQ_PATH_SEP + utf16(hex) + u".dat";
}

void read_index_snapshot(const std::u16string &root, Index_Snapshot *out) {
    *out = Index_Snapshot();
    std::u16string path = index_file_path(root);
    WQ_FILE *f = wq_fopen(path.c_str(), "rb");
    if (!f) {
        int err = wq_errno();
        if (err != WQ_ENOENT) {
            out->present = true;
            out->read_errno = err;
        }
        return;
    }
    out->present = true;
    int64_t size = wq_fsize(f);
    // Positions are 32-bit: a longer file is no index this library wrote.
    if (size < 0 || (uint64_t)size > 0xFFFFFFFFull) {
        out->read_errno = size < 0 ? wq_errno() : EFBIG;
        if (out->read_errno == 0) out->read_errno = EIO;
        wq_fclose(f);
        return;
    }
    out->file_size = (uint64_t)size;
    std::vector<unsigned char> buf((size_t)size);
    wq_set_errno(0);
    size_t got = size > 0 ? wq_fread(buf.data(), (size_t)size, f) : 0;
    int err = wq_errno();
    wq_fclose(f);
    if (got != (size_t)size) {
        out->read_errno = err ? err : EIO;
        return;
    }
    if (size < index_header_size) return;
    out->header_whole = true;

    WQ_Byte_Stream header(buf.data(), index_header_size);
    read_index_header(header, &out->replace_idx, &out->minor_version, &out->main_version, &out->generation);
    if (!out->version_ok()) return;

    uint32_t body = (uint32_t)size - index_header_size;
    out->tail_bytes = body % index_record_size;
    uint32_t whole = body - out->tail_bytes;
    out->records.reserve(whole / index_record_size);
    WQ_Byte_Stream records(buf.data() + index_header_size, whole);
    while (records.position < whole) {
        index_record r;
        memset(&r, 0, sizeof(r));
        uint32_t before = records.position;
        read_index_record(records, r);
        if (records.position <= before) break;  // a reader that takes nothing: stop, never loop
        out->records.push_back(r);
    }
}

} // namespace wqtool
