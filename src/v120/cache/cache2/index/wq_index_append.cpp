// Changes of the index file short of a rewrite: appending the record of a freshly
// written object, and rewriting one record in place when its object is opened.
#include <stdio.h>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/lock/wq_index_transaction.h"

namespace {

// The table reflects the whole file as the shared block describes it.
bool in_step(const index_info &local, const index_info &global)
{
    return local.local_version_num == global.local_version_num && local.append_pos == global.append_pos;
}

// The entry's present state as one record. REQUIRES: the entry's lock not held.
// The entry's record, and its stored size.
uint32_t entry_record_bytes(WQCacheEntry *entry, index_record_bytes &out)
{
    index_record rec;
    memset(&rec, 0, sizeof(rec));
    entry->fill_index_record(&rec);
    record_bytes(rec, out);
    return rec.compress_data_size;
}

} // namespace

int WQCacheIndex::write_entry(WQCacheEntry *entry, uint32_t written_in_generation)
{
    if (entry == nullptr) {
        return -1;
    }
    // Made before the hold: the record's bytes depend on the entry alone.
    index_record_bytes rec;
    const uint32_t size = entry_record_bytes(entry, rec);

    WQIndexTransaction tx(*this);
    if (!tx.held()) {
        return -1;
    }
    trace_line(2, "WQCacheIndex::write_entry");
    (void)tx.refresh();
    if (m_shared.dirty_found()) {
        // A holder died mid-update and the refresh could not rebuild the state:
        // append_pos cannot be trusted.
        trace_line(0, "WQCacheIndex::write_entry index state not recovered, m_index_file_name="
                          << (const char16_t *)m_index_file_name);
        drop_unrecorded_data(entry);
        return -1;
    }
    if (m_entries.is_recorded(entry)) {
        wq_shared_count(wq_counter_writes);  // under the mutex: the shared state was checked
        return 0;
    }
    if (!m_entries.is_pending(entry)) {
        // Not this index's, or swept out of the entry map: nothing to record.
        return -1;
    }
    // Another file since the data file was written (the cache emptied by
    // another process, its tree with it): a record is made only for a data
    // file that is still there whole, never one without its bytes.
    if (written_in_generation != wq_no_generation && written_in_generation != m_shared.generation() &&
        !data_file_whole(entry->desc().file_id, size)) {
        trace_line(0, "WQCacheIndex::write_entry the data file went while the object was written (the cache "
                      "was emptied meanwhile): nothing recorded, m_index_file_name="
                          << (const char16_t *)m_index_file_name);
        return -1;
    }

    wq_append_outcome out;
    uint32_t append_pos = 0;
    // Set from the first change of the file until the shared block describes it.
    WQIndexDirtyMark dirty = m_shared.mark();
    for (int attempt = 0;; ++attempt) {
        WQ_FILE *file = index_file();
        if (file == nullptr) {
            const int err = wq_errno();
            if (attempt == 0 && err == WQ_ENOENT && remake_vanished_index() == 0) {
                continue;
            }
            trace_line(0, "WQCacheIndex::write_entry index file open failed: reason="
                              << wq_strerror(err) << ", m_index_file_name=" << (const char16_t *)m_index_file_name);
            drop_unrecorded_data(entry);
            return -1;
        }
        append_pos = m_shared.append_pos();
        // Set from the first change of the file: a cut of a longer file, the write.
        dirty.set();
        out = append_index_record(file, append_pos, m_shared.generation(), rec);
        if (out.result == wq_append_outcome::replaced) {
            dirty.clear();   // nothing changed
            file_changed_outside("WQCacheIndex::write_entry", "replaced");
            drop_unrecorded_data(entry);
            return -1;
        }
        if (out.result == wq_append_outcome::file_shorter) {
            // No record of any table can be trusted: the next holder rebuilds the
            // state from the file.
            dirty.leave_set();
        } else if (out.result == wq_append_outcome::vanished) {
            dirty.clear();   // nothing changed; the remake keeps a mark of its own
        }
        if (out.result == wq_append_outcome::vanished && attempt == 0) {
            if (remake_vanished_index() == 0) {
                continue;
            }
            trace_line(0, "WQCacheIndex::write_entry index file open failed: reason="
                              << wq_strerror(wq_errno())
                              << ", m_index_file_name=" << (const char16_t *)m_index_file_name);
            drop_unrecorded_data(entry);
            return -1;
        }
        const int err = wq_errno();
        if (out.cut_from > 0) {
            trace_line(1, "WQCacheIndex::write_entry index file longer than append_pos, cut back: size = "
                              << (unsigned)out.cut_from << " append_pos = " << (unsigned)append_pos);
        }
        if (out.result == wq_append_outcome::size_unknown || out.result == wq_append_outcome::file_shorter ||
            out.result == wq_append_outcome::vanished) {
            trace_line(0, "WQCacheIndex::write_entry ftell index file size failed: " << wq_strerror(err));
            if (out.result == wq_append_outcome::file_shorter) {
                trace_line(0, "WQCacheIndex::write_entry index file shorter than append_pos: size = "
                                  << (unsigned)out.end << " append_pos = " << (unsigned)append_pos);
            }
            drop_unrecorded_data(entry);
            return -1;
        }
        if (out.result == wq_append_outcome::write_failed) {
            // The file went back to append_pos; the entry stays pending.
            trace_line(0, "WQCacheIndex::write_entry write index file failed: " << wq_strerror(err)
                                                                                << ", written = " << (unsigned)out.written);
            drop_unrecorded_data(entry);
            return -1;
        }
        break;
    }
    const uint32_t new_end = append_pos + rec.len;

    entry->set_offset((int32_t)append_pos);
    const uint32_t compress_data_size = entry->state().head.compress_data_size;
    // A table that lags behind (its refresh failed) keeps its place, so that the
    // next refresh reads the records in between, this one included.
    const bool table_in_step = !m_table_stale && in_step(m_local_info, m_shared.info());
    m_shared.publish_append(new_end, compress_data_size);
    if (table_in_step) {
        m_local_info = m_shared.info();
    }
    dirty.clear();

    m_global_pending_list.remove(entry->desc().file_id);
    if (m_entries.move_to_recorded(entry)) {
        entry->set_recorded();
    }

    if (m_shared.over_limit()) {
        // A successful eviction reloads the table from what it wrote.
        if (remove_old_entries_from_index_file(true) != 0) {
            (void)reload_map();
        }
    }
    wq_shared_count(wq_counter_writes);
    return 0;
}

int WQCacheIndex::record_access(WQCacheEntry *entry)
{
    if (entry == nullptr) {
        return -1;
    }
    trace_line(2, "WQCacheIndex::record_access");
    if (m_read_only) {
        return 0;   // the access is this process's alone: nothing is written there
    }

    WQ_FILE *file = index_file();
    if (file == nullptr) {
        const int err = wq_errno();
        trace_line(0, "WQCacheIndex::record_access open index file failed: " << wq_strerror(err));
        return -1;
    }

    const int32_t offset = entry->offset();
    trace_assert(offset != 0, "entry->m_offset != 0");
    if (offset < (int32_t)index_header_size) {
        // No record: position 0 holds the header, which must stay.
        return -1;
    }

    index_record_bytes rec;
    entry_record_bytes(entry, rec);
    // Only a record inside the file as the shared block describes it is rewritten.
    const uint32_t append_pos = m_shared.append_pos();
    int64_t size = -1;
    const wq_rewrite_result r = rewrite_index_record(file, (uint32_t)offset, append_pos, rec, &size);
    const int err = wq_errno();
    if (r == wq_rewrite_seek_failed) {
        trace_line(0, "WQCacheIndex::record_access fseek index file failed: " << wq_strerror(err));
        return -1;
    }
    if (r == wq_rewrite_outside) {
        if (size >= 0 && size < (int64_t)append_pos) {
            trace_line(0, "WQCacheIndex::record_access index file shorter than append_pos: size = "
                              << (unsigned)size << " append_pos = " << (unsigned)append_pos);
            m_shared.leave_marked();   // the next holder rebuilds the state from the file
        }
        return -1;
    }
    if (r == wq_rewrite_other_record) {
        file_changed_outside("WQCacheIndex::record_access", "changed (another object's record in this one's place)");
        return -1;
    }
    if (r == wq_rewrite_write_failed) {
        trace_line(0, "WQCacheIndex::record_access write index file failed: " << wq_strerror(err));
        return -1;
    }
    return 0;
}
