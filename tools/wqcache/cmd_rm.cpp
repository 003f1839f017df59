// wqcache rm KEY / rm --id ID: removes one object.
#include <stdio.h>
#include <string.h>

#include "tool_remove.h"
#include "wqcache_tool.h"

namespace wqtool {

// Removes a batch of objects, named by key or by id, and turns each outcome into a message, a JSON
// entry and a share of the exit code. Two vectors run side by side: wanted holds what the user
// named, items the removal at the same index, and the loops pair them by position. cmd_rm settles
// the arguments and the root first, answers by itself when the root has no index file, and
// otherwise opens a session before remove_objects fills in the results.
const char *const rm_help =
    "Usage: wqcache rm [--root DIR] [--id] [--json] KEY...\n"
    "\n"
    "Removes the objects cached under the KEYs: their records leave the index file\n"
    "(in one rewrite for all of them) and their data files are deleted. Processes\n"
    "that use the cache at the same time reload the index before they touch it\n"
    "again; one that holds an object open keeps its bytes until it releases it. An\n"
    "object that another process is writing now is left alone.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --id         the KEYs are objects' 64-digit ids (as 'wqcache ls' shows them)\n"
    "  --json       a JSON array, one object per KEY: key, id, result (removed,\n"
    "               not_cached, being_written, data_file_left, record_left) and size\n"
    "  -q           no message on success\n"
    "  --help       this text\n"
    "\n"
    "Exit codes: 0 all removed; 1 one was not cached (also: no cache at DIR), or\n"
    "being written now; 2 bad usage or failure, also when a record or a data file\n"
    "stayed (the message says which).\n";

namespace {

// not_recorded has no case of its own and comes out through the default as not_cached. Scripts
// read these words, and rm_help lists them, so both must change together.
const char *result_name(Removal::Result r) {
    switch (r) {
    case Removal::removed: return "removed";
    case Removal::being_written: return "being_written";
    case Removal::data_file_left: return "data_file_left";
    case Removal::record_left: return "record_left";
    default: return "not_cached";
    }
}

// Needs wanted and items in the same order and of the same length: the key comes from one, the id
// and result from the other.
void print_json(const std::vector<Wanted_Object> &wanted, const std::vector<Removal> &items) {
    printf("[");
    for (size_t i = 0; i < items.size(); ++i) {
        const Removal &r = items[i];
        // No record, no size.
        const bool sized = r.result != Removal::not_recorded && r.result != Removal::being_written;
        // The comma leads each entry but the first, so none trails after the last one.
        printf("%s\n  {\"key\": %s, \"id\": \"%s\", \"result\": \"%s\", \"size\": %s}", i ? "," : "",
               json_string(wanted[i].shown).c_str(), hex_id(r.file_id).c_str(), result_name(r.result),
               sized ? std::to_string(r.size).c_str() : "null");
    }
    printf("%s]\n", items.empty() ? "" : "\n");
}

} // namespace

int cmd_rm(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--id", false}, {"--json", false}}, {"KEY"}, 1, true);
    if (rc >= 0) return rc;
    const bool json = args.has("--json");
    std::vector<Wanted_Object> wanted;
    rc = wanted_objects(name, args, &wanted);
    if (rc >= 0) return rc;
    // These entries are printed as they stand when there is no index file, so a fresh Removal must
    // hold a result that result_name turns into not_cached.
    std::vector<Removal> items(wanted.size());
    for (size_t i = 0; i < wanted.size(); ++i) memcpy(items[i].file_id, wanted[i].file_id, sizeof(items[i].file_id));
    auto shown = [&](size_t i) { return wanted[i].shown; };

    std::u16string root;
    rc = select_root(name, args, true, &root);
    if (rc >= 0) return rc;
    if (!has_index_file(root)) {
        if (json) print_json(wanted, items);
        for (size_t i = 0; i < items.size(); ++i) complain(name, "not cached: " + shown(i));
        return exit_problem;
    }
    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;

    std::string why;
    // False means the batch as a whole failed, yet single items may have been dealt with;
    // removal_leftovers below adds what it finds in them to the message.
    const bool changed = remove_objects(&items, &why);
    // Printed before the failure branch, so standard output carries a whole array in either case.
    if (json) print_json(wanted, items);
    if (!changed) {
        std::string msg = "cannot remove " + (items.size() == 1 ? hex_id(items[0].file_id) : std::string("them")) +
                          ": " + why;
        const std::string left = removal_leftovers(items);
        if (!left.empty()) msg += "; " + left;
        complain(name, with_hint(msg));
        return exit_failure;
    }
    // The gravest outcome wins whatever the order: exit_problem replaces only exit_done, while
    // exit_failure replaces both. A data file left behind and a key not cached give 2, whichever
    // comes first.
    int worst = exit_done;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string id = hex_id(items[i].file_id);
        const std::string size = counted(items[i].size, "byte", "bytes");
        switch (items[i].result) {
        case Removal::removed:
            inform(name, "removed " + id + " (" + size + ")");
            break;
        case Removal::data_file_left:
            complain(name, "removed the record of " + id + " (" + size + "), but " +
                               with_reason("its data file stayed", root));
            worst = exit_failure;
            break;
        case Removal::being_written:
            complain(name, shown(i) + ": another process is writing it now; left alone");
            if (worst == exit_done) worst = exit_problem;
            break;
        default:
            complain(name, "not cached: " + shown(i));
            if (worst == exit_done) worst = exit_problem;
            break;
        }
    }
    return worst;
}

} // namespace wqtool
