// What is done when the index file, or the whole root, vanished from under the
// process (the kept file itself: file/wq_kept_index_file.h).
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_index.h"

int WQCacheIndex::remake_vanished_index()
{
    close_index_file();
    // The directories this process holds open may have gone with it.
    wq_tree_forget_dirs();
    int64_t size = 0;
    if (wq_stat_size(m_index_file_name, &size) == 0 || wq_errno() != WQ_ENOENT) {
        // Another file stands under the name, put there from outside: it is taken
        // as the truth, as after a holder that died, and every process reloads.
        trace_line(0, "WQCacheIndex::write_entry index file replaced from outside, state rebuilt from it: "
                      "m_index_file_name=" << (const char16_t *)m_index_file_name);
        if (recover_index_state() != 0) {
            return -1;
        }
        return reload_map();
    }
    trace_line(0, "WQCacheIndex::write_entry index file vanished, made again: m_index_file_name="
                      << (const char16_t *)m_index_file_name);
    // Other processes hold tables of the vanished file: the new one comes a
    // generation up, so that they reload. The new file holds no record, so the
    // load adds no entry to the table, which still holds the old file's.
    const int loaded = load_map();
    if (loaded != 0) {
        return -1;
    }
    // The objects of the vanished file went with it: the reload of the empty
    // file sweeps their entries (one that a caller holds stays alive for it).
    return reload_map();
}

void WQCacheIndex::drop_unrecorded_data(WQCacheEntry *entry)
{
    if (entry == nullptr || !m_entries.knows(entry) || m_entries.is_recorded(entry) || entry->is_watcher()) {
        return;
    }
    entry->remove_data_file();
}
