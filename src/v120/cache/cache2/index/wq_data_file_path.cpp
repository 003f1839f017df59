// Data file names: root/h/hl/<64 hex digits of file_id>.dat, where h and l are
// the two hexadecimal digits of file_id byte 0. 256 leaf directories in all.
#include "v120/cache/cache2/index/wq_cache_entry.h"

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_directory.h"

// REQUIRES: m_lock held, or the entry under construction.
int WQCacheEntry::make_data_file_path() {
    char16_t dir[wq_path_units];
    const int n = wq_data_file_path(m_data_file_name, m_cache_root, m_cache_desc.file_id, &dir);
    // Both levels are left in place; a failure shows when the file is opened.
    createDirectoryW(dir);
    return n;
}
