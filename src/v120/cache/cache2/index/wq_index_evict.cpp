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
#include "v120/cache/cache2/index/tree/wq_tree_sweep.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/index/tree/wq_tree_links.h"

namespace {

const char *error_text()
{
    return wq_strerror(wq_errno());
}

bool by_access_time(const index_record &a, const index_record &b)
{
    return a.access_time < b.access_time;
}

} // namespace

size_t WQCacheIndex::remove_victims(const std::vector<index_record> &records, uint64_t target,
                                    uint64_t *removed_bytes)
{
    *removed_bytes = 0;
    size_t first = 0;
    // Whether the levels above the data files of a first byte hold no link (0
    // unknown, 1 none, 2 a link): a data file is never deleted through a link
    // planted in the tree.
    unsigned char levels_own[256];
    memset(levels_own, 0, sizeof(levels_own));
    if (target == 0) {
        return 0;
    }
    while (records.size() - first > 1) {
        const index_record &victim = records[first];
        // Built from the cache root and the file_id; the path text a record
        // carries is never used, so that an index file cannot name a file
        // outside the cache tree.
        char16_t path[wq_path_units];
        unsigned char &own = levels_own[victim.file_id[0]];
        if (own == 0 && m_cache_root[0] != 0)
            own = data_file_levels_have_link(m_cache_root, victim.file_id) ? 2 : 1;
        if (own == 1 && wq_data_file_path(path, m_cache_root, victim.file_id) != -1) {
            (void)wq_remove_file(path);
        }
        *removed_bytes += victim.compress_data_size;
        first += 1;
        if (*removed_bytes >= target) {
            break;
        }
    }
    return first;
}

int WQCacheIndex::remove_old_entries_from_index_file()
{
    if (!m_shared.over_limit()) {
        return 0;
    }
    // Temporary files of killed writers and data files that no record names,
    // at most every few seconds in a process (the walk reads the whole tree).
    // Orphans only while the table holds every record of the file: one that
    // lags would count another process's new objects as orphans.
    const int64_t now = wq_time_now();
    if (now - m_last_sweep >= 10 || now < m_last_sweep) {
        m_last_sweep = now;
        const bool whole_table = !m_table_stale && m_local_info.local_version_num == m_shared.generation() &&
                                 m_local_info.append_pos == m_shared.append_pos();
        (void)wq_tree_sweep(
            m_cache_root, whole_table,
            // Called by the sweep within this operation, under the index mutex.
            [](const unsigned char *id, void *self) WQ_NO_THREAD_SAFETY_ANALYSIS {
                return static_cast<WQCacheIndex *>(self)->m_entries.find_recorded(id) != nullptr;
            },
            this);
    }

    trace_line(2, "WQCacheIndex::remove_old_entries_from_index_file before remove entries"
                      << " total_file_size: " << (unsigned long long)m_shared.info().total_file_size
                      << " total_entry_cnt: " << (unsigned)m_shared.info().total_entry_cnt);

    WQIndexFileHandle file;
    if (!file.open(m_index_file_name, "rb")) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "
                          << error_text());
        return -1;
    }

    const uint32_t file_len = m_shared.append_pos();
    WQ_Data tmp_buffer;
    // Before any data file goes: the records chosen from must be the file's.
    const wq_read_result r = read_whole_file(file.get(), tmp_buffer, "WQCacheIndex::remove_old_entries_from_index_file");
    if (r == wq_read_other_file) {
        return -1;
    }
    if (r == wq_read_no_buffer) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        return -1;
    }
    bool complete = r == wq_read_ok;
    if (complete && file_len < (uint32_t)index_header_size) {
        // Not even a header: rewriting it would invent the version bytes.
        wq_set_errno(22);
        complete = false;
    }
    if (!complete) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file read index file failed: "
                          << error_text());
        return -1;
    }
    (void)file.close();

    const index_header old_header = read_header_bytes(tmp_buffer.buffer, file_len);

    const uint32_t total_cnt = m_shared.info().total_entry_cnt;
    std::vector<index_record> records;
    try {
        records.reserve((file_len - index_header_size) / index_record_size);
    } catch (...) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        return -1;
    }
    // Only whole records; a cut-off tail is left out of the rewrite.
    WQIndexRecordRun run(tmp_buffer.buffer, file_len, 0, index_header_size);
    index_record rec;
    uint32_t pos = 0;
    while (run.next(rec, pos)) {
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

    const uint64_t target = m_shared.info().total_file_size / 3;
    uint64_t removed_bytes = 0;
    const size_t first = remove_victims(records, target, &removed_bytes);
    const uint32_t removed_cnt = (uint32_t)first;
    // The new file is never longer than the old one: the input buffer serves.
    // Its header is written by the compaction.
    WQ_Byte_Stream out(tmp_buffer.buffer, file_len);
    out.position = index_header_size;
    for (size_t i = first; i < records.size(); ++i) {
        write_index_record(out, records[i]);
    }
    const uint32_t new_len = out.position;

    switch (compact_index(tmp_buffer.buffer, new_len, old_header, read_cnt, removed_cnt, removed_bytes)) {
    case wq_replace_ok:
        break;
    case wq_replace_open_failed:
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "
                          << error_text());
        return -1;
    case wq_replace_write_failed:
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file write index file failed: "
                          << error_text());
        return -1;
    case wq_replace_rename_failed:
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file rename index file failed: "
                          << error_text());
        return -1;
    }

    wq_shared_count(wq_counter_evictions, removed_cnt);

    trace_line(2, "WQCacheIndex::remove_old_entries_from_index_file after remove entries"
                      << " total_file_size: " << (unsigned long long)m_shared.info().total_file_size
                      << " total_entry_cnt: " << (unsigned)m_shared.info().total_entry_cnt);
    return 0;
}

wq_replace_result WQCacheIndex::compact_index(unsigned char *bytes, uint32_t len, const index_header &old_header,
                                              uint32_t replace_idx, uint32_t removed_cnt, uint64_t removed_bytes)
{
    index_header header = old_header;
    header.replace_idx = replace_idx;
    header.local_version_num = (uint16_t)((m_shared.generation() + 1) & 0xFFFF);
    unsigned char header_block[index_header_size];
    header_bytes(header_block, header);
    memcpy(bytes, header_block, sizeof(header_block));

    // From the rename until the shared block describes the new file, the two are
    // out of step: a holder that dies in between leaves the mark for the next one.
    WQIndexDirtyMark dirty = m_shared.mark();
    dirty.set();
    // Not kept open across its replacement (where that would even be allowed).
    close_index_file();
    const wq_replace_result r = replace_index_file(m_cache_root, m_index_file_name, bytes, len);
    if (r != wq_replace_ok) {
        return r;   // the old file stands as it was
    }
    m_shared.publish_compaction(len, replace_idx, removed_cnt, removed_bytes);
    return wq_replace_ok;
}
