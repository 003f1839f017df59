// wqcache rm KEY / rm --id ID: removes one object.
#include <stdio.h>
#include <string.h>

#include "tool_remove.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const rm_help =
    "Usage: wqcache rm [--root DIR] [--id] KEY\n"
    "\n"
    "Removes the object cached under KEY: its record leaves the index file and its\n"
    "data file is deleted. Processes that use the cache at the same time reload the\n"
    "index before they touch it again; one that holds the object open keeps its\n"
    "bytes until it releases it. An object that another process is writing now is\n"
    "left alone.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --id         KEY is an object's 64-digit id (as 'wqcache ls' shows it)\n"
    "  -q           no message on success\n"
    "  --help       this text\n"
    "\n"
    "Exit codes: 0 removed; 1 not cached (also: no cache at DIR), or being written\n"
    "now; 2 bad usage or failure, also when the record or the data file stayed\n"
    "(the message says which).\n";

int cmd_rm(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--id", false}}, {"KEY"}, 1);
    if (rc >= 0) return rc;
    const std::string key = args.plain[0];
    Removal item;
    if (args.has("--id")) {
        if (!parse_hex_id(key, item.file_id))
            return usage_error(name, "'" + key + "' is not a 64-digit hexadecimal id");
    } else {
        WQCacheDesc desc;
        if (key.empty()) return usage_error(name, "KEY must not be empty");
        if (!desc_of_key(key, &desc)) {
            complain(name, "cannot make the descriptor of the key");
            return exit_failure;
        }
        memcpy(item.file_id, desc.file_id, sizeof(item.file_id));
    }
    const std::string id = hex_id(item.file_id);
    const std::string shown = args.has("--id") ? id : key;

    std::u16string root;
    rc = select_root(name, args, true, &root);
    if (rc >= 0) return rc;
    if (!has_index_file(root)) {
        complain(name, "not cached: " + shown);
        return exit_problem;
    }
    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;

    std::vector<Removal> items(1, item);
    std::string why;
    if (!remove_objects(&items, &why)) {
        std::string msg = "cannot remove " + id + ": " + why;
        const std::string left = removal_leftovers(items);
        if (!left.empty()) msg += "; " + left;
        complain(name, with_hint(msg));
        return exit_failure;
    }
    switch (items[0].result) {
    case Removal::removed:
        inform(name, "removed " + id + " (" + std::to_string(items[0].size) + " bytes)");
        return exit_done;
    case Removal::data_file_left:
        complain(name, "removed the record of " + id + " (" + std::to_string(items[0].size) + " bytes), but " +
                           with_reason("its data file stayed", root));
        return exit_failure;
    case Removal::being_written:
        complain(name, "another process is writing it now; left alone");
        return exit_problem;
    default:
        complain(name, "not cached: " + shown);
        return exit_problem;
    }
}

} // namespace wqtool
