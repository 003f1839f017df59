// Changes of the index file short of a rewrite: appending the record of a freshly
// written object, and rewriting one record in place when its object is opened.
#include <stdio.h>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/wq_index_dirty_mark.h"

namespace {

// The table reflects the whole file as the shared block describes it.
bool in_step(const index_info &local, const index_info &global)
{
    return local.local_version_num == global.local_version_num && local.append_pos == global.append_pos;
}

// Serialises the entry's present state as one record into buf (zeroed first).
// Returns the record's length.
// REQUIRES: the entry's m_lock not held (fill_index_record takes it).
uint32_t serialise_record(WQCacheEntry *entry, unsigned char (&buf)[index_record_buffer_size])
{
    index_record rec;
    memset(&rec, 0, sizeof(rec));
    entry->fill_index_record(&rec);
    memset(buf, 0, sizeof(buf));
    WQ_Byte_Stream stream(buf, sizeof(buf));
    write_index_record(stream, rec);
    return stream.position;
}

} // namespace

int WQCacheIndex::write_entry(WQCacheEntry *entry)
{
    if (entry == nullptr) {
        return -1;
    }

    WQ_Mutex_Hold guard(*m_mutex);
    if (!guard.held()) {
        return -1;
    }
    trace_line(2, "WQCacheIndex::write_entry");
    (void)refresh_map();
    if (*m_index_dirty != 0) {
        // A holder died mid-update and the refresh could not rebuild the state:
        // append_pos cannot be trusted.
        trace_line(0, "WQCacheIndex::write_entry index state not recovered, m_index_file_name="
                          << (const char16_t *)m_index_file_name);
        return -1;
    }
    if (!knows_entry(entry)) {
        return -1;
    }

    const WQCacheKey key(entry->m_cache_desc.file_id);
    if (m_entry_map.find(key) != m_entry_map.end()) {
        return 0;
    }

    trace_assert(m_index_file_handle == 0, "m_index_file_handle == 0");
    close_index_file();   // one left open by an unfinished operation
    m_index_file_handle = wq_fopen(m_index_file_name, "r+b");
    if (m_index_file_handle == nullptr) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::write_entry index file open failed: reason="
                          << wq_strerror(err) << ", m_index_file_name=" << (const char16_t *)m_index_file_name);
        return -1;
    }

    WQIndexDirtyMark dirty(m_index_dirty);
    const uint32_t append_pos = m_global_info_ref.append_pos;
    int64_t end = -1;
    if (wq_fseek(m_index_file_handle, 0, SEEK_END) == 0) {
        end = wq_ftell(m_index_file_handle);
    }
    if (end > (int64_t)append_pos && append_pos >= (uint32_t)index_header_size) {
        // An appender died between its write and its update of the shared block:
        // its record never counted, so it goes.
        trace_line(1, "WQCacheIndex::write_entry index file longer than append_pos, cut back: size = "
                          << (unsigned)end << " append_pos = " << (unsigned)append_pos);
        dirty.set();
        if (wq_ftruncate(m_index_file_handle, append_pos) == 0 &&
            wq_fseek(m_index_file_handle, append_pos, SEEK_SET) == 0) {
            end = wq_ftell(m_index_file_handle);
        }
    }
    if (end != (int64_t)append_pos) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::write_entry ftell index file size failed: " << wq_strerror(err));
        if (end >= 0 && end < (int64_t)append_pos) {
            // The file was cut or replaced behind the index's back: no record of
            // this table can be trusted, so the next holder rebuilds the state
            // from the file as it is now.
            trace_line(0, "WQCacheIndex::write_entry index file shorter than append_pos: size = "
                              << (unsigned)end << " append_pos = " << (unsigned)append_pos);
            dirty.leave_set();
        }
        close_index_file();
        return -1;
    }

    unsigned char buf[index_record_buffer_size];
    const uint32_t record_len = serialise_record(entry, buf);

    dirty.set();
    const size_t written = wq_fwrite(buf, record_len, m_index_file_handle);
    if (written != record_len) {
        // Nothing may follow a partial record: the file goes back to append_pos and
        // the entry stays pending.
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::write_entry write index file failed: " << wq_strerror(err)
                                                                            << ", written = " << (unsigned)written);
        (void)wq_ftruncate(m_index_file_handle, append_pos);
        close_index_file();
        return -1;
    }
    const uint32_t new_end = append_pos + record_len;
    close_index_file();

    uint32_t compress_data_size;
    {
        WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
        entry->m_offset = (int32_t)append_pos;
        compress_data_size = entry->m_cache_head.compress_data_size;
    }
    // A table that lags behind (its refresh failed) keeps its place, so that the
    // next refresh reads the records in between, this one included.
    const bool table_in_step = in_step(m_local_info, m_global_info_ref);
    m_global_info_ref.append_pos = new_end;
    m_global_info_ref.total_entry_cnt += 1;
    m_global_info_ref.total_file_size += compress_data_size;
    if (table_in_step) {
        m_local_info = m_global_info_ref;
    }
    dirty.clear();

    m_global_pending_list.remove(entry->m_cache_desc.file_id);
    // Into the entry map before it leaves the pending map: a live handle throughout.
    wq_entry_map::iterator pending = m_pending_map.find(key);
    if (map_insert(m_entry_map, entry)) {
        if (pending != m_pending_map.end() && pending->second == entry) {
            map_erase(m_pending_map, pending);
        }
        {
            WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
            entry->m_watcher = false;   // recorded: it waits for nobody
        }
    }

    if ((uint64_t)m_global_info_ref.total_file_size > m_global_info_ref.max_total_file_size) {
        (void)remove_old_entries_from_index_file();
        (void)reload_map();
    }
    return 0;
}

// REQUIRES: m_mutex held.
int WQCacheIndex::record_access(WQCacheEntry *entry)
{
    if (entry == nullptr || m_index_file_handle != nullptr) {
        return -1;
    }
    trace_line(2, "WQCacheIndex::record_access");

    m_index_file_handle = wq_fopen(m_index_file_name, "r+b");
    if (m_index_file_handle == nullptr) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::record_access open index file failed: " << wq_strerror(err));
        return -1;
    }

    int32_t offset;
    {
        WQ_Scoped_Lock<WQ_Critical_Section> entry_guard(entry->m_lock);
        offset = entry->m_offset;
    }
    trace_assert(offset != 0, "entry->m_offset != 0");
    if (offset < (int32_t)index_header_size) {
        // No record: position 0 holds the header, which must stay.
        close_index_file();
        return -1;
    }

    if (wq_fseek(m_index_file_handle, offset, SEEK_SET) != 0) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::record_access fseek index file failed: " << wq_strerror(err));
        close_index_file();
        return -1;
    }

    unsigned char buf[index_record_buffer_size];
    const uint32_t record_len = serialise_record(entry, buf);
    // Only a record inside the file as the shared block describes it is rewritten.
    // A file cut behind the index's back would otherwise grow again with this
    // record past its end, where a refresh would take it for a new object's.
    const uint32_t append_pos = m_global_info_ref.append_pos;
    const int64_t size = wq_fsize(m_index_file_handle);
    if ((uint64_t)offset + record_len > append_pos || size < (int64_t)append_pos) {
        if (size >= 0 && size < (int64_t)append_pos) {
            trace_line(0, "WQCacheIndex::record_access index file shorter than append_pos: size = "
                              << (unsigned)size << " append_pos = " << (unsigned)append_pos);
            *m_index_dirty = 1;   // the next holder rebuilds the state from the file
        }
        close_index_file();
        return -1;
    }
    const size_t written = wq_fwrite(buf, record_len, m_index_file_handle);
    const int err = wq_errno();
    close_index_file();
    if (written != record_len) {
        trace_line(0, "WQCacheIndex::record_access write index file failed: " << wq_strerror(err));
        return -1;
    }
    return 0;
}
