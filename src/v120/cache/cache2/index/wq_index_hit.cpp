// Opens that take no cross-process lock, and the access stamps they leave for the
// next holder of the index mutex to write into the index file.
//
// A hit is safe without the index mutex because nothing it relies on can change
// unseen: the entry, its position and the table's step are changed only under
// m_local (every transaction holds it); the shared generation and append position
// move with every change of the index file by any process, and are read before
// the data file is opened and again after. If both reads show the step the table
// reflects, the record stood when the file was opened, and the file opened is the
// object's own: a data file goes only before its record's removal is published,
// and a new writer of the same object can make one only after it.
#include <string.h>

#include <algorithm>

#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/lock/wq_index_transaction.h"
#include "v120/cache/cache2/index/wq_index_test_hooks.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"

void (*wq_hit_test_hook)(int point) = nullptr;

wq_hit_miss WQCacheIndex::hit_step(int64_t now, WQIndexStep *step) const
{
    if (m_table_stale) return wq_hit_miss_stale;
    if (m_lock.state_retired()) return wq_hit_miss_retired;
    if (m_shared.dirty_now()) return wq_hit_miss_dirty;
    if (m_stamps.overdue(now)) return wq_hit_miss_overdue;
    *step = m_shared.step();
    if (step->generation != m_local_info.local_version_num) return wq_hit_miss_generation;
    if (step->append_pos != m_local_info.append_pos) return wq_hit_miss_appended;
    return wq_hit_miss_kinds;
}

bool WQCacheIndex::open_hit(const WQCacheDesc *desc, unsigned char for_write, void **handle, int *result)
{
    const int64_t now = wq_time_now();
    WQEntryTable::Found found = {nullptr, nullptr, false};
    wq_hit_miss why = wq_hit_miss_kinds;
    // The entry's lines of an open that may yet take the locked way: written
    // once it is known to be a hit, in the order the locked way writes them.
    wq::TraceHold entry_lines;
    {
        WQHitHold hold(*this);
        WQIndexStep step = {0, 0};
        int32_t offset = 0;
        why = hit_step(now, &step);
        if (why == wq_hit_miss_kinds) {
            found = m_entries.find(desc->file_id);
            // Fixed while m_local is held: only an index operation moves it.
            offset = found.entry != nullptr && found.recorded ? found.entry->offset() : 0;
            if (offset < (int32_t)index_header_size) {
                why = wq_hit_miss_unknown;
            }
        }
        if (why == wq_hit_miss_kinds) {
            if (wq_hit_test_hook != nullptr) wq_hit_test_hook(wq_hit_checked);
            if (found.entry->begin_open(for_write) != Cache_R_Ready) {
                why = wq_hit_miss_busy;   // no reference taken (at its limit): the locked way says so
            }
        }
        if (why == wq_hit_miss_kinds) {
            if (wq_hit_test_hook != nullptr) wq_hit_test_hook(wq_hit_opened);
            // The file gone, or the shared state moved: the locked way decides.
            if (!found.entry->readable_now()) {
                why = wq_hit_miss_unreadable;
            } else if (!(m_shared.step() == step)) {
                why = wq_hit_miss_moved;
            } else if (!m_stamps.stamp((uint32_t)offset, step.generation, now)) {
                why = wq_hit_miss_no_stamp;
            }
            if (why != wq_hit_miss_kinds) (void)found.entry->release_unless_index_needed();
        }
    }
    if (why != wq_hit_miss_kinds) {
        // An object this process does not know yet is no missed hit.
        if (why != wq_hit_miss_unknown || found.entry != nullptr) wq_shared_count_hit_miss(why);
        return false;
    }
    entry_lines.end();
    trace_line(2, "WQCacheIndex::open_entry found in entry map");
    entry_lines.write();
    *result = found.entry->finish_open();
    // Its record is written by the next flush of the stamps, as record_access
    // writes it.
    trace_line(2, "WQCacheIndex::record_access");
    if (*result == Cache_R_Ready) wq_shared_count(wq_counter_hits);
    *handle = found.handle;
    return true;
}

namespace {

bool by_offset(const wq_access_write &a, const wq_access_write &b) { return a.offset < b.offset; }

// One record in two places (stamped by two opens at once): the later time.
void take_latest(wq_access_write *writes, size_t count)
{
    for (size_t i = 0; i < count;) {
        size_t j = i;
        int64_t latest = writes[i].access_time;
        while (j + 1 < count && writes[j + 1].offset == writes[i].offset) {
            ++j;
            if (writes[j].access_time > latest) latest = writes[j].access_time;
        }
        for (size_t k = i; k <= j; ++k) writes[k].access_time = latest;
        i = j + 1;
    }
}

} // namespace

// The stamps of one flush, in file order: one that names no record of this
// file counts as written (there is nothing to write); the others go in runs.
void WQCacheIndex::write_stamps(void *context, wq_access_write *writes, size_t count)
{
    Stamp_Flush *t = static_cast<Stamp_Flush *>(context);
    std::sort(writes, writes + count, by_offset);
    take_latest(writes, count);
    size_t inside = count;
    while (inside > 0 && (uint64_t)writes[inside - 1].offset + index_record_size > t->append_pos) {
        writes[--inside].written = true;
    }
    rewrite_index_records(t->file, writes, inside, fill_stamped_record, t);
    for (size_t k = 0; k < inside; ++k) {
        if (!writes[k].written) ++t->failed;
    }
}

void WQCacheIndex::drop_stamps(void *, wq_access_write *writes, size_t count)
{
    for (size_t k = 0; k < count; ++k) writes[k].written = true;
}

// The record at a stamp's offset, rewritten as record_access writes it for the
// open that left the stamp: the whole record from the entry's present state,
// opened, at the stamp's time; and only where the record is the one this
// process's table (in step with the file) holds at that offset: a record
// another object's, as after the file was rearranged behind the cache's back,
// is left as it is (the operation under way finds the file changed, as an
// append or a whole-file read does).
bool WQCacheIndex::fill_stamped_record(void *context, unsigned char *record, const wq_access_write &w)
{
    Stamp_Flush *t = static_cast<Stamp_Flush *>(context);
    const WQEntryTable::Found found = t->index->m_entries.find(record + 1);
    if (found.entry == nullptr || !found.recorded || found.entry->offset() != (int32_t)w.offset) {
        return false;
    }
    index_record rec;
    memset(&rec, 0, sizeof(rec));
    found.entry->fill_index_record(&rec);
    rec.reserved = 0;
    rec.opened = 1;
    rec.access_time = w.access_time;
    index_record_bytes bytes;
    record_bytes(rec, bytes);
    memcpy(record, bytes.bytes, index_record_size);
    return true;
}

void WQCacheIndex::flush_stamps()
{
    if (!m_stamps.waiting()) {
        return;
    }
    if (m_read_only) {
        // Nothing is written in a root this process may only read: the stamps
        // of its opens go.
        (void)m_stamps.flush(m_shared.generation(), drop_stamps, nullptr);
        return;
    }
    WQ_FILE *file = index_file();
    int64_t size = -1;
    if (file == nullptr || wq_fstate(file, &size, nullptr) != 0 || size < (int64_t)m_shared.append_pos()) {
        // The stamps wait: a file cut or gone is for the operation to find.
        return;
    }
    Stamp_Flush target = {this, file, m_shared.append_pos(), 0};
    (void)m_stamps.flush(m_shared.generation(), write_stamps, &target);
    if (target.failed != 0) {
        trace_line(0, "WQCacheIndex::record_access write index file failed: " << wq_strerror(wq_errno())
                          << " (" << (unsigned)target.failed << " access stamps wait)");
    }
}
