// Recovery after a holder of the index mutex died between changing the index file
// and the shared index_info block (the kernel released the mutex for it). The file
// is taken as the truth; the shared block is rebuilt from it with a generation that
// makes every process, this one included, reload its tables.
#include <stdio.h>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_index.h"

namespace {

struct scanned_index {
    bool header_ok;             // a header of this format version was found
    uint32_t replace_idx;
    uint8_t minor_version_num;
    uint8_t main_version_num;
    uint32_t generation;        // the header's (16 bits widened); 0 when unread
    uint32_t whole_len;         // header and whole records
    uint32_t record_cnt;
    uint32_t total_file_size;
};

// Reads the open file whole and counts its whole records.
void scan_index(WQ_FILE *f, scanned_index &out)
{
    memset(&out, 0, sizeof(out));
    const int64_t size = wq_fsize(f);
    if (size < (int64_t)index_header_size || size > (int64_t)UINT32_MAX) {
        return;
    }
    const uint32_t len = (uint32_t)size;
    WQ_Data buf;
    if (buf.allocate_buffer(len) != 0 || buf.buffer == nullptr) {
        return;
    }
    if (wq_fseek(f, 0, SEEK_SET) != 0 || wq_fread(buf.buffer, len, f) != len) {
        return;
    }
    WQ_Byte_Stream stream(buf.buffer, len);
    uint16_t generation = 0;
    read_index_header(stream, &out.replace_idx, &out.minor_version_num, &out.main_version_num, &generation);
    out.generation = generation;
    if (out.main_version_num * 256 + out.minor_version_num != index_format_version) {
        return;
    }
    out.header_ok = true;
    while (stream.position < len && len - stream.position >= (uint32_t)index_record_size) {
        index_record rec;
        memset(&rec, 0, sizeof(rec));
        read_index_record(stream, rec);
        out.record_cnt += 1;
        out.total_file_size += rec.compress_data_size;   // 32-bit, as every counter of it
    }
    out.whole_len = stream.position;
}

// Writes an 8-byte header at the start of the open file; true when all of it went.
bool put_header(WQ_FILE *f, uint32_t replace_idx, uint8_t minor, uint8_t main, uint32_t generation)
{
    unsigned char header[index_header_size];
    memset(header, 0, sizeof(header));
    WQ_Byte_Stream stream(header, sizeof(header));
    write_index_header(stream, replace_idx, minor, main, (uint16_t)(generation & 0xFFFF));
    return wq_fseek(f, 0, SEEK_SET) == 0 && wq_fwrite(header, stream.position, f) == stream.position;
}

} // namespace

// REQUIRES: m_mutex held.
int WQCacheIndex::recover_index_state()
{
    trace_assert(m_index_file_handle == 0, "m_index_file_handle == 0");
    close_index_file();   // one left open by an unfinished operation

    scanned_index scan;
    memset(&scan, 0, sizeof(scan));
    uint32_t generation = 0;
    bool repaired = false;
    bool unusable_file = false;   // there, but not an index of this format

    m_index_file_handle = wq_fopen(m_index_file_name, "r+b");
    if (m_index_file_handle != nullptr) {
        scan_index(m_index_file_handle, scan);
        generation = (m_global_info_ref.local_version_num > scan.generation
                          ? m_global_info_ref.local_version_num : scan.generation) + 1;
        if (scan.header_ok) {
            // A cut-off last record goes; the header carries the new generation, so
            // that a process loading the file later starts from it too.
            const int64_t size = wq_fsize(m_index_file_handle);
            repaired = (size == (int64_t)scan.whole_len ||
                        wq_ftruncate(m_index_file_handle, scan.whole_len) == 0) &&
                       put_header(m_index_file_handle, scan.replace_idx, scan.minor_version_num,
                                  scan.main_version_num, generation);
        }
        unusable_file = !scan.header_ok;
        if (wq_fclose(m_index_file_handle) != 0) {
            repaired = false;
        }
        m_index_file_handle = nullptr;
    } else {
        generation = m_global_info_ref.local_version_num + 1;
    }

    if (!repaired) {
        // Nothing usable is left of the file: it becomes an empty index.
        memset(&scan, 0, sizeof(scan));
        scan.replace_idx = 0;
        scan.whole_len = index_header_size;
        // A file of another format takes its objects with it, data files
        // included, as when a load finds one: none stays behind unlisted, where
        // no eviction would ever reach it.
        if (unusable_file) {
            (void)DeleteDirectoryW(m_cache_root, 0);
        }
        (void)createDirectoryW(m_cache_root);
        m_index_file_handle = wq_fopen(m_index_file_name, "wb");
        bool made = false;
        if (m_index_file_handle != nullptr) {
            made = put_header(m_index_file_handle, 0, index_minor_version, index_main_version, generation);
            made = (wq_fclose(m_index_file_handle) == 0) && made;
            m_index_file_handle = nullptr;
        }
        if (!made) {
            trace_line(0, "WQCacheIndex::recover_index_state index file can be neither read nor created: "
                              << wq_strerror(wq_errno()) << ", m_index_file_name="
                              << (const char16_t *)m_index_file_name);
            return -1;
        }
    }

    m_global_info_ref.replace_idx = scan.replace_idx;
    m_global_info_ref.local_version_num = generation;
    m_global_info_ref.append_pos = scan.whole_len;
    m_global_info_ref.total_entry_cnt = scan.record_cnt;
    m_global_info_ref.total_file_size = scan.total_file_size;
    // max_total_file_size stays: the file says nothing about the volume.

    trace_line(0, "WQCacheIndex::recover_index_state an index operation was cut short; rebuilt from "
                      << (repaired ? "the index file" : "a new empty index file")
                      << ": append_pos = " << (unsigned)m_global_info_ref.append_pos
                      << " total_entry_cnt = " << (unsigned)m_global_info_ref.total_entry_cnt
                      << " total_file_size = " << (unsigned)m_global_info_ref.total_file_size
                      << " local_version_num = " << (unsigned)m_global_info_ref.local_version_num);
    *m_index_dirty = 0;
    return 0;
}
