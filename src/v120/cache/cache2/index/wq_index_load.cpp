// Loading the index from the disk: the cache root and the index file are made when
// missing, the file is read whole, an index of another format version throws the
// whole cache away, and one entry is built per record.
#include <stdio.h>
#include <new>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_data.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/tree/wq_cache_tree.h"
#include "v120/cache/cache2/index/entry/wq_entry_root.h"
#include "v120/cache/cache2/index/tree/wq_tree_links.h"

namespace {

const uint64_t wq_max_cache_bytes = 0x40000000;   // 1 GiB
// The file is read in runs of this many whole records (about 256 KiB), one
// buffer reused, so that its bytes and the entries made of them are never
// resident at once.
const uint32_t wq_load_run_records = (1u << 18) / index_record_size;
const int wq_old_version_again = -2;

} // namespace

// Reads the index and nothing else: what killed writers left in the tree goes
// with the deletions that follow an eviction, `verify --repair` and `clear`.
int WQCacheIndex::load_map()
{
    const int ret = load_map_once(true);
    return ret == wq_old_version_again ? -1 : ret;
}

void WQCacheIndex::mend_loaded_file(uint32_t size, uint32_t whole_len, const index_header *header,
                                    uint32_t generation)
{
    WQIndexFileHandle mend;
    const bool opened = mend.open(m_index_file_name, "r+b");
    if (whole_len != size) {
        trace_line(1, "WQCacheIndex::load_map cut-off last record dropped, file size = "
                          << (unsigned)size << " kept = " << (unsigned)whole_len);
        if (!opened || wq_ftruncate(mend.get(), whole_len) != 0) {
            // The next append finds the file longer than append_pos and cuts it.
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map truncate index file failed: " << wq_strerror(err));
        }
    }
    if (header != nullptr) {
        trace_line(1, "WQCacheIndex::load_map index file differs from the shared state (length "
                          << (unsigned)whole_len << ", shared " << (unsigned)m_shared.append_pos()
                          << "): generation raised to " << (unsigned)generation);
        index_header h = *header;
        h.local_version_num = (uint16_t)(generation & 0xFFFF);
        // A loader after every process has gone starts from the header: it
        // carries the raised generation too (the shared block decides meanwhile).
        if (!opened || !write_index_file_header(mend.get(), h)) {
            trace_line(0, "WQCacheIndex::load_map write index header failed: " << wq_strerror(wq_errno()));
        }
    }
}

int WQCacheIndex::load_records(WQ_Data &file_data, uint32_t first_run_len, uint32_t whole_len, index_info &info)
{
    m_entries.reserve((whole_len - index_header_size) / index_record_size);
    WQIndexFileHandle rest;
    uint32_t run_pos = 0;
    uint32_t run_len = first_run_len < whole_len ? first_run_len : whole_len;
    for (;;) {
        WQIndexRecordRun run(file_data.buffer, run_len, run_pos, run_pos == 0 ? index_header_size : 0);
        index_record rec;
        uint32_t pos = 0;
        while (run.next(rec, pos)) {
            // The first record of a file_id keeps its place; a later one is dropped.
            (void)m_entries.make_recorded(rec, pos, "entry");
            info.total_entry_cnt += 1;
            info.total_file_size += rec.compress_data_size;
        }
        run_pos += run_len;
        if (run_pos >= whole_len) {
            break;
        }
        run_len = whole_len - run_pos;
        if (run_len > wq_load_run_records * index_record_size) {
            run_len = wq_load_run_records * index_record_size;
        }
        if (!rest.is_open() && !rest.open(m_index_file_name, "rb")) {
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map open index file failed: " << wq_strerror(err));
            m_entries.destroy_all([](WQCacheEntry *) {});
            return -1;
        }
        const wq_read_result r = read_index_run(rest.get(), run_pos, run_len, file_data);
        if (r != wq_read_ok) {
            const int err = wq_errno();
            if (r == wq_read_no_buffer) {
                trace_line(0, "WQCacheIndex::load_map read index file failed: tmp_buffer == NULL");
            } else {
                trace_line(0, "WQCacheIndex::load_map read index file failed: " << wq_strerror(err));
            }
            m_entries.destroy_all([](WQCacheEntry *) {});
            return -1;
        }
    }
    return 0;
}

int WQCacheIndex::load_map_once(bool may_clean_old_version)
{
    WQIndexDirtyMark dirty = m_shared.mark();
    // The file is read afresh, and may be made anew: nothing of it is kept, nor
    // of the tree's directories.
    close_index_file();
    wq_tree_forget_dirs();

    if (m_read_only) {
        return load_read_only();
    }
    (void)createDirectoryW(m_cache_root);
    // A link planted as the index file would have every append and repair write
    // to what it points to: the link goes, and a new index is made in its place.
    if (tree_item_is_link(m_cache_root, u"wqcache.idx")) {
        trace_line(0, "WQCacheIndex::load_map index file is a link, removed: " << (const char16_t *)m_index_file_name);
        (void)wq_remove_file(m_index_file_name);
    }

    int64_t file_size = 0;
    bool created = false;
    uint32_t created_generation = 0;
    if (wq_stat_size(m_index_file_name, &file_size) != 0 && wq_errno() == WQ_ENOENT) {
        created_generation = m_shared.new_file_generation();
        dirty.set();
        // A header cut short shows as a file below 8 bytes, an old version, below.
        if (create_index_file(m_index_file_name, created_generation) == wq_create_open_failed) {
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map create index file=" << (const char16_t *)m_index_file_name
                                                                      << ", err=" << wq_strerror(err));
            return -1;
        }
        created = true;
    }

    WQIndexFileHandle file;
    if (!file.open(m_index_file_name, "rb")) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::load_map open index file failed: " << wq_strerror(err));
        return -1;
    }

    if (wq_stat_size(m_index_file_name, &file_size) != 0) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::load_map stat index file failed: " << wq_strerror(err));
        return -1;
    }
    if (file_size > (int64_t)INT32_MAX) {
        // Record positions are 32-bit signed.
        trace_line(0, "WQCacheIndex::load_map index file too large, size=" << (unsigned)(file_size >> 20)
                                                                            << " MiB");
        return -1;
    }
    const uint32_t size = (uint32_t)file_size;

    // A file shorter than its header holds no version: it counts as an old one.
    const bool short_file = size < (uint32_t)index_header_size;
    WQ_Data file_data;
    const uint32_t first_run_len =
        size < index_header_size + wq_load_run_records * index_record_size
            ? size
            : (uint32_t)(index_header_size + wq_load_run_records * index_record_size);
    if (!short_file) {
        const wq_read_result r = read_index_run(file.get(), 0, first_run_len, file_data);
        if (r == wq_read_no_buffer) {
            trace_line(0, "WQCacheIndex::load_map read index file failed: tmp_buffer == NULL");
            return -1;
        }
        if (r != wq_read_ok) {
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map read index file failed: " << wq_strerror(err));
            return -1;
        }
    }
    (void)file.close();

    const index_header header = read_header_bytes(file_data.buffer, short_file ? 0 : first_run_len);
    trace_line(2, "WQCacheIndex::load_map main_version_num = " << (unsigned char)header.main_version_num
                                                                << " minor_version_num = "
                                                                << (unsigned char)header.minor_version_num
                                                                << " local_version_num = "
                                                                << (int)header.local_version_num);

    if (short_file || !header.version_ok()) {
        if (!may_clean_old_version) {
            // The cleanup reported success and still left no usable index.
            trace_line(0, "WQCacheIndex::load_map old version again after cleanup, dir="
                              << (const char16_t *)m_cache_root);
            return wq_old_version_again;
        }
        dirty.set();
        const int deleted = wq_delete_cache_tree(m_cache_root);
        trace_line(2, "WQCacheIndex::load_map this is an old version, cleanup the old files.  dir="
                          << (const char16_t *)m_cache_root);
        if (deleted != 0) {
            trace_line(2, "WQCacheIndex::load_map DeleteDirRecurse failed.");
            return -1;
        }
        // Processes that loaded before must drop their tables: the fresh file comes
        // one generation above what the shared block holds.
        return load_map_once(false) == wq_old_version_again ? -1 : 0;
    }

    // Only whole records count; a cut-off last one (an append that died halfway)
    // is dropped so that later appends stay on the record grid.
    const uint32_t whole_len = whole_records_end(size);

    index_info info;
    memset(&info, 0, sizeof(info));
    info.replace_idx = header.replace_idx;
    info.local_version_num = header.local_version_num;
    // Other processes hold tables of the file as the shared block describes it.
    // A file of another length or generation (cut, replaced or rewritten behind
    // the cache's back) must make all of them reload: a table that only read on
    // from its old end would take bytes of other records for records of its own.
    bool raised = false;
    if (created) {
        info.local_version_num = created_generation;
    } else if (m_shared.describes_file()) {
        if ((m_shared.generation() & 0xFFFF) == header.local_version_num && m_shared.append_pos() == whole_len) {
            // The header keeps 16 bits of the generation; the shared block, in use
            // by other processes, keeps all 32.
            info.local_version_num = m_shared.generation();
        } else {
            info.local_version_num = m_shared.new_file_generation();
            raised = true;
        }
    }
    info.append_pos = whole_len;
    info.total_entry_cnt = 0;
    info.total_file_size = 0;
    trace_line(2, "WQCacheIndex::load_map global_info_ref, replace_idx = "
                      << (unsigned)info.replace_idx
                      << " m_global_info_ref.local_version_num = " << (unsigned)info.local_version_num);

    if (eviction_limit(&info.max_total_file_size) != 0) {
        // Nothing is set: the blocks stay as they were.
        trace_line(0, "WQCacheIndex::load_map get disk free space failed result = " << 0);
        return -1;
    }

    dirty.set();
    if (whole_len != size || raised) {
        mend_loaded_file(size, whole_len, raised ? &header : nullptr, info.local_version_num);
    }

    // The table was empty (init, or after uninitialize): one pass fills it. The
    // shared block is set once the whole file is read, so that a read failing
    // halfway leaves it as it was.
    if (load_records(file_data, first_run_len, whole_len, info) != 0) {
        return -1;
    }
    m_shared.publish_load(info);
    m_local_info = m_shared.info();
    m_table_stale = false;
    m_deletions_due = true;   // an eviction's, left by a process that ended first
    return 0;
}

int WQCacheIndex::eviction_limit(uint64_t *limit) const
{
    uint64_t free_bytes = 0;
    if (wq_disk_free_bytes(m_cache_root, &free_bytes) != 0) return -1;
    *limit = free_bytes / 2;
    if (*limit > wq_max_cache_bytes) {
        *limit = wq_max_cache_bytes;
    }
    // The user's setting may only lower the limit.
    const uint64_t user_limit = wqcfg_get_max_bytes();
    if (user_limit != 0 && user_limit < *limit) {
        *limit = user_limit;
    }
    return 0;
}

// A root this process may only read: the index file as it is, never made,
// mended or cut. Every file of the cache is published whole (the index replaced
// by a rename, records appended whole), so a read without the index mutex sees
// whole records; one cut at the end (an append under way) is skipped. A file
// that is missing, a link or of another format reads as an empty cache.
int WQCacheIndex::load_read_only()
{
    index_info info;
    memset(&info, 0, sizeof(info));
    info.append_pos = index_header_size;
    (void)eviction_limit(&info.max_total_file_size);
    WQ_Data file_data;
    uint32_t len = 0;
    int64_t file_size = 0;
    WQIndexFileHandle file;
    if (!tree_item_is_link(m_cache_root, u"wqcache.idx") && wq_stat_size(m_index_file_name, &file_size) == 0 &&
        file_size >= (int64_t)index_header_size && file_size <= (int64_t)INT32_MAX &&
        file.open(m_index_file_name, "rb")) {
        len = (uint32_t)file_size;
        if (read_index_run(file.get(), 0, len, file_data) != wq_read_ok) {
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map read index file failed: " << wq_strerror(err));
            return -1;
        }
    }
    (void)file.close();
    const index_header header = read_header_bytes(file_data.buffer, len);
    if (len != 0 && !header.version_ok()) {
        trace_line(0, "WQCacheIndex::load_map index file of another format in the read-only cache root "
                          << (const char16_t *)m_cache_root << ": nothing is read");
        len = 0;
    }
    if (len != 0) {
        info.replace_idx = header.replace_idx;
        info.local_version_num = header.local_version_num;
        info.append_pos = whole_records_end(len);
        if (load_records(file_data, info.append_pos, info.append_pos, info) != 0) {
            return -1;
        }
    }
    m_shared.publish_load(info);
    m_local_info = m_shared.info();
    m_table_stale = false;
    return 0;
}
