// Recovery after a holder of the index mutex died between changing the index file
// and the shared index_info block (the kernel released the mutex for it). The file
// is taken as the truth; the shared block is rebuilt from it with a generation that
// makes every process, this one included, reload its tables.
#include <stdio.h>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/tree/wq_cache_tree.h"

namespace {

index_header with_generation(index_header h, uint32_t generation)
{
    h.local_version_num = (uint16_t)(generation & 0xFFFF);
    return h;
}

} // namespace

int WQCacheIndex::recover_index_state()
{
    wq_index_scan scan;
    memset(&scan, 0, sizeof(scan));
    uint32_t generation = 0;
    bool repaired = false;
    bool unusable_file = false;   // there, but not an index of this format

    // The file is repaired or replaced here: the kept handle is let go of.
    close_index_file();
    WQIndexFileHandle file;
    if (file.open(m_index_file_name, "r+b")) {
        scan_index_file(file.get(), scan);
        generation = (m_shared.generation() > scan.generation ? m_shared.generation() : scan.generation) + 1;
        if (scan.header_ok) {
            // A cut-off last record goes; the header carries the new generation, so
            // that a process loading the file later starts from it too.
            const int64_t size = wq_fsize(file.get());
            repaired = (size == (int64_t)scan.whole_len || wq_ftruncate(file.get(), scan.whole_len) == 0) &&
                       write_index_file_header(file.get(), with_generation(scan.header, generation));
        }
        unusable_file = !scan.header_ok;
        if (file.close() != 0) {
            repaired = false;
        }
    } else {
        generation = m_shared.generation() + 1;
    }

    if (!repaired) {
        // Nothing usable is left of the file: it becomes an empty index.
        memset(&scan, 0, sizeof(scan));
        scan.whole_len = index_header_size;
        // A file of another format takes its objects with it, data files
        // included, as when a load finds one: none stays behind unlisted, where
        // no eviction would ever reach it.
        if (unusable_file) {
            (void)wq_delete_cache_tree(m_cache_root);
        }
        (void)createDirectoryW(m_cache_root);
        if (create_index_file(m_index_file_name, generation) != wq_create_ok) {
            trace_line(0, "WQCacheIndex::recover_index_state index file can be neither read nor created: "
                              << wq_strerror(wq_errno()) << ", m_index_file_name="
                              << (const char16_t *)m_index_file_name);
            return -1;
        }
    }

    // The file says nothing about the volume: the limit is the one a load sets,
    // also in a state made anew (where it was 0, and every write would evict).
    uint64_t limit = m_shared.info().max_total_file_size;
    if (eviction_limit(&limit) != 0) {
        trace_line(0, "WQCacheIndex::recover_index_state get disk free space failed; the eviction limit stays "
                          << (unsigned long long)limit);
    }
    m_shared.publish_recovered(generation, scan.header.replace_idx, scan.whole_len, scan.record_cnt,
                               scan.total_file_size, limit);

    trace_line(0, "WQCacheIndex::recover_index_state an index operation was cut short; rebuilt from "
                      << (repaired ? "the index file" : "a new empty index file")
                      << ": append_pos = " << (unsigned)m_shared.append_pos()
                      << " total_entry_cnt = " << (unsigned)m_shared.info().total_entry_cnt
                      << " total_file_size = " << (unsigned long long)m_shared.info().total_file_size
                      << " local_version_num = " << (unsigned)m_shared.generation());
    m_shared.clear_found_mark();
    return 0;
}
