// The cache tree as the reliability suite looks at it after (or between) the
// workers' calls: the records of "wqcache.idx", read and named by the library's
// own code, and the data files below the root.
#ifndef WQ_TEST_REL_INDEX_H
#define WQ_TEST_REL_INDEX_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file_view.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"

namespace wqtest_rel {

// The name the library gives an object's data file; empty when the root is too long.
inline std::string data_file_of(const std::string &root, const unsigned char *file_id) {
    char16_t path[wq_path_units];
    if (wq_data_file_path(path, wq_utf8_to_utf16(root.c_str()).c_str(), file_id) < 0) return std::string();
    return wq_utf16_to_utf8(path);
}

// REQUIRES: g_index_mutex held, or no process running on the root.
inline WQIndexFileView read_index_file(const std::string &root) {
    WQIndexFileView view;
    read_index_file_view(wq_utf8_to_utf16(root.c_str()).c_str(), &view);
    return view;
}

// What the tree holds against its index file.
struct Tree_State {
    uint64_t records = 0;
    uint64_t data_files = 0;
    uint64_t stuck = 0;     // records whose data file is missing or shorter than recorded
    uint64_t orphans = 0;   // data files that no record names
};

// REQUIRES: g_index_mutex held, or no process running on the root.
inline Tree_State look_at_tree(const std::string &root) {
    Tree_State t;
    const WQIndexFileView index = read_index_file(root);
    std::set<std::string> named;   // file names: "<64 hex digits>.dat"
    for (const index_record &r : index.records) {
        t.records += 1;
        const std::string path = data_file_of(root, r.file_id);
        if (path.size() < 68) continue;
        named.insert(path.substr(path.size() - 68));
        int64_t on_disk = -1;
        const bool whole = wq_stat_size(wq_utf8_to_utf16(path.c_str()).c_str(), &on_disk) == 0 &&
                           on_disk >= (int64_t)r.compress_data_size;
        if (!whole) t.stuck += 1;
    }
    std::vector<wq_dir_item> top;
    if (wq_list_directory(wq_utf8_to_utf16(root.c_str()).c_str(), &top) != 0) return t;
    for (const wq_dir_item &a : top) {
        if (a.kind != WQ_ITEM_DIRECTORY) continue;
        const std::string pa = root + "/" + wq_utf16_to_utf8(a.name.c_str());
        std::vector<wq_dir_item> mid;
        if (wq_list_directory(wq_utf8_to_utf16(pa.c_str()).c_str(), &mid) != 0) continue;
        for (const wq_dir_item &b : mid) {
            if (b.kind != WQ_ITEM_DIRECTORY) continue;
            const std::string pb = pa + "/" + wq_utf16_to_utf8(b.name.c_str());
            std::vector<wq_dir_item> leaf;
            if (wq_list_directory(wq_utf8_to_utf16(pb.c_str()).c_str(), &leaf) != 0) continue;
            for (const wq_dir_item &c : leaf) {
                const std::string name = wq_utf16_to_utf8(c.name.c_str());
                if (c.kind != WQ_ITEM_FILE || name.size() != 68 || name.compare(64, 4, ".dat") != 0) continue;
                t.data_files += 1;
                if (named.count(name) == 0) t.orphans += 1;
            }
        }
    }
    return t;
}

} // namespace wqtest_rel

#endif
