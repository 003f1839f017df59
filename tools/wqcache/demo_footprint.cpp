// The demo's footprint in the cache root, through the platform layer's no-follow
// listing and removals of empty directories and of files by name.
#include "demo_footprint.h"

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

bool is_hex(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

bool exists_as_directory(const std::string &path) {
    std::vector<wq_dir_item> items;
    return wq_list_directory(utf16(path).c_str(), &items) == 0;
}

// The data files' levels of the root: "h" and "h/hh", as the cache names them.
std::set<std::u16string> data_levels(const std::u16string &root) {
    std::set<std::u16string> out;
    std::vector<wq_dir_item> top;
    if (wq_list_directory(root.c_str(), &top) != 0) return out;
    for (const wq_dir_item &a : top) {
        if (a.kind != WQ_ITEM_DIRECTORY || a.name.size() != 1 || !is_hex(a.name[0])) continue;
        out.insert(a.name);
        std::vector<wq_dir_item> mid;
        if (wq_list_directory((root + WQ_PATH_SEP + a.name).c_str(), &mid) != 0) continue;
        for (const wq_dir_item &b : mid)
            if (b.kind == WQ_ITEM_DIRECTORY && b.name.size() == 2 && b.name[0] == a.name[0] && is_hex(b.name[1]))
                out.insert(a.name + WQ_PATH_SEP + b.name);
    }
    return out;
}

// An empty directory, named from its parent: the platform layer reaches what
// lies inside a cache root from the root down, and names nothing at the root
// itself, so the root's own path is spelt through "." here.
int remove_empty_directory(const std::string &dir) {
    const size_t slash = dir.find_last_of("/\\");
    if (slash == std::string::npos) return wq_remove_directory(utf16(dir).c_str());
    return wq_remove_directory(utf16(dir.substr(0, slash + 1) + "." + dir.substr(slash)).c_str());
}

} // namespace

void Demo_Footprint::note_before(const std::string &configured) {
    std::string dir = configured;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    m_root_existed = exists_as_directory(dir);
    if (m_root_existed) {
        const std::u16string root = utf16(dir);
        m_had_index = wq_dir_item_kind(root.c_str(), u"wqcache.idx") != 0;
        m_had_state = wq_dir_item_kind(root.c_str(), wq_shared_state_file_name16) != 0;
        m_levels = data_levels(root);
        return;
    }
    // The levels that naming the root will make, up to the first that exists.
    while (!dir.empty() && !exists_as_directory(dir)) {
        m_made_dirs.push_back(dir);
        const size_t slash = dir.find_last_of("/\\");
        if (slash == std::string::npos || slash == 0) break;
        dir = dir.substr(0, slash);
    }
}

std::string Demo_Footprint::tidy(const std::u16string &root) {
    {
        // No index operation runs meanwhile: the levels emptied now stay empty.
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return "the cache's lock could not be taken to remove the directories the demo made";
        const std::set<std::u16string> now = data_levels(root);
        // The two-digit levels first ("h/hh" sorts after "h"), then the one-digit ones.
        for (auto it = now.rbegin(); it != now.rend(); ++it)
            if (m_levels.count(*it) == 0) (void)wq_remove_directory((root + WQ_PATH_SEP + *it).c_str());
        if (!m_had_index) {
            Index_Snapshot snap;
            read_index_snapshot(root, &snap);
            // Another process's objects keep it.
            if (snap.present && snap.read_errno == 0 && snap.version_ok() && snap.records.empty())
                (void)wq_remove_file(index_file_path(root).c_str());
        }
        if (!m_had_state) (void)wq_remove_file((root + WQ_PATH_SEP + wq_shared_state_file_name16).c_str());
    }
    if (!m_root_existed) {
        // The root's lock file beside it came with the root.
        if (!m_made_dirs.empty()) (void)wq_remove_file(utf16(m_made_dirs.front() + ".lock").c_str());
        // Empty directories only: whatever another process put there stays.
        for (const std::string &dir : m_made_dirs) {
            if (remove_empty_directory(dir) != 0) {
                const int err = wq_errno();
                std::vector<wq_dir_item> items;
                if (wq_list_directory(utf16(dir).c_str(), &items) == 0 && !items.empty())
                    return dir + ", which the demo made, stays: it holds what other processes put there";
                return dir + ", which the demo made, stays: " + wq_strerror(err);
            }
        }
    }
    return std::string();
}

} // namespace wqtool
