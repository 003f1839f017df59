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
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/wq_index_dirty_mark.h"
#include "v120/cache/cache2/index/wq_tree_links.h"

namespace {

const uint64_t wq_max_cache_bytes = 0x40000000;   // 1 GiB
// Parsed records are given back to the system in steps of this many bytes.
const uint32_t wq_parsed_discard_step = 1u << 20;
const int wq_old_version_again = -2;

} // namespace

// REQUIRES: m_mutex held.
int WQCacheIndex::load_map()
{
    const int ret = load_map_once(true);
    return ret == wq_old_version_again ? -1 : ret;
}

// REQUIRES: m_mutex held.
uint32_t WQCacheIndex::new_file_generation() const
{
    uint32_t generation = m_new_file_generation;
    // A shared block that describes a file (append_pos is never below the header
    // once loaded) means other processes may hold tables of it.
    if (m_global_info_ref.append_pos != 0 && generation <= m_global_info_ref.local_version_num) {
        generation = m_global_info_ref.local_version_num + 1;
    }
    return generation;
}

// REQUIRES: m_mutex held.
int WQCacheIndex::load_map_once(bool may_clean_old_version)
{
    WQIndexDirtyMark dirty(m_index_dirty);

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
        created_generation = new_file_generation();
        dirty.set();
        m_index_file_handle = wq_fopen(m_index_file_name, "wb");
        if (m_index_file_handle == nullptr) {
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map create index file=" << (const char16_t *)m_index_file_name
                                                                      << ", err=" << wq_strerror(err));
            return -1;
        }
        unsigned char header[index_header_size];
        memset(header, 0, sizeof(header));
        WQ_Byte_Stream header_stream(header, sizeof(header));
        write_index_header(header_stream, 0, index_minor_version, index_main_version,
                           (uint16_t)(created_generation & 0xFFFF));
        // A header cut short shows as a file below 8 bytes, an old version, below.
        (void)wq_fwrite(header, header_stream.position, m_index_file_handle);
        close_index_file();
        created = true;
        m_new_file_generation = 0;
    }

    trace_assert(m_index_file_handle == 0, "m_index_file_handle == 0");
    close_index_file();   // one left open by an unfinished operation

    m_index_file_handle = wq_fopen(m_index_file_name, "rb");
    if (m_index_file_handle == nullptr) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::load_map open index file failed: " << wq_strerror(err));
        return -1;
    }

    if (wq_stat_size(m_index_file_name, &file_size) != 0) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::load_map stat index file failed: " << wq_strerror(err));
        close_index_file();
        return -1;
    }
    if (file_size > (int64_t)INT32_MAX) {
        // Record positions are 32-bit signed.
        trace_line(0, "WQCacheIndex::load_map index file too large, size=" << (unsigned)(file_size >> 20)
                                                                            << " MiB");
        close_index_file();
        return -1;
    }
    const uint32_t size = (uint32_t)file_size;

    // A file shorter than its header holds no version: it counts as an old one.
    const bool short_file = size < (uint32_t)index_header_size;
    WQ_Data file_data;
    if (!short_file) {
        if (file_data.allocate_buffer(size) != 0 || file_data.buffer == nullptr) {
            trace_line(0, "WQCacheIndex::load_map read index file failed: tmp_buffer == NULL");
            close_index_file();
            return -1;
        }
        if (wq_fread(file_data.buffer, size, m_index_file_handle) != size) {
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map read index file failed: " << wq_strerror(err));
            close_index_file();
            return -1;
        }
    }
    close_index_file();

    WQ_Byte_Stream stream(file_data.buffer, short_file ? 0 : size);
    uint32_t replace_idx = 0;
    uint8_t minor_version_num = 0;
    uint8_t main_version_num = 0;
    uint16_t local_version_num = 0;
    if (!short_file) {
        read_index_header(stream, &replace_idx, &minor_version_num, &main_version_num, &local_version_num);
    }
    trace_line(2, "WQCacheIndex::load_map main_version_num = " << (unsigned char)main_version_num
                                                                << " minor_version_num = "
                                                                << (unsigned char)minor_version_num
                                                                << " local_version_num = " << (int)local_version_num);

    if (short_file || main_version_num * 256 + minor_version_num != index_format_version) {
        if (!may_clean_old_version) {
            // The cleanup reported success and still left no usable index.
            trace_line(0, "WQCacheIndex::load_map old version again after cleanup, dir="
                              << (const char16_t *)m_cache_root);
            return wq_old_version_again;
        }
        trace_return_check(wq::wcsncpy_s(m_cache_root, sizeof(m_cache_root) / sizeof(m_cache_root[0]),
                                         wqcfg_get_cache_dir_unicode(),
                                         (sizeof(m_cache_root) / sizeof(m_cache_root[0])) - 1),
                           "wcsncpy_s(m_cache_root, sizeof(m_cache_root)/sizeof(wchar_t), "
                           "wqcfg_get_cache_dir_unicode(), (sizeof(m_cache_root)/sizeof(wchar_t)) -1)");
        dirty.set();
        const int deleted = DeleteDirectoryW(m_cache_root, 0);
        trace_line(2, "WQCacheIndex::load_map this is an old version, cleanup the old files.  dir="
                          << (const char16_t *)m_cache_root);
        if (deleted != 0) {
            trace_line(2, "WQCacheIndex::load_map DeleteDirRecurse failed.");
            return -1;
        }
        // Processes that loaded before must drop their tables: the fresh file comes
        // one generation above what the shared block holds (new_file_generation).
        return load_map_once(false) == wq_old_version_again ? -1 : 0;
    }

    // Only whole records count; a cut-off last one (an append that died halfway)
    // is dropped so that later appends stay on the record grid.
    const uint32_t whole_len =
        (uint32_t)index_header_size +
        (size - (uint32_t)index_header_size) / (uint32_t)index_record_size * (uint32_t)index_record_size;

    index_info info;
    memset(&info, 0, sizeof(info));
    info.replace_idx = replace_idx;
    info.local_version_num = local_version_num;
    if (created) {
        info.local_version_num = created_generation;
    } else if (m_global_info_ref.append_pos != 0 &&
               (m_global_info_ref.local_version_num & 0xFFFF) == local_version_num) {
        // The header keeps 16 bits of the generation; the shared block, in use by
        // other processes, keeps all 32.
        info.local_version_num = m_global_info_ref.local_version_num;
    }
    info.append_pos = whole_len;
    info.total_entry_cnt = 0;
    info.total_file_size = 0;
    trace_line(2, "WQCacheIndex::load_map global_info_ref, replace_idx = "
                      << (unsigned)info.replace_idx
                      << " m_global_info_ref.local_version_num = " << (unsigned)info.local_version_num);

    uint64_t free_bytes = 0;
    if (wq_disk_free_bytes(m_cache_root, &free_bytes) != 0) {
        // Nothing is set: the blocks stay as they were.
        trace_line(0, "WQCacheIndex::load_map get disk free space failed result = " << 0);
        return -1;
    }
    info.max_total_file_size = free_bytes / 2;
    if (info.max_total_file_size > wq_max_cache_bytes) {
        info.max_total_file_size = wq_max_cache_bytes;
    }

    dirty.set();
    if (whole_len != size) {
        trace_line(1, "WQCacheIndex::load_map cut-off last record dropped, file size = "
                          << (unsigned)size << " kept = " << (unsigned)whole_len);
        WQ_FILE *cut = wq_fopen(m_index_file_name, "r+b");
        if (cut == nullptr || wq_ftruncate(cut, whole_len) != 0) {
            // The next append finds the file longer than append_pos and cuts it.
            const int err = wq_errno();
            trace_line(0, "WQCacheIndex::load_map truncate index file failed: " << wq_strerror(err));
        }
        if (cut != nullptr) {
            wq_fclose(cut);
        }
    }

    m_global_info_ref = info;
    m_local_info = m_global_info_ref;

    // The parse never goes back: the pages of the records behind it return to the
    // system as it moves on, so that the whole file's buffer and the entries made
    // from it are not resident at the same time (a fifth more memory at the peak).
    uint32_t discarded = 0;
    try {
        // One table of handles for all the records, rather than a rehash at every
        // doubling of it.
        WQ_Scoped_Lock<WQ_Critical_Section> live_guard(m_live_lock);
        m_live.reserve(m_live.size() + (whole_len - stream.position) / index_record_size);
    } catch (...) {
        // The inserts grow it as they go.
    }
    while (stream.position < whole_len) {
        const uint32_t pos = stream.position;
        index_record rec;
        memset(&rec, 0, sizeof(rec));
        read_index_record(stream, rec);
        if (stream.position - discarded >= wq_parsed_discard_step) {
            wq_discard_memory(file_data.buffer + discarded, stream.position - discarded);
            discarded = stream.position;
        }
        WQCacheEntry *entry = new (std::nothrow) WQCacheEntry(&rec);
        trace_assert(entry != nullptr, "entry");
        if (entry != nullptr) {
            entry->m_offset = (int32_t)pos;   // not shared yet: no lock needed
            // The first record of a file_id keeps its place; a later one is dropped.
            if (!map_insert(m_entry_map, entry)) {
                delete entry;
            }
        }
        m_global_info_ref.total_entry_cnt += 1;
        m_global_info_ref.total_file_size += rec.compress_data_size;
        m_local_info = m_global_info_ref;
    }
    return 0;
}
