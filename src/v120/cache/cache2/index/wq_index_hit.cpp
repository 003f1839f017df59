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
    {
        WQHitHold hold(*this);
        WQIndexStep step = {0, 0};
        why = hit_step(now, &step);
        if (why == wq_hit_miss_kinds) {
            found = m_entries.find(desc->file_id);
            if (found.entry == nullptr || !found.recorded || found.entry->offset() < (int32_t)index_header_size) {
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
            } else if (!m_stamps.stamp((uint32_t)found.entry->offset(), step.generation, now)) {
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
    *result = found.entry->finish_open();
    if (*result == Cache_R_Ready) wq_shared_count(wq_counter_hits);
    *handle = found.handle;
    return true;
}

namespace {

struct Flush_Target {
    WQ_FILE *file;
    uint32_t append_pos;
    uint32_t failed;
};

bool by_offset(const wq_access_write &a, const wq_access_write &b) { return a.offset < b.offset; }

// The stamps of one flush, in file order: one that names no record of this
// file counts as written (there is nothing to write); the others go in runs.
void write_stamps(void *context, wq_access_write *writes, size_t count)
{
    Flush_Target *t = static_cast<Flush_Target *>(context);
    std::sort(writes, writes + count, by_offset);
    // One record in two places (stamped by two opens at once): the later time.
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
    size_t inside = count;
    while (inside > 0 && (uint64_t)writes[inside - 1].offset + index_record_size > t->append_pos) {
        writes[--inside].written = true;
    }
    rewrite_index_accesses(t->file, writes, inside);
    for (size_t k = 0; k < inside; ++k) {
        if (!writes[k].written) ++t->failed;
    }
}

} // namespace

void WQCacheIndex::flush_stamps()
{
    if (!m_stamps.waiting()) {
        return;
    }
    WQ_FILE *file = index_file();
    int64_t size = -1;
    if (file == nullptr || wq_fstate(file, &size, nullptr) != 0 || size < (int64_t)m_shared.append_pos()) {
        // The stamps wait: a file cut or gone is for the operation to find.
        return;
    }
    Flush_Target target = {file, m_shared.append_pos(), 0};
    (void)m_stamps.flush(m_shared.generation(), write_stamps, &target);
    if (target.failed != 0) {
        trace_line(0, "WQCacheIndex::record_access write index file failed: " << wq_strerror(wq_errno())
                          << " (" << (unsigned)target.failed << " access stamps wait)");
    }
}
