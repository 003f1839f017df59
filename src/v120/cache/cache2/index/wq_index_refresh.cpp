// Bringing the process's entry table up to the index file as the shared index_info
// block describes it: reading the records appended since, or the whole file after
// a compaction.
#include <stdio.h>
#include <string.h>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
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
// REQUIRES: the entry's lock not held.
void WQCacheIndex::adopt_record(const index_record &rec, uint32_t pos, bool look_in_entry_map,
                                const char *assert_text)
{
    WQCacheEntry *entry = m_entries.find_pending(rec.file_id);
    if (entry != nullptr) {
        entry->update_from_index_record(&rec);
        entry->set_offset((int32_t)pos);
        if (!m_entries.move_to_recorded(entry)) {
            // The entry map knows this object under another entry (or no room was
            // left): the pending entry stays where it is, untouched but for its
            // fields, and the next reload tries again.
            trace_assert(false, "m_entry_map.insert(pending entry)");
            entry->set_offset(0);
            return;
        }
        if (entry->become_recorded()) {
            // Another process recorded the object this process was to write: this
            // process's claim on the shared list ends here, as after its own append.
            m_global_pending_list.remove(rec.file_id);
        }
        return;
    }

    if (look_in_entry_map) {
        WQCacheEntry *known = m_entries.find_recorded(rec.file_id);
        if (known != nullptr) {
            known->set_offset((int32_t)pos);
            return;
        }
    }
    (void)m_entries.make_recorded(rec, pos, assert_text);
}

void WQCacheIndex::file_changed_outside(const char *who, const char *what)
{
    trace_line(0, who << " index file " << what << " behind the cache's back; its state is rebuilt from the file, m_index_file_name="
                      << (const char16_t *)m_index_file_name);
    m_shared.leave_marked();
}

wq_read_result WQCacheIndex::read_whole_file(WQ_FILE *file, WQ_Data &buf, const char *who)
{
    const wq_read_result r = read_described_index(file, m_shared.append_pos(), m_shared.generation(), buf);
    if (r == wq_read_other_file) {
        file_changed_outside(who, "replaced");
    }
    return r;
}

int WQCacheIndex::refresh_map()
{
    const int r = refresh_table();
    if (r != 0) {
        m_table_stale = true;
    }
    // Every locked operation begins here: the opens that took no lock reach
    // their records before anything orders or rewrites them.
    if (!m_shared.dirty_found()) {
        flush_stamps();
    }
    // After the stamps, which the next eviction must see before it orders.
    if (r == 0) {
        run_deletion_slice();
    }
    return r;
}

int WQCacheIndex::refresh_table()
{
    if (m_shared.dirty_found()) {
        if (recover_index_state() != 0) {
            return -1;   // the file and the shared block may disagree: read nothing
        }
    }

    // A table whose refresh failed may lag anywhere behind the file: only a whole
    // reload puts it in step again, never a run read on from its old end.
    if (m_table_stale || m_shared.generation() > m_local_info.local_version_num) {
        return reload_map();
    }

    trace_assert(m_shared.append_pos() >= m_local_info.append_pos,
                 "m_global_info_ref.append_pos >= m_local_info.append_pos");
    if (m_shared.append_pos() < m_local_info.append_pos) {
        return -1;   // no valid run lies between the two
    }
    if (m_shared.append_pos() == m_local_info.append_pos) {
        return 0;
    }
    if (m_local_info.append_pos < (uint32_t)index_header_size) {
        // This process never loaded the file (its block is still clear): a run from
        // here would start inside the header, so the whole file is read instead.
        return reload_map();
    }

    WQ_FILE *file = index_file();
    if (file == nullptr) {
        trace_line(0, "WQCacheIndex::refresh_map open index file failed: " << error_text());
        return -1;
    }

    const uint32_t run_len = m_shared.append_pos() - m_local_info.append_pos;
    WQ_Data tmp_buffer;
    switch (read_index_run(file, m_local_info.append_pos, run_len, tmp_buffer)) {
    case wq_read_ok:
        break;
    case wq_read_seek_failed:
    case wq_read_other_file:   // a run is read, not the header
        trace_line(0, "WQCacheIndex::refresh_map seek index file failed: " << error_text());
        return -1;
    case wq_read_no_buffer:
        trace_line(0, "WQCacheIndex::refresh_map read index file failed: tmp_buffer == NULL");
        return -1;
    case wq_read_short:
        trace_line(0, "WQCacheIndex::refresh_map read index file failed: " << error_text());
        if (wq_fsize(file) < (int64_t)m_shared.append_pos()) {
            // Shorter than the shared block says: cut behind the index's back. The
            // next holder rebuilds the state from the file as it is now.
            m_shared.leave_marked();
        }
        return -1;
    }

    // The run begins on a record boundary; only whole records are taken.
    WQIndexRecordRun run(tmp_buffer.buffer, run_len, m_local_info.append_pos);
    index_record rec;
    uint32_t pos = 0;
    while (run.next(rec, pos)) {
        adopt_record(rec, pos, false, "entry");
    }

    m_local_info = m_shared.info();
    return 0;
}

int WQCacheIndex::reload_map()
{
    const int r = reload_table();
    m_table_stale = r != 0;
    return r;
}

int WQCacheIndex::reload_table()
{
    trace_line(2, "WQCacheIndex::reload_map");
    // A new generation may come with a tree made anew: its directories are
    // walked again from the root.
    wq_tree_forget_dirs();

    // Until the sweep below, m_offset 0 marks an entry whose record is not (yet)
    // found in the file.
    m_entries.forget_positions();

    WQ_FILE *file = index_file();
    if (file == nullptr) {
        trace_line(0, "WQCacheIndex::reload_map open index file failed, m_index_file_name="
                          << (const char16_t *)m_index_file_name << ", reason=" << error_text());
        return -1;
    }

    const uint32_t file_len = m_shared.append_pos();
    WQ_Data tmp_buffer;
    switch (read_whole_file(file, tmp_buffer, "WQCacheIndex::reload_map")) {
    case wq_read_ok:
        break;
    case wq_read_other_file:
        return -1;
    case wq_read_no_buffer:
        trace_line(0, "WQCacheIndex::reload_map open index file failed tmp_buffer == NULL");
        return -1;
    default:
        trace_line(0, "WQCacheIndex::reload_map read index file failed " << error_text());
        return -1;
    }

    // As in load_map: the pages behind the parse go back to the system as it moves on.
    adopt_whole_file(tmp_buffer.buffer, file_len, true);
    return 0;
}

void WQCacheIndex::adopt_whole_file(unsigned char *data, uint32_t len, bool give_back)
{
    uint32_t given_back = 0;
    for (uint32_t pos = index_header_size; len >= pos && len - pos >= (uint32_t)index_record_size;
         pos += index_record_size) {
        // An object the entry map knows only takes its new position, as
        // adopt_record would give it (the usual case after a compaction, which
        // moves every record): its record is not parsed.
        const unsigned char *id = data + pos + index_record_id_at;
        WQCacheEntry *known = m_entries.find_pending(id) == nullptr ? m_entries.find_recorded(id) : nullptr;
        if (known != nullptr) {
            known->set_offset((int32_t)pos);
        } else {
            index_record rec;
            memset(&rec, 0, sizeof(rec));
            WQ_Byte_Stream in(data + pos, index_record_size);
            read_index_record(in, rec);
            adopt_record(rec, pos, true, "new_entry");
        }
        if (give_back && pos + index_record_size - given_back >= wq_parsed_discard_step) {
            wq_discard_memory(data + given_back, pos + index_record_size - given_back);
            given_back = pos + index_record_size;
        }
    }

    // Entries whose records are gone. One that a caller still holds stays alive,
    // outside the tables, until uninitialize.
    m_entries.sweep_unpositioned();

    m_local_info = m_shared.info();
    // A new generation may be another process's eviction, with deletions left.
    m_deletions_due = true;
}

void WQCacheIndex::reload_from(unsigned char *data, uint32_t len)
{
    trace_line(2, "WQCacheIndex::reload_map");
    wq_tree_forget_dirs();
    m_entries.forget_positions();
    adopt_whole_file(data, len, false);
    m_table_stale = false;
}
