// Data file names: root/h/hl/<64 hex digits of file_id>.dat, where h and l are
// the two hexadecimal digits of file_id byte 0. 256 leaf directories in all.
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"

#include <string.h>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_directory.h"

// REQUIRES: m_lock held, or the entry under construction.
int WQCacheEntry::make_data_file_path(char16_t (&path)[wq_path_units]) {
    m_named = true;
    if (m_cache_root == nullptr) {
        memset(path, 0, sizeof(path));
        return -1;
    }
    if (m_dirs_made) return wq_data_file_path(path, m_cache_root, m_cache_desc.file_id);
    char16_t dir[wq_path_units];
    const int n = wq_data_file_path(path, m_cache_root, m_cache_desc.file_id, &dir);
    // Both levels are left in place; a failure shows when the file is opened.
    // Made once: a later write makes missing levels as it opens its file, and a
    // read of a file whose directory went finds no file either way.
    createDirectoryW(dir);
    m_dirs_made = true;
    return n;
}

int WQCacheEntry::data_file_path(char16_t (&path)[wq_path_units]) {
    if (!m_named || m_cache_root == nullptr) {
        memset(path, 0, sizeof(path));
        return -1;
    }
    return wq_data_file_path(path, m_cache_root, m_cache_desc.file_id);
}

WQEntryPath WQCacheEntry::data_file_name() {
    WQEntryPath name;
    (void)data_file_path(name.units);
    return name;
}
