// wqcache put KEY [FILE|-]: stores bytes under the descriptor of KEY.
#include <stdio.h>

#include <initializer_list>

#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const put_help =
    "Usage: wqcache put [--root DIR] [--wait SECONDS] [--json] KEY [FILE|-]\n"
    "\n"
    "Stores the bytes of FILE (standard input when FILE is - or missing) under the\n"
    "descriptor of KEY (SHA-256 of the key's bytes) and prints the object's\n"
    "64-digit id. An object is written once: when KEY is cached already its bytes\n"
    "stay as they are.\n"
    "\n"
    "Options:\n"
    "  --root DIR        the cache root, in place of WQCACHE_DIR\n"
    "  --wait SECONDS    when another process is writing KEY, wait up to SECONDS for\n"
    "                    its write to finish (by default give up at once); when\n"
    "                    that process ends without storing it, these bytes are\n"
    "                    stored\n"
    "  --json            one JSON object: id, size (null when not known) and\n"
    "                    result (stored, already_cached, written_by_another,\n"
    "                    being_written or unreadable)\n"
    "  -q                no informational messages or progress\n"
    "  --help            this text\n"
    "\n"
    "A file is mapped, not copied. An object larger than the cache's limit (half\n"
    "the volume's free space, at most 1 GiB, or WQCACHE_MAX_BYTES when lower;\n"
    "'wqcache stat' shows it) is refused: standard input is read no further than\n"
    "one byte past the limit.\n"
    "\n"
    "Exit codes: 0 stored or already cached; 1 another process is still writing\n"
    "KEY, or its data file cannot be read; 2 bad usage or failure (also: empty\n"
    "input, an input of 4 GiB or more, an object above the cache's limit).\n";

namespace {

// The line on standard output that names the object: its id, or with --json the
// id, the cached bytes (null while they are not known: another process is
// writing them) and what happened.
void print_result(bool json, const std::string &id, uint64_t size, const char *result) {
    if (!json) {
        printf("%s\n", id.c_str());
    } else if (size == 0) {
        printf("{\"id\": \"%s\", \"size\": null, \"result\": \"%s\"}\n", id.c_str(), result);
    } else {
        printf("{\"id\": \"%s\", \"size\": %llu, \"result\": \"%s\"}\n", id.c_str(), (unsigned long long)size,
               result);
    }
}

// The limit before the cache is opened: that of the volume of the root, or of
// the nearest level above it that exists (where the root will be made).
uint64_t limit_before_open(const std::string &configured) {
    std::string dir = configured;
    while (dir.size() > 1 && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
    uint64_t free_bytes = 0;
    while (!dir.empty() && wq_disk_free_bytes(utf16(dir).c_str(), &free_bytes) != 0) {
        const size_t slash = dir.find_last_of("/\\");
        if (slash == std::string::npos || slash + 1 == dir.size()) return 0;
        dir = dir.substr(0, slash == 0 ? 1 : slash);
    }
    return dir.empty() ? 0 : computed_limit(utf16(dir));
}

int refuse_above_limit(const char *name, const Input &bytes, const std::string &root, uint64_t limit) {
    const std::string held = bytes.cut() ? std::string(" holds more than the cache at ")
                                         : " holds " + counted(bytes.size(), "byte", "bytes") + ", more than the cache at ";
    complain(name, bytes.what() + held + root + " keeps: its limit is " + counted(limit, "byte", "bytes") + " (" +
                       human_size(limit) + ": " + limit_words(limit) + ")");
    return exit_failure;
}

} // namespace

int cmd_put(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--wait", true}, {"--json", false}}, {"KEY", "FILE"}, 1);
    if (rc >= 0) return rc;
    double wait_seconds = 0;
    if (args.has("--wait") && !parse_seconds(args.value("--wait"), &wait_seconds))
        return usage_error(name, "--wait needs a number of seconds, not '" + args.value("--wait") + "'");
    const std::string key = args.plain[0];
    if (key.empty()) return usage_error(name, "KEY must not be empty");
    const std::string input = args.plain.size() > 1 ? args.plain[1] : "-";

    const bool json = args.has("--json");
    // Nothing past the limit is read: the limit as this process's load will
    // make it, from the volume the root is or will be made on.
    if (args.has("--root")) wqcfg_set_cache_dir(args.value("--root").c_str());
    const std::string configured = wqcfg_configured_cache_dir();
    const uint64_t most = limit_before_open(configured);
    if (input == "-" && wq_is_terminal(0)) inform(name, "reading standard input; end it with Ctrl-D");
    Input bytes;
    const int loaded = bytes.load(name, input, most != 0 ? most : max_object_size);
    if (loaded < 0) return exit_failure;
    const std::string what = bytes.what();
    if (loaded > 0) return refuse_above_limit(name, bytes, configured, most);
    if (bytes.size() == 0) {
        complain(name, what + " is empty; the cache keeps objects of 1 byte or more");
        return exit_failure;
    }

    // The root only now: a mistyped file name leaves no new cache behind.
    std::u16string root;
    rc = select_root(name, args, false, &root);
    if (rc >= 0) return rc;

    WQCacheDesc desc;
    if (!desc_of_key(key, &desc)) {
        complain(name, "cannot make the descriptor of the key");
        return exit_failure;
    }
    const std::string id = hex_id(desc.file_id);

    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;
    // An object above the eviction limit would evict every other object and then
    // itself at the next write. The limit in force is the shared one.
    uint64_t limit = 0;
    {
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        limit = Shared_View::shared_info_now().max_total_file_size;
    }
    if (limit != 0 && bytes.size() > limit) return refuse_above_limit(name, bytes, utf8(root), limit);

    // The write through `writer`, an open of this process that answered
    // Cache_W_Ready; every reference of the object in `refs` is released after it.
    auto store = [&](void *writer, std::initializer_list<void *> refs) {
        cache_head head = {};
        forget_library_reasons();
        int w = wqcache_write_raw_data(writer, bytes.data(), (uint32_t)bytes.size(), &head);
        for (void *ref : refs) wqcache_release(ref, 0);
        if (w != 0) return fail_with_reason(name, "cannot store '" + key + "'", root);
        print_result(json, id, bytes.size(), "stored");
        return (int)exit_done;
    };

    void *h = nullptr;
    forget_library_reasons();
    int st = wqcache_open(&desc, 1, &h);
    switch (st) {
    case Cache_W_Ready:
        return store(h, {h});
    case Cache_R_Ready: {
        cache_head head = {};
        wqcache_query_status(h, &head);
        wqcache_release(h, 0);
        print_result(json, id, head.compress_data_size, "already_cached");
        inform(name, "already cached (" + std::to_string(head.compress_data_size) + " bytes); left as it is");
        return exit_done;
    }
    case Cache_W_Pending: {
        // One look first: the writer may have finished, or ended without a
        // record, between the open and now.
        cache_head head = {};
        void *writer = nullptr;
        int ready = watch_writer(h, &desc, 0, &head, &writer);
        if (ready == Cache_W_Pending && wait_seconds > 0) {
            inform(name, "another process is writing it; waiting up to " + args.value("--wait") + " s");
            fflush(stderr);
            ready = watch_writer(h, &desc, wait_seconds, &head, &writer);
        }
        if (ready == Cache_W_Ready) {
            // Its writer ended without storing it: this process takes the write over.
            inform(name, "the process that was writing it ended without storing it; storing these bytes");
            return store(writer, {writer, h});
        }
        if (ready < 0) {
            wqcache_release(h, 0);
            return fail_with_reason(name, "cannot open '" + key + "' in the cache", root);
        }
        // Ready with a record, but the bytes it names are gone: a lost data file.
        unsigned char *data = nullptr;
        const bool lost = ready == Cache_R_Ready && (wqcache_read(h, &head, &data) != 0 || data == nullptr);
        wqcache_release(h, 0);
        if (ready == Cache_R_Ready && !lost) {
            print_result(json, id, head.compress_data_size, "written_by_another");
            inform(name, "written meanwhile by another process (" + std::to_string(head.compress_data_size) +
                               " bytes); left as it is");
            return exit_done;
        }
        print_result(json, id, 0, lost ? "unreadable" : "being_written");
        if (lost) {
            complain(name, "cached, but its data file cannot be read; 'wqcache verify' tells more");
        } else if (wait_seconds > 0) {
            complain(name, "another process is still writing it after " + args.value("--wait") + " s");
        } else {
            complain(name, "another process is writing it now (--wait SECONDS waits for it)");
        }
        return exit_problem;
    }
    case Cache_W_Full:
        complain(name, "too many objects are being written at once; try again later");
        return exit_failure;
    default:
        return fail_with_reason(name, "cannot open '" + key + "' in the cache", root);
    }
}

} // namespace wqtool
