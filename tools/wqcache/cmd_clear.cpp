// wqcache clear: empties the cache.
#include <stdio.h>

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const clear_help =
    "Usage: wqcache clear [--root DIR] [--force]\n"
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
    "  --help       this text\n"
    "\n"
    "Exit codes: 0 emptied; 2 bad usage, no cache index at the root (without\n"
    "--force), or failure.\n";

int cmd_clear(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--force", false}}, {}, 0);
    if (rc >= 0) return rc;

    std::u16string root;
    rc = select_root(name, args, false, &root);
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
    uint64_t bytes = 0;
    for (const index_record &r : before.records) bytes += r.compress_data_size;
    wqcache_delete_dir();  // answers -1 whatever happens: the result is checked below

    Index_Snapshot snap;
    {
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &snap);
    }
    if (!snap.present || snap.read_errno != 0 || !snap.version_ok()) {
        complain(name, "the cache at " + utf8(root) + " could not be made anew");
        return exit_failure;
    }
    // Another process may have stored an object right after the new index was
    // made; that is its own, not a failure of the clear.
    printf("cleared %s: %zu objects, %s removed\n", utf8(root).c_str(), before.records.size(),
           human_size(bytes).c_str());
    return exit_done;
}

} // namespace wqtool
