// wqcache clear: empties the cache.
#include <stdio.h>

#include "support/util/wq_mutex.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const clear_help =
    "Usage: wqcache clear [--root DIR]\n"
    "\n"
    "Empties the cache: removes the cache root with everything in it and starts a\n"
    "new, empty index. Processes that use the cache at the same time find their\n"
    "objects gone and go on with the empty cache.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --help       this text\n"
    "\n"
    "Exit codes: 0 emptied; 2 bad usage or failure.\n";

int cmd_clear(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {}, {}, 0);
    if (rc >= 0) return rc;

    std::u16string root;
    rc = select_root(name, args, false, &root);
    if (rc >= 0) return rc;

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
