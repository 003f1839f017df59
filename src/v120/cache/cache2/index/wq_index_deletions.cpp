// The deletions an eviction leaves behind: its victims' data files go after its
// hold of the index mutex, in slices of a few milliseconds that the locked
// operations of every process run, then a sweep of the tree, one leaf directory
// a slice, for what killed writers left. Each slice runs under the mutex, with
// the table in step, so that whether an object was written anew since its
// eviction is known and cannot change meanwhile: a new writer takes the mutex to
// list itself before its data file can exist, and stays listed (or claimed)
// until its record is in the index. Such an object's file is never deleted here.
#include <string.h>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_pending_deletions.h"
#include "v120/cache/cache2/index/tree/wq_tree_links.h"
#include "v120/cache/cache2/index/tree/wq_tree_sweep.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/wq_index_test_hooks.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

// A slice stops once it has worked this long (one more deletion or one leaf
// directory's sweep may run over).
const uint64_t wq_deletion_slice_us = 4000;
// Ids read from the list at a time.
const uint32_t wq_deletion_batch = 64;

} // namespace

bool (*wq_deletions_held_hook)() = nullptr;

bool WQCacheIndex::delete_evicted_data_file(const unsigned char *file_id, unsigned char *levels_checked)
{
    if (m_entries.find_recorded(file_id) != nullptr) {
        return false;   // recorded again: the name holds the new object
    }
    WQCacheDesc desc;
    memcpy(desc.file_id, file_id, sizeof(desc.file_id));
    if (m_global_pending_list.find(&desc) || wq_shared_own_listed(file_id)) {
        return false;   // being written: the name is its writer's
    }
    clear_evicted_data_file(file_id, levels_checked);
    return true;
}

void WQCacheIndex::clear_evicted_data_file(const unsigned char *file_id, unsigned char *levels_checked)
{
    // Never through a link planted in the tree (levels_checked[b]: 0 not yet
    // looked at, 1 no link above the data files of first byte b, 2 a link),
    // and never a cut name.
    unsigned char own = levels_checked != nullptr ? levels_checked[file_id[0]] : 0;
    if (own == 0) {
        own = data_file_levels_have_link(m_cache_root, file_id) ? 2 : 1;
        if (levels_checked != nullptr) levels_checked[file_id[0]] = own;
    }
    char16_t path[wq_path_units];
    if (own != 1 || wq_data_file_path(path, m_cache_root, file_id) < 0) {
        return;
    }
    if (wq_remove_file(path) != 0 && wq_errno() != WQ_ENOENT) {
        // Unrecorded from now on: a later sweep removes it.
        trace_line(1, "WQCacheIndex::run_deletion_slice remove data file failed: " << wq_strerror(wq_errno())
                          << ", path = " << (const char16_t *)path);
    }
}

void WQCacheIndex::run_deletion_slice()
{
    // Whether an object is recorded is asked of the table: only one that holds
    // every record of the file may answer.
    if (!m_deletions_due || (wq_deletions_held_hook && wq_deletions_held_hook()) || m_table_stale ||
        m_shared.dirty_found() || m_local_info.local_version_num != m_shared.generation() ||
        m_local_info.append_pos != m_shared.append_pos()) {
        return;
    }
    const uint64_t start = wq_monotonic_us();
    WQPendingDeletions list(m_cache_root);
    switch (list.open()) {
    case WQPendingDeletions::none:
        m_deletions_due = false;
        return;
    case WQPendingDeletions::failed:
        trace_line(0, "WQCacheIndex::run_deletion_slice open deletions file failed: " << wq_strerror(wq_errno()));
        if (tree_item_is_link(m_cache_root, wq_deletions_file_name16)) {
            // Planted: the link goes, not what it leads to; what the list held is
            // left to the sweep after the next eviction.
            char16_t path[wq_path_units];
            if (wq_deletions_file_path(path, m_cache_root) >= 0) (void)wq_remove_file(path);
            m_deletions_due = false;
        }
        return;
    case WQPendingDeletions::opened:
        break;
    }
    uint32_t deleted = 0, kept = 0, swept = 0;
    // Within one slice, under the mutex: no other process changes the tree's levels.
    unsigned char levels_checked[256];
    memset(levels_checked, 0, sizeof(levels_checked));
    unsigned char ids[wq_deletion_batch * wq_deletions_id_size];
    bool more = true;
    while (more && list.count() > 0) {
        const uint32_t n = list.count() < wq_deletion_batch ? list.count() : wq_deletion_batch;
        if (!list.read_last(ids, n)) {
            trace_line(0, "WQCacheIndex::run_deletion_slice read deletions file failed: " << wq_strerror(wq_errno()));
            return;
        }
        // From the last id on, so that what is done is always the list's tail.
        uint32_t done = 0;
        while (done < n) {
            if (delete_evicted_data_file(ids + (size_t)(n - 1 - done) * wq_deletions_id_size, levels_checked)) {
                deleted += 1;
            } else {
                kept += 1;
            }
            done += 1;
            if (wq_monotonic_us() - start >= wq_deletion_slice_us) {
                more = false;
                break;
            }
        }
        if (!list.drop_last(done)) {
            // Done again next time: a second deletion finds the name free.
            trace_line(0, "WQCacheIndex::run_deletion_slice cut deletions file failed: " << wq_strerror(wq_errno()));
            return;
        }
    }
    while (more && list.count() == 0 && list.next_leaf() < wq_deletions_leaves) {
        (void)wq_tree_sweep_leaf(
            m_cache_root, list.next_leaf(),
            // Called by the sweep within this slice, under the index mutex.
            [](const unsigned char *id, void *self) WQ_NO_THREAD_SAFETY_ANALYSIS {
                return static_cast<WQCacheIndex *>(self)->m_entries.find_recorded(id) != nullptr;
            },
            this);
        swept += 1;
        if (!list.set_next_leaf(list.next_leaf() + 1)) {
            trace_line(0, "WQCacheIndex::run_deletion_slice write deletions file failed: " << wq_strerror(wq_errno()));
            return;
        }
        more = wq_monotonic_us() - start < wq_deletion_slice_us;
    }
    const bool finished = list.count() == 0 && list.next_leaf() >= wq_deletions_leaves;
    if (finished) {
        list.remove();
        m_deletions_due = false;
    }
    trace_line(2, "WQCacheIndex::run_deletion_slice deleted " << (unsigned)deleted << " data files, kept "
                      << (unsigned)kept << " written anew, swept " << (unsigned)swept << " directories, "
                      << (unsigned)list.count() << " left" << (finished ? ", finished" : "") << " in "
                      << (unsigned long long)(wq_monotonic_us() - start) << " us");
}
