// Bringing the process's entry table up to the index file as the shared index_info
// block describes it: reading the records appended since, or the whole file after
// a compaction.
#include <stdio.h>
#include <new>
#include <vector>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_index.h"

namespace {

// Parsed records are given back to the system in steps of this many bytes.
const uint32_t wq_parsed_discard_step = 1u << 20;

const char *error_text()
{
    return wq_strerror(wq_errno());
}

} // namespace

// A record read at file position `pos`. A pending entry of the same object takes
// the record and becomes readable; otherwise a new entry is made for it (when
// look_in_entry_map is set, an entry the map already holds only takes `pos`).
// REQUIRES: m_mutex held; the entry's m_lock not held.
void WQCacheIndex::adopt_record(const index_record &rec, uint32_t pos, bool look_in_entry_map,
                                const char *assert_text)
{
    const WQCacheKey key(rec.file_id);

    wq_entry_map::iterator pending = m_pending_map.find(key);
    if (pending != m_pending_map.end()) {
        WQCacheEntry *entry = pending->second;
        entry->update_from_index_record(&rec);
        {
            WQ_Scoped_Lock<WQ_Critical_Section> guard(entry->m_lock);
            entry->m_offset = (int32_t)pos;
        }
        // Into the entry map first, so that the entry is a live handle throughout.
        if (!map_insert(m_entry_map, entry)) {
            // The entry map knows this object under another entry (or no room was
            // left): the pending entry stays where it is, untouched but for its
            // fields, and the next reload tries again.
            trace_assert(false, "m_entry_map.insert(pending entry)");
            WQ_Scoped_Lock<WQ_Critical_Section> guard(entry->m_lock);
            entry->m_offset = 0;
            return;
        }
        map_erase(m_pending_map, pending);
        bool was_writer;
        {
            WQ_Scoped_Lock<WQ_Critical_Section> guard(entry->m_lock);
            entry->m_status = Cache_R_Ready;
            was_writer = !entry->m_watcher;
            // The object is recorded now: this entry waits for nobody any more.
            entry->m_watcher = false;
            (void)entry->read_data_from_file();
        }
        if (was_writer) {
            // Another process recorded the object this process was to write: this
            // process's claim on the shared list ends here, as after its own append.
            m_global_pending_list.remove(rec.file_id);
        }
        return;
    }

    if (look_in_entry_map) {
        wq_entry_map::iterator known = m_entry_map.find(key);
        if (known != m_entry_map.end()) {
            WQ_Scoped_Lock<WQ_Critical_Section> guard(known->second->m_lock);
            known->second->m_offset = (int32_t)pos;
            return;
        }
    }

    WQCacheEntry *entry = new (std::nothrow) WQCacheEntry(&rec);
    trace_assert(entry != nullptr, assert_text);
    if (entry == nullptr) {
        return;
    }
    entry->m_offset = (int32_t)pos;   // not shared yet: no lock needed
    if (!map_insert(m_entry_map, entry)) {
        delete entry;
    }
}

// REQUIRES: m_mutex held.
int WQCacheIndex::refresh_map()
{
    if (*m_index_dirty != 0) {
        if (recover_index_state() != 0) {
            return -1;   // the file and the shared block may disagree: read nothing
        }
    }

    if (m_global_info_ref.local_version_num > m_local_info.local_version_num) {
        return reload_map();
    }

    trace_assert(m_global_info_ref.append_pos >= m_local_info.append_pos,
                 "m_global_info_ref.append_pos >= m_local_info.append_pos");
    if (m_global_info_ref.append_pos < m_local_info.append_pos) {
        return -1;   // no valid run lies between the two
    }
    if (m_global_info_ref.append_pos == m_local_info.append_pos) {
        return 0;
    }
    if (m_local_info.append_pos < (uint32_t)index_header_size) {
        // This process never loaded the file (its block is still clear): a run from
        // here would start inside the header, so the whole file is read instead.
        return reload_map();
    }

    trace_assert(m_index_file_handle == 0, "m_index_file_handle == 0");
    close_index_file();   // one left open by an unfinished operation
    m_index_file_handle = wq_fopen(m_index_file_name, "rb");
    if (m_index_file_handle == nullptr) {
        trace_line(0, "WQCacheIndex::refresh_map open index file failed: " << error_text());
        return -1;
    }

    if (wq_fseek(m_index_file_handle, (int64_t)m_local_info.append_pos, SEEK_SET) != 0) {
        trace_line(0, "WQCacheIndex::refresh_map seek index file failed: " << error_text());
        close_index_file();
        return -1;
    }

    const uint32_t run_len = m_global_info_ref.append_pos - m_local_info.append_pos;
    WQ_Data tmp_buffer;
    if (tmp_buffer.allocate_buffer(run_len) != 0 || tmp_buffer.buffer == nullptr) {
        trace_line(0, "WQCacheIndex::refresh_map read index file failed: tmp_buffer == NULL");
        close_index_file();
        return -1;
    }

    if (wq_fread(tmp_buffer.buffer, run_len, m_index_file_handle) != run_len) {
        trace_line(0, "WQCacheIndex::refresh_map read index file failed: " << error_text());
        if (wq_fsize(m_index_file_handle) < (int64_t)m_global_info_ref.append_pos) {
            // Shorter than the shared block says: cut behind the index's back. The
            // next holder rebuilds the state from the file as it is now.
            *m_index_dirty = 1;
        }
        close_index_file();
        return -1;
    }
    close_index_file();

    // The run begins on a record boundary; only whole records are taken.
    WQ_Byte_Stream stream(tmp_buffer.buffer, run_len);
    while (stream.position < run_len && run_len - stream.position >= (uint32_t)index_record_size) {
        const uint32_t pos = m_local_info.append_pos + stream.position;
        index_record rec;
        memset(&rec, 0, sizeof(rec));
        read_index_record(stream, rec);
        adopt_record(rec, pos, false, "entry");
    }

    m_local_info = m_global_info_ref;
    return 0;
}

// REQUIRES: m_mutex held.
int WQCacheIndex::reload_map()
{
    trace_line(2, "WQCacheIndex::reload_map");

    // Until the sweep below, m_offset 0 marks an entry whose record is not (yet)
    // found in the file.
    for (wq_entry_map::iterator it = m_entry_map.begin(); it != m_entry_map.end(); ++it) {
        WQ_Scoped_Lock<WQ_Critical_Section> guard(it->second->m_lock);
        it->second->m_offset = 0;
    }

    trace_assert(m_index_file_handle == 0, "m_index_file_handle == 0");
    close_index_file();   // one left open by an unfinished operation
    m_index_file_handle = wq_fopen(m_index_file_name, "rb");
    if (m_index_file_handle == nullptr) {
        trace_line(0, "WQCacheIndex::reload_map open index file failed, m_index_file_name="
                          << (const char16_t *)m_index_file_name << ", reason=" << error_text());
        return -1;
    }

    const uint32_t file_len = m_global_info_ref.append_pos;
    WQ_Data tmp_buffer;
    if (tmp_buffer.allocate_buffer(file_len) != 0 || tmp_buffer.buffer == nullptr) {
        trace_line(0, "WQCacheIndex::reload_map open index file failed tmp_buffer == NULL");
        close_index_file();
        return -1;
    }

    if (wq_fread(tmp_buffer.buffer, file_len, m_index_file_handle) != file_len) {
        trace_line(0, "WQCacheIndex::reload_map read index file failed " << error_text());
        close_index_file();
        return -1;
    }
    close_index_file();

    WQ_Byte_Stream stream(tmp_buffer.buffer, file_len);
    uint32_t replace_idx = 0;
    uint8_t minor_version_num = 0;
    uint8_t main_version_num = 0;
    uint16_t local_version_num = 0;
    read_index_header(stream, &replace_idx, &minor_version_num, &main_version_num, &local_version_num);

    // As in load_map: the pages behind the parse go back to the system as it moves on.
    uint32_t discarded = 0;
    while (stream.position < file_len && file_len - stream.position >= (uint32_t)index_record_size) {
        const uint32_t pos = stream.position;
        index_record rec;
        memset(&rec, 0, sizeof(rec));
        read_index_record(stream, rec);
        if (stream.position - discarded >= wq_parsed_discard_step) {
            wq_discard_memory(tmp_buffer.buffer + discarded, stream.position - discarded);
            discarded = stream.position;
        }
        adopt_record(rec, pos, true, "new_entry");
    }

    // Entries whose records are gone. One that a caller still holds stays alive,
    // outside the tables, until uninitialize.
    for (wq_entry_map::iterator it = m_entry_map.begin(); it != m_entry_map.end();) {
        WQCacheEntry *entry = it->second;
        bool gone;
        bool held;
        {
            WQ_Scoped_Lock<WQ_Critical_Section> guard(entry->m_lock);
            gone = entry->m_offset == 0;
            held = entry->m_status != Cache_Not_Open || entry->m_ref_cnt != 0;
        }
        if (!gone) {
            ++it;
            continue;
        }
        wq_entry_map::iterator next = it;
        ++next;
        map_erase(m_entry_map, it);
        it = next;
        if (!held) {
            delete entry;
            continue;
        }
        try {
            m_detached.push_back(entry);
        } catch (...) {
            // No room to remember it: better kept alive for good than destroyed
            // under a caller.
        }
    }

    m_local_info = m_global_info_ref;
    return 0;
}
