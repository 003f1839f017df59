// wqcache get KEY [-o FILE]: the bytes of a cached object.
#include <stdio.h>

#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

// Looks up one object by key or id and writes its bytes, or with --json its metadata, to the
// chosen output. The request becomes a descriptor first, then the root is checked for an index,
// and only then is a session opened. An open that finds a writer at work goes through
// watch_writer, whose answer replaces the open's status, so that a finished write joins the normal
// read path. Each outcome has its own JSON result word, message and exit code, and a handle from a
// pending or ready open is released before returning.
const char *const get_help =
    "Usage: wqcache get [--root DIR] [--id] [--wait SECONDS] [--json] [-o FILE] KEY\n"
    "\n"
    "Writes the bytes cached under KEY to standard output, or to FILE.\n"
    "\n"
    "Options:\n"
    "  --root DIR        the cache root, in place of WQCACHE_DIR\n"
    "  --id              KEY is an object's 64-digit id (as 'wqcache ls' shows it)\n"
    "  -o FILE           write the bytes to FILE (created with the permissions\n"
    "                    your umask leaves, or replaced); - is standard output\n"
    "  --wait SECONDS    when another process is writing the object, wait up to\n"
    "                    SECONDS for it (by default give up at once); when that\n"
    "                    process ends without storing it, it is not cached\n"
    "  --json            print the object's metadata as one JSON object in place\n"
    "                    of its bytes: key, id, result (cached, not_cached,\n"
    "                    being_written, unreadable), size, flag, access_time\n"
    "                    (seconds since 1970), last_access; the bytes go to\n"
    "                    -o FILE only\n"
    "  -q                no informational messages or progress\n"
    "  --help            this text\n"
    "\n"
    "Exit codes: 0 written; 1 not cached (also: no cache at DIR), still being\n"
    "written, or its data file cannot be read; 2 bad usage or failure.\n";

namespace {

// get --json: what is known of the object, on standard output.
void print_meta(const std::string &key, const std::string &id, const char *result, const cache_head *head) {
    // json_string supplies the quotes around the key, while the id is plain hex and gets them from
    // the format. Without a head the object ends after "result", as for not_cached, being_written
    // and unreadable.
    printf("{\"key\": %s, \"id\": \"%s\", \"result\": \"%s\"", json_string(key).c_str(), id.c_str(), result);
    if (head) {
        printf(", \"size\": %u, \"flag\": %u, \"access_time\": %lld, \"last_access\": %s",
               (unsigned)head->compress_data_size, (unsigned)head->compress_flag, (long long)head->access_time,
               json_string(wq_local_time_iso8601(head->access_time)).c_str());
    }
    printf("}\n");
}

} // namespace

int cmd_get(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"-o", true}, {"--id", false}, {"--wait", true}, {"--json", false}},
                           {"KEY"}, 1);
    if (rc >= 0) return rc;
    // Stays 0 without --wait, which below means a single look at the writer and no waiting.
    double wait_seconds = 0;
    if (args.has("--wait") && !parse_seconds(args.value("--wait"), &wait_seconds))
        return usage_error(name, "--wait needs a number of seconds, not '" + args.value("--wait") + "'");
    if (args.has("-o") && args.value("-o").empty()) return usage_error(name, "-o needs a file name");
    const bool json = args.has("--json");
    // Metadata and bytes would mix on the same stream, so the pair is refused before the cache is
    // touched.
    if (json && args.value("-o") == "-") return usage_error(name, "--json prints on standard output: -o - cannot go with it");
    const std::string key = args.plain[0];
    WQCacheDesc desc;
    if (args.has("--id")) {
        // The id goes straight into the descriptor; it is already what desc_of_key would derive
        // from a key, so it must not be put through that again.
        if (!parse_hex_id(key, desc.file_id))
            return usage_error(name, "'" + key + "' is not a 64-digit hexadecimal id");
    } else {
        if (key.empty()) return usage_error(name, "KEY must not be empty");
        if (!desc_of_key(key, &desc)) {
            complain(name, "cannot make the descriptor of the key");
            return exit_failure;
        }
    }
    const std::string id = hex_id(desc.file_id);
    // The name used in messages and in the JSON "key" field. With --id the original key is not
    // known, so the id stands there as well.
    const std::string shown = args.has("--id") ? id : key;

    std::u16string root;
    rc = select_root(name, args, true, &root);
    look_only();
    if (rc >= 0) return rc;

    // A root without an index has nothing cached; opening the module would make one.
    if (!has_index_file(root)) {
        if (json) print_meta(shown, id, "not_cached", nullptr);
        complain(name, "not cached: " + shown);
        return exit_problem;
    }
    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;

    void *h = nullptr;
    // Cleared directly before the open, so that the reason fail_with_reason may add below comes
    // from this attempt and not from an earlier step.
    forget_library_reasons();
    int st = wqcache_open(&desc, 0, &h);
    if (st == Cache_Not_Open) {
        if (json) print_meta(shown, id, "not_cached", nullptr);
        complain(name, "not cached: " + shown);
        return exit_problem;
    }
    if (st == Cache_W_Pending) {
        // One look first: the writer may have finished, or ended without a
        // record, between the open and now.
        cache_head head = {};
        void *writer = nullptr;
        int ready = watch_writer(h, &desc, 0, &head, &writer);
        // Only a writer still at work after the first look is waited for, so the message about
        // waiting does not appear when the object is already finished. It is flushed because the
        // next call may block for the whole time given.
        if (ready == Cache_W_Pending && wait_seconds > 0) {
            inform(name, "another process is writing it; waiting up to " + args.value("--wait") + " s");
            fflush(stderr);
            ready = watch_writer(h, &desc, wait_seconds, &head, &writer);
        }
        // Two handles are held here: the one from the open and the writer's one that watch_writer
        // handed over. Both have to be released for the object to be given up.
        if (ready == Cache_W_Ready) {
            // Its writer ended without storing it, and nobody else writes it: the
            // last of these releases, unwritten, gives the object back.
            wqcache_release(writer, 0);
            wqcache_release(h, 0);
            if (json) print_meta(shown, id, "not_cached", nullptr);
            complain(name, "not cached: " + shown + " (the process that was writing it ended without storing it)");
            return exit_problem;
        }
        if (ready == Cache_W_Pending) {
            wqcache_release(h, 0);
            if (json) print_meta(shown, id, "being_written", nullptr);
            if (wait_seconds > 0) {
                complain(name, "another process is still writing it after " + args.value("--wait") + " s");
            } else {
                complain(name, "another process is writing it now (--wait SECONDS waits for it)");
            }
            return exit_problem;
        }
        // Cache_R_Ready, or -1 below. A record whose data file is gone answers
        // ready; its read below says so.
        st = ready;
    }
    // Takes in every remaining status, both from the open itself and from watch_writer, so the
    // code below can count on a ready object.
    if (st != Cache_R_Ready) {
        if (h) wqcache_release(h, 0);
        return fail_with_reason(name, "cannot open '" + shown + "' in the cache", root);
    }

    cache_head head = {};
    unsigned char *data = nullptr;
    if (wqcache_read(h, &head, &data) != 0 || data == nullptr) {
        wqcache_release(h, 0);
        if (json) print_meta(shown, id, "unreadable", nullptr);
        complain(name, "cached, but its data file cannot be read; 'wqcache verify' tells more");
        return exit_problem;
    }
    // Printed before the bytes are written, so the metadata is there even when writing to the -o
    // file fails and the exit code is exit_failure.
    if (json) print_meta(shown, id, "cached", &head);
    // The condition groups as (!json || has -o). A plain get always writes the bytes, --json with
    // -o FILE writes them to the file, and --json alone writes none and counts as done.
    bool ok = !json || args.has("-o") ? write_output(name, args.value("-o"), data, head.compress_data_size) : true;
    // Comes after write_output because data was obtained through this handle and is in use until
    // then.
    wqcache_release(h, 0);
    return ok ? exit_done : exit_failure;
}

} // namespace wqtool
