// Eviction: when the cached bytes have passed the limit, the least recently
// accessed objects lose their data files until about a third of the bytes is gone,
// and the index file is rewritten with the records that remain.
#include <stdio.h>
#include <algorithm>
#include <new>
#include <vector>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/wq_tree_links.h"

namespace {

const char *error_text()
{
    return wq_strerror(wq_errno());
}

// The data file of an object, built from the cache root and its file_id in the
// entries' own two-level form; the path text a record carries is never used, so
// that an index file cannot name a file outside the cache tree.
// -1 when the path did not fit (nothing must then be deleted by it).
int build_data_file_path(char16_t (&path)[256], const char16_t *root, const unsigned char *id)
{
    memset(path, 0, sizeof(path));
    const unsigned high_bits = id[0] >> 4;
    const unsigned low_bits = id[0] & 0x0F;
    return wq::snwprintf_s(
        path, sizeof(path) / sizeof(path[0]), (sizeof(path) / sizeof(path[0])) - 1,
        u"%s" WQ_PATH_SEP u"%x" WQ_PATH_SEP u"%x%x" WQ_PATH_SEP u"%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x"
        u"%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x%02x.dat",
        root, high_bits, high_bits, low_bits,
        (unsigned)id[0], (unsigned)id[1], (unsigned)id[2], (unsigned)id[3],
        (unsigned)id[4], (unsigned)id[5], (unsigned)id[6], (unsigned)id[7],
        (unsigned)id[8], (unsigned)id[9], (unsigned)id[10], (unsigned)id[11],
        (unsigned)id[12], (unsigned)id[13], (unsigned)id[14], (unsigned)id[15],
        (unsigned)id[16], (unsigned)id[17], (unsigned)id[18], (unsigned)id[19],
        (unsigned)id[20], (unsigned)id[21], (unsigned)id[22], (unsigned)id[23],
        (unsigned)id[24], (unsigned)id[25], (unsigned)id[26], (unsigned)id[27],
        (unsigned)id[28], (unsigned)id[29], (unsigned)id[30], (unsigned)id[31]);
}

bool by_access_time(const index_record &a, const index_record &b)
{
    return a.access_time < b.access_time;
}

} // namespace

// REQUIRES: m_mutex held.
int WQCacheIndex::remove_old_entries_from_index_file()
{
    if ((uint64_t)m_global_info_ref.total_file_size <= m_global_info_ref.max_total_file_size) {
        return 0;
    }

    trace_line(2, "WQCacheIndex::remove_old_entries_from_index_file before remove entries"
                      << " total_file_size: " << (unsigned)m_global_info_ref.total_file_size
                      << " total_entry_cnt: " << (unsigned)m_global_info_ref.total_entry_cnt);

    trace_assert(m_index_file_handle == 0, "m_index_file_handle == 0");
    close_index_file();   // one left open by an unfinished operation
    m_index_file_handle = wq_fopen(m_index_file_name, "rb");
    if (m_index_file_handle == nullptr) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "
                          << error_text());
        return -1;
    }

    const uint32_t file_len = m_global_info_ref.append_pos;
    WQ_Data tmp_buffer;
    if (tmp_buffer.allocate_buffer(file_len) != 0 || tmp_buffer.buffer == nullptr) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        close_index_file();
        return -1;
    }

    bool complete = wq_fread(tmp_buffer.buffer, file_len, m_index_file_handle) == file_len;
    if (complete && file_len < (uint32_t)index_header_size) {
        // Not even a header: rewriting it would invent the version bytes.
        wq_set_errno(22);
        complete = false;
    }
    if (!complete) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file read index file failed: "
                          << error_text());
        close_index_file();
        return -1;
    }
    close_index_file();

    WQ_Byte_Stream in(tmp_buffer.buffer, file_len);
    uint32_t old_replace_idx = 0;
    uint8_t minor_version_num = 0;
    uint8_t main_version_num = 0;
    uint16_t old_generation = 0;
    read_index_header(in, &old_replace_idx, &minor_version_num, &main_version_num, &old_generation);

    const uint32_t total_cnt = m_global_info_ref.total_entry_cnt;
    std::vector<index_record> records;
    try {
        records.reserve((file_len - index_header_size) / index_record_size);
    } catch (...) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        return -1;
    }
    // Only whole records; a cut-off tail is left out of the rewrite.
    while (in.position < file_len && file_len - in.position >= (uint32_t)index_record_size) {
        index_record rec;
        memset(&rec, 0, sizeof(rec));
        read_index_record(in, rec);
        if (rec.access_time > wq_time_now()) {
            // The name field need not be terminated: 128 units of room plus one.
            char16_t file_name[129];
            memset(file_name, 0, sizeof(file_name));
            memcpy(file_name, rec.data_file_name, sizeof(rec.data_file_name));
            trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file the time in the future"
                              << " file name = " << (const char16_t *)file_name);
            rec.access_time = 0;
        }
        records.push_back(rec);   // room reserved above: no allocation
    }
    const uint32_t read_cnt = (uint32_t)records.size();
    trace_assert(read_cnt == total_cnt, "i == total_cnt");

    // Least recently accessed first; equal times keep their file order.
    std::stable_sort(records.begin(), records.end(), by_access_time);

    const uint32_t target = m_global_info_ref.total_file_size / 3;
    uint64_t removed_bytes = 0;
    uint32_t removed_cnt = 0;
    size_t first = 0;
    // Whether the levels above the data files of a first byte hold no link (0
    // unknown, 1 none, 2 a link): a data file is never deleted through a link
    // planted in the tree.
    unsigned char levels_own[256];
    memset(levels_own, 0, sizeof(levels_own));
    if (target != 0) {
        // The most recently accessed record always stays.
        while (records.size() - first > 1) {
            const index_record &victim = records[first];
            char16_t path[256];
            unsigned char &own = levels_own[victim.file_id[0]];
            if (own == 0 && m_cache_root[0] != 0)
                own = data_file_levels_have_link(m_cache_root, victim.file_id) ? 2 : 1;
            if (own == 1 && build_data_file_path(path, m_cache_root, victim.file_id) != -1) {
                (void)wq_remove_file(path);
            }
            removed_bytes += victim.compress_data_size;
            removed_cnt += 1;
            first += 1;
            if (removed_bytes >= target) {
                break;
            }
        }
    }

    // The new index goes to a file of its own and replaces the old one by a rename,
    // so that the old file stays whole until the new one is.
    char16_t tmp_name[256];
    memset(tmp_name, 0, sizeof(tmp_name));
    (void)wq::snwprintf_s(tmp_name, sizeof(tmp_name) / sizeof(tmp_name[0]),
                          (sizeof(tmp_name) / sizeof(tmp_name[0])) - 1, u"%s" WQ_PATH_SEP u"wqcache.idx.tmp", m_cache_root);
    // A link planted under that name goes, not the file it points to.
    (void)wq_remove_file(tmp_name);
    m_index_file_handle = wq_fopen(tmp_name, "wb");
    if (m_index_file_handle == nullptr) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "
                          << error_text());
        return -1;
    }

    // The new file is never longer than the old one: the input buffer serves.
    WQ_Byte_Stream out(tmp_buffer.buffer, file_len);
    write_index_header(out, read_cnt, minor_version_num, main_version_num,
                       (uint16_t)((m_global_info_ref.local_version_num + 1) & 0xFFFF));
    for (size_t i = first; i < records.size(); ++i) {
        write_index_record(out, records[i]);
    }
    const uint32_t new_len = out.position;

    bool written = wq_fwrite(tmp_buffer.buffer, new_len, m_index_file_handle) == new_len;
    const int write_err = wq_errno();
    written = (wq_fclose(m_index_file_handle) == 0) && written;
    m_index_file_handle = nullptr;
    if (!written) {
        wq_set_errno(write_err);
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file write index file failed: "
                          << error_text());
        (void)wq_remove_file(tmp_name);
        return -1;
    }

    // From the rename until the shared block describes the new file, the two are
    // out of step: a holder that dies in between leaves the flag for the next one.
    *m_index_dirty = 1;
    if (wq_rename_file(tmp_name, m_index_file_name) != 0) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file rename index file failed: "
                          << error_text());
        (void)wq_remove_file(tmp_name);
        *m_index_dirty = 0;
        return -1;
    }

    m_global_info_ref.local_version_num += 1;
    m_global_info_ref.append_pos = new_len;
    m_global_info_ref.replace_idx = read_cnt;
    m_global_info_ref.total_file_size -= (uint32_t)removed_bytes;
    m_global_info_ref.total_entry_cnt -= removed_cnt;
    *m_index_dirty = 0;
    wq_shared_count(wq_counter_evictions, removed_cnt);

    trace_line(2, "WQCacheIndex::remove_old_entries_from_index_file after remove entries"
                      << " total_file_size: " << (unsigned)m_global_info_ref.total_file_size
                      << " total_entry_cnt: " << (unsigned)m_global_info_ref.total_entry_cnt);
    return 0;
}
