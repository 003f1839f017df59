// wqcache clear: empties the cache.
#include <stdio.h>

#include <atomic>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "tool_progress.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const clear_help =
    "Usage: wqcache clear [--root DIR] [--force] [--json]\n"
    "\n"
    "Empties the cache: removes the index files, the data files and their two\n"
    "levels of directories, and starts a new, empty index. Nothing else under the\n"
    "root is touched: other files, and the directories that still hold them, stay.\n"
    "Processes that use the cache at the same time find their objects gone and go\n"
    "on with the empty cache.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --force      clear even a directory that holds no \"wqcache.idx\"\n"
    "  --json       one JSON object: root, result (cleared or cleared_in_part),\n"
    "               objects, removed, bytes and the objects that stayed\n"
    "  -q           no progress\n"
    "  --help       this text\n"
    "\n"
    "Prints how many objects it removed; when some stayed (a file that cannot be\n"
    "deleted, an index that cannot be replaced), it names them and fails. Progress\n"
    "shows on a terminal once the work takes longer than a second.\n"
    "\n"
    "Exit codes: 0 emptied; 1 no cache at DIR (nothing to clear); 2 bad usage, no\n"
    "cache index at the root (without --force), an object that stayed, or failure.\n";

namespace {

bool is_level_name(const std::u16string &n) {
    return n.size() == 1 && ((n[0] >= u'0' && n[0] <= u'9') || (n[0] >= u'a' && n[0] <= u'f'));
}

// The one-digit directory levels in the root: the emptying removes them one
// after the other, so they tell how far it is.
unsigned levels_left(const std::u16string &root) {
    std::vector<wq_dir_item> items;
    if (wq_list_directory(root.c_str(), &items) != 0) return 0;
    unsigned n = 0;
    for (const wq_dir_item &it : items)
        if (it.kind == WQ_ITEM_DIRECTORY && is_level_name(it.name)) ++n;
    return n;
}

// The progress of one emptying, drawn by a thread of its own while the
// library's call runs (the call says nothing until it returns).
class Clear_Progress {
public:
    Clear_Progress(const char *command, const std::u16string &root, size_t objects)
        : m_levels(levels_left(root)),
          m_progress(command, "removing " + counted(objects, "object", "objects") + ": directory levels", m_levels, "") {
        if (m_progress.enabled()) m_thread = std::thread([this, root] { watch(root); });
    }
    ~Clear_Progress() {
        m_done.store(true);
        if (m_thread.joinable()) m_thread.join();
    }

private:
    void watch(const std::u16string &root) {
        unsigned looks = 0;
        while (!m_done.load()) {
            wq_sleep_ms(50);
            // A listing of the root every quarter of a second; the line itself
            // keeps its own pace.
            if (++looks % 5 != 0 || m_done.load()) continue;
            const unsigned left = levels_left(root);
            m_progress.update(left < m_levels ? m_levels - left : 0);
        }
    }

    const unsigned m_levels;
    Progress m_progress;
    std::atomic<bool> m_done{false};
    std::thread m_thread;
};

const char *stayed_what(bool record_left, bool file_left) {
    return record_left && file_left ? "record and data file" : record_left ? "record" : "data file";
}

} // namespace

int cmd_clear(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--force", false}, {"--json", false}}, {}, 0);
    if (rc >= 0) return rc;
    const bool json = args.has("--json");

    std::u16string root;
    rc = select_root(name, args, true, &root);
    if (rc >= 0) return rc;

    // A mistyped root names some other directory: without an index there, it is
    // most likely none of the cache's.
    if (!args.has("--force") && wq_dir_item_kind(root.c_str(), u"wqcache.idx") != WQ_ITEM_FILE) {
        complain(name, "no cache index \"wqcache.idx\" in " + utf8(root) +
                           ": not cleared (give --force to clear it all the same)");
        return exit_failure;
    }

    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;
    Index_Snapshot before;
    {
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &before);
    }
    forget_library_reasons();
    {
        Clear_Progress progress(name, root, before.records.size());
        wqcache_delete_dir();  // answers -1 whatever happens: the result is checked below
    }

    Index_Snapshot snap;
    {
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &snap);
    }
    // What stayed of what was there: a record the new index still holds, or a data
    // file still on disk. Another process may have stored an object right after
    // the new index was made; one it stored under an id that was there before
    // counts as stayed, which errs on the side of saying less was removed.
    std::set<std::string> recorded_now;
    for (const index_record &r : snap.records) recorded_now.insert(hex_id(r.file_id));
    size_t removed = 0;
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, const char *>> stayed;
    std::set<std::string> seen;
    bool records_left = false;
    for (const index_record &r : before.records) {
        const std::string id = hex_id(r.file_id);
        if (!seen.insert(id).second) continue;  // a later duplicate of a record
        int64_t size = 0;
        const bool file_left = wq_stat_size(data_file_path(root, r.file_id).c_str(), &size) == 0;
        const bool record_left = recorded_now.count(id) != 0;
        records_left = records_left || record_left;
        if (!file_left && !record_left) {
            removed += 1;
            bytes += r.compress_data_size;
            continue;
        }
        stayed.emplace_back(id, stayed_what(record_left, file_left));
    }
    const bool made_anew = snap.present && snap.read_errno == 0 && snap.version_ok();
    const bool whole = stayed.empty() && made_anew;
    if (json) {
        printf("{\"root\": %s, \"result\": \"%s\", \"objects\": %zu, \"removed\": %zu, \"bytes\": %llu, \"stayed\": [",
               json_string(utf8(root)).c_str(), whole ? "cleared" : "cleared_in_part", seen.size(), removed,
               (unsigned long long)bytes);
        for (size_t i = 0; i < stayed.size(); ++i)
            printf("%s{\"id\": \"%s\", \"what\": \"%s\"}", i ? ", " : "", stayed[i].first.c_str(), stayed[i].second);
        printf("]}\n");
    }
    if (whole) {
        if (!json)
            printf("cleared %s: %s, %s removed\n", utf8(root).c_str(), counted(removed, "object", "objects").c_str(),
                   human_size(bytes).c_str());
        return exit_done;
    }
    if (!json) {
        printf("cleared %s in part: %zu of %s, %s removed; %zu stayed\n", utf8(root).c_str(), removed,
               counted(seen.size(), "object", "objects").c_str(), human_size(bytes).c_str(), stayed.size());
        const size_t shown_max = 10;
        for (size_t i = 0; i < stayed.size() && i < shown_max; ++i)
            printf("stayed: %s (%s)\n", stayed[i].first.c_str(), stayed[i].second);
        if (stayed.size() > shown_max) printf("stayed: %zu more\n", stayed.size() - shown_max);
    }
    // The emptying writes no line for a name it could not delete: the tool names
    // what it sees instead.
    std::string reason = library_reason(root);
    if (reason.empty()) {
        reason = !made_anew ? "no new index could be made"
                 : records_left ? "the index file could not be replaced (can the root be written?)"
                                : "data files could not be deleted (held open, or in a directory that cannot be "
                                  "written)";
    }
    const std::string what = !made_anew ? "the cache at " + utf8(root) + " could not be made anew"
                                        : std::to_string(stayed.size()) + " of " +
                                              counted(seen.size(), "object", "objects") + " stayed";
    complain(name, with_hint(what + ": " + reason));
    return exit_failure;
}

} // namespace wqtool
