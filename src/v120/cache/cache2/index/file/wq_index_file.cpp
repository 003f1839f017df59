#include "v120/cache/cache2/index/file/wq_index_file.h"

#include <stdio.h>
#include <string.h>
#include <vector>
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"

wq_read_result read_index_run(WQ_FILE *f, uint32_t offset, uint32_t len, WQ_Data &buf)
{
    if (buf.allocate_buffer(len) != 0 || buf.buffer == nullptr) {
        return wq_read_no_buffer;
    }
    if (wq_fpread(f, buf.buffer, len, offset) != len) {
        return wq_read_short;
    }
    return wq_read_ok;
}

wq_create_result create_index_file(const char16_t *path, uint32_t generation)
{
    WQIndexFileHandle made;
    if (!made.open(path, "wb")) {
        return wq_create_open_failed;
    }
    index_header h;
    h.replace_idx = 0;
    h.minor_version_num = index_minor_version;
    h.main_version_num = index_main_version;
    h.local_version_num = (uint16_t)(generation & 0xFFFF);
    const bool written = write_index_file_header(made.get(), h);
    const int err = wq_errno();
    if (made.close() != 0 || !written) {
        if (!written) wq_set_errno(err);
        return wq_create_write_failed;
    }
    return wq_create_ok;
}

void scan_index_file(WQ_FILE *f, wq_index_scan &out)
{
    memset(&out, 0, sizeof(out));
    const int64_t size = wq_fsize(f);
    if (size < (int64_t)index_header_size || size > (int64_t)UINT32_MAX) {
        return;
    }
    const uint32_t len = (uint32_t)size;
    WQ_Data buf;
    if (read_index_run(f, 0, len, buf) != wq_read_ok) {
        return;
    }
    out.header = read_header_bytes(buf.buffer, len);
    out.generation = out.header.local_version_num;
    if (!out.header.version_ok()) {
        return;
    }
    out.header_ok = true;
    WQIndexRecordRun run(buf.buffer, len, 0, index_header_size);
    index_record rec;
    uint32_t pos = 0;
    while (run.next(rec, pos)) {
        out.record_cnt += 1;
        out.total_file_size += rec.compress_data_size;
    }
    out.whole_len = run.offset();
}

wq_read_result read_described_index(WQ_FILE *f, uint32_t len, uint32_t generation, WQ_Data &buf)
{
    const wq_read_result r = read_index_run(f, 0, len, buf);
    if (r == wq_read_ok && len >= (uint32_t)index_header_size &&
        !read_header_bytes(buf.buffer, len).is_of(generation)) {
        return wq_read_other_file;
    }
    return r;
}

index_header read_index_file_header(WQ_FILE *f)
{
    unsigned char bytes[index_header_size];
    const size_t got = wq_fpread(f, bytes, sizeof(bytes), 0);
    return read_header_bytes(bytes, got == sizeof(bytes) ? (uint32_t)got : 0);
}

bool write_index_file_header(WQ_FILE *f, const index_header &h)
{
    unsigned char bytes[index_header_size];
    header_bytes(bytes, h);
    return wq_fpwrite(f, bytes, sizeof(bytes), 0) == sizeof(bytes);
}

void record_bytes(const index_record &rec, index_record_bytes &out)
{
    memset(out.bytes, 0, sizeof(out.bytes));
    WQ_Byte_Stream stream(out.bytes, sizeof(out.bytes));
    write_index_record(stream, rec);
    out.len = stream.position;
}

wq_append_outcome append_index_record(WQ_FILE *f, uint32_t expected_end, uint32_t generation,
                                      const index_record_bytes &rec)
{
    wq_append_outcome out;
    out.result = wq_append_outcome::ok;
    out.cut_from = 0;
    out.end = -1;
    out.written = 0;
    bool linked = true;
    if (wq_fstate(f, &out.end, &linked) != 0) {
        out.end = -1;
    } else if (!linked) {
        // Removed from outside (or renamed over): nobody would ever read a record
        // written to it.
        out.result = wq_append_outcome::vanished;
        return out;
    }
    if (out.end > (int64_t)expected_end && expected_end >= (uint32_t)index_header_size) {
        if (!read_index_file_header(f).is_of(generation)) {
            // Not a dead appender's leftover: the file was replaced, and what
            // lies before expected_end is no longer what any table read.
            out.result = wq_append_outcome::replaced;
            return out;
        }
        // Its record never counted, so it goes.
        out.cut_from = out.end;
        if (wq_ftruncate(f, expected_end) == 0) {
            out.end = wq_fsize(f);
        }
    }
    if (out.end != (int64_t)expected_end) {
        if (out.end >= 0 && out.end < (int64_t)expected_end) {
            // Cut or replaced behind the index's back: no record of any table can
            // be trusted.
            out.result = wq_append_outcome::file_shorter;
        } else {
            out.result = wq_append_outcome::size_unknown;
        }
        return out;
    }
    out.written = (uint32_t)wq_fpwrite(f, rec.bytes, rec.len, expected_end);
    if (out.written != rec.len) {
        // Nothing may follow a partial record.
        const int err = wq_errno();
        (void)wq_ftruncate(f, expected_end);
        wq_set_errno(err);
        out.result = wq_append_outcome::write_failed;
    }
    return out;
}

wq_rewrite_result rewrite_index_record(WQ_FILE *f, uint32_t offset, uint32_t append_pos,
                                       const index_record_bytes &rec, int64_t *size)
{
    *size = -1;
    // A file cut behind the index's back would otherwise grow again with this
    // record past its end, where a refresh would take it for a new object's.
    if (wq_fstate(f, size, nullptr) != 0) {
        *size = -1;
        return wq_rewrite_seek_failed;
    }
    if ((uint64_t)offset + rec.len > append_pos || *size < (int64_t)append_pos) {
        return wq_rewrite_outside;
    }
    // The record mark, then the file_id: a table that took another file's
    // positions for this one's must never write over another object's record.
    unsigned char id[1 + 32];
    if (rec.len < sizeof(id) || wq_fpread(f, id, sizeof(id), offset) != sizeof(id)) {
        return wq_rewrite_seek_failed;
    }
    if (memcmp(id + 1, rec.bytes + 1, 32) != 0) {
        return wq_rewrite_other_record;
    }
    if (wq_fpwrite(f, rec.bytes, rec.len, offset) != rec.len) {
        return wq_rewrite_write_failed;
    }
    return wq_rewrite_ok;
}

namespace {

// Records closer than this are read and written as one run, the bytes
// between them as they were; a run never grows past the maximum.
const uint32_t access_run_gap = 4096;
const uint32_t access_run_max = 1u << 20;

} // namespace

void rewrite_index_records(WQ_FILE *f, wq_access_write *writes, size_t count, wq_record_fill fill, void *context)
{
    std::vector<unsigned char> run;
    for (size_t first = 0; first < count;) {
        const uint64_t from = writes[first].offset;
        size_t last = first;
        while (last + 1 < count) {
            const uint64_t next = writes[last + 1].offset;
            const uint64_t end = (uint64_t)writes[last].offset + index_record_size;
            if (next < end || next - end > access_run_gap || next + index_record_size - from > access_run_max) {
                break;
            }
            ++last;
        }
        const size_t len = (size_t)((uint64_t)writes[last].offset + index_record_size - from);
        bool whole = false;
        try {
            run.resize(len);
            // Every record is read first: what it holds decides what is written.
            whole = wq_fpread(f, run.data(), len, (int64_t)from) == len;
        } catch (...) {
            whole = false;
        }
        if (whole) {
            bool changed = false;
            for (size_t k = first; k <= last; ++k) {
                changed = fill(context, run.data() + (writes[k].offset - from), writes[k]) || changed;
            }
            whole = !changed || wq_fpwrite(f, run.data(), len, (int64_t)from) == len;
        }
        for (size_t k = first; k <= last; ++k) {
            writes[k].written = whole;
        }
        first = last + 1;
    }
}

wq_replace_result replace_index_file(const char16_t *root, const char16_t *index_path, const unsigned char *data,
                                     uint32_t len)
{
    char16_t tmp_name[wq_path_units];
    (void)wq_index_temp_path(tmp_name, root);
    // A link planted under that name goes, not the file it points to.
    (void)wq_remove_file(tmp_name);
    WQIndexFileHandle tmp;
    if (!tmp.open(tmp_name, "wb")) {
        return wq_replace_open_failed;
    }
    bool written = wq_fwrite(data, len, tmp.get()) == len;
    const int write_err = wq_errno();
    written = (tmp.close() == 0) && written;
    if (!written) {
        (void)wq_remove_file(tmp_name);
        wq_set_errno(write_err);
        return wq_replace_write_failed;
    }
    if (wq_rename_file(tmp_name, index_path) != 0) {
        const int err = wq_errno();
        (void)wq_remove_file(tmp_name);
        wq_set_errno(err);
        return wq_replace_rename_failed;
    }
    return wq_replace_ok;
}
