// Removal of single objects: their data files go, then one compaction of the index
// file without their records, under one transaction, in the steps eviction takes
// (the new file written whole and renamed over the old one, the shared block then
// describing it, a generation one higher so that every process reloads its table
// before it touches the file again). An object whose data file was lost (missing,
// or shorter than its record) is removed this way at the last release of the entry
// that found it so, so that it can be written anew.
#include <string.h>
#include <vector>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/lock/wq_index_transaction.h"
#include "v120/cache/cache2/index/tree/wq_tree_links.h"

bool WQCacheIndex::data_file_whole(const unsigned char *file_id, uint32_t size) const
{
    char16_t path[wq_path_units];
    if (size == 0 || wq_data_file_path(path, m_cache_root, file_id) == -1) {
        return false;
    }
    // A link in the way is no data file of the cache's: what it leads to is not read.
    if (data_file_levels_have_link(m_cache_root, file_id) || tree_path_is_link(path)) {
        return false;
    }
    int64_t found = 0;
    return wq_stat_size(path, &found) == 0 && found >= (int64_t)size;
}

int WQCacheIndex::remove_records(const unsigned char (*ids)[32], size_t count, int *results, uint32_t *sizes,
                                 bool only_if_lost)
{
    for (size_t i = 0; i < count; ++i) {
        results[i] = wq_remove_not_recorded;
        sizes[i] = 0;
    }
    WQIndexTransaction t(*this);
    if (!t.held()) {
        return -1;   // the mutex wrote why
    }
    if (t.refresh() != 0) {
        trace_line(0, "WQCacheIndex::remove_records the index could not be brought up to date");
        return -1;
    }
    const int result = remove_records_locked(ids, count, results, sizes, only_if_lost);
    for (size_t i = 0; i < count; ++i) {
        if (results[i] == wq_remove_removed || results[i] == wq_remove_data_file_left) {
            (void)reload_map();   // the table without them at once, not at the next operation
            break;
        }
    }
    return result;
}

int WQCacheIndex::remove_records_locked(const unsigned char (*ids)[32], size_t count, int *results,
                                        uint32_t *sizes, bool only_if_lost)
{
    for (size_t i = 0; i < count; ++i) {
        results[i] = wq_remove_not_recorded;
        sizes[i] = 0;
    }
    if (m_read_only) {
        trace_line(0, "WQCacheIndex::remove_records the cache root " << (const char16_t *)m_cache_root
                          << " is read-only for this process: nothing removed");
        return -1;
    }
    if (m_shared.dirty_found()) {
        // A holder died mid-update and the refresh could not rebuild the state:
        // append_pos cannot be trusted.
        trace_line(0, "WQCacheIndex::remove_records index state not recovered, m_index_file_name="
                          << (const char16_t *)m_index_file_name);
        return -1;
    }
    // An object being written keeps its one writer; it has no record yet anyway.
    for (size_t i = 0; i < count; ++i) {
        WQCacheDesc desc;
        memcpy(desc.file_id, ids[i], sizeof(desc.file_id));
        if (m_global_pending_list.find(&desc)) {
            results[i] = wq_remove_being_written;
        }
    }

    WQIndexFileHandle file;
    if (!file.open(m_index_file_name, "rb")) {
        trace_line(0, "WQCacheIndex::remove_records open index file failed: " << wq_strerror(wq_errno()));
        return -1;
    }
    const uint32_t file_len = m_shared.append_pos();
    WQ_Data old_file;
    wq_read_result read = wq_read_short;
    if (file_len >= (uint32_t)index_header_size) {
        read = read_whole_file(file.get(), old_file, "WQCacheIndex::remove_records");
    }
    if (read == wq_read_other_file) {
        return -1;
    }
    if (read != wq_read_ok) {
        trace_line(0, "WQCacheIndex::remove_records read index file failed: " << wq_strerror(wq_errno())
                          << ", append_pos = " << (unsigned)file_len);
        return -1;
    }
    (void)file.close();

    // The records that stay go over byte for byte, in their order; a later
    // duplicate of a removed id, which a load ignores, goes too. Whether a lost
    // object goes is decided at its first record, the one every table holds.
    std::vector<unsigned char> out;
    uint32_t kept = 0, removed_cnt = 0;
    uint64_t removed_bytes = 0;
    try {
        out.reserve(file_len);
        out.insert(out.end(), old_file.buffer, old_file.buffer + index_header_size);
        WQIndexRecordRun run(old_file.buffer, file_len, 0, index_header_size);
        index_record rec;
        uint32_t pos = 0;
        while (run.next(rec, pos)) {
            size_t match = count;
            for (size_t i = 0; i < count && match == count; ++i) {
                if (memcmp(ids[i], rec.file_id, 32) == 0) match = i;
            }
            if (match != count && results[match] == wq_remove_not_recorded) {
                sizes[match] = rec.compress_data_size;
                const bool keep = only_if_lost && data_file_whole(ids[match], rec.compress_data_size);
                results[match] = keep ? wq_remove_data_whole : wq_remove_removed;
            }
            if (match == count || results[match] != wq_remove_removed) {
                out.insert(out.end(), old_file.buffer + pos, old_file.buffer + pos + index_record_size);
                kept += 1;
                continue;
            }
            removed_cnt += 1;
            removed_bytes += rec.compress_data_size;
        }
    } catch (...) {
        trace_line(0, "WQCacheIndex::remove_records no memory for the new index file");
        return -1;
    }
    if (removed_cnt == 0) {
        return 0;
    }

    // The data files go first, as in an eviction: a holder that dies before the
    // rename leaves records without a whole data file, which are removed again
    // later, never a data file that no record names. No new writer of these
    // objects can have made its data file meanwhile: that takes this transaction.
    int result = 0;
    for (size_t i = 0; i < count; ++i) {
        if (results[i] != wq_remove_removed) continue;
        char16_t path[wq_path_units];
        if (data_file_levels_have_link(m_cache_root, ids[i]) ||
            wq_data_file_path(path, m_cache_root, ids[i]) == -1) {
            results[i] = wq_remove_data_file_left;
            result = 1;
            continue;
        }
        int64_t size = 0;
        if (wq_stat_size(path, &size) != 0 && wq_errno() == WQ_ENOENT) continue;   // gone already
        if (wq_remove_file(path) != 0) {
            trace_line(0, "WQCacheIndex::remove_records remove data file failed: " << wq_strerror(wq_errno())
                              << ", path = " << (const char16_t *)path);
            results[i] = wq_remove_data_file_left;
            result = 1;
        }
    }

    const index_header header = read_header_bytes(old_file.buffer, file_len);
    if (compact_index(out.data(), (uint32_t)out.size(), header, kept + removed_cnt, removed_cnt, removed_bytes) !=
        wq_replace_ok) {
        trace_line(0, "WQCacheIndex::remove_records replace index file failed: " << wq_strerror(wq_errno()));
        return -1;
    }

    trace_line(only_if_lost ? 1 : 2, "WQCacheIndex::remove_records removed " << (unsigned)removed_cnt << " records, "
                      << (unsigned long long)removed_bytes << " bytes; generation "
                      << (unsigned)m_shared.generation()
                      << (only_if_lost ? "; their data files were missing or short" : ""));
    return result;
}
