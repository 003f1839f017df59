// wqcache stat: the cache as a whole.
#include <stdio.h>

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const stat_help =
    "Usage: wqcache stat [--root DIR] [--json]\n"
    "\n"
    "Shows the cache root, the number of objects and their bytes, the size above\n"
    "which the oldest third is evicted (half the volume's free space, at most\n"
    "1 GiB, or WQCACHE_MAX_BYTES when lower), the index file's generation and size, how many objects other\n"
    "processes are writing now, and the opens that found their object (hits), the\n"
    "opens that made their caller its writer (misses), the objects written and the\n"
    "records evicted by all processes of the root since the first of those that\n"
    "are running now started.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --json       one JSON object\n"
    "  --help       this text\n"
    "\n"
    "Exit codes: 0 shown; 1 no cache at DIR, or an index file that cannot be read\n"
    "or has another format; 2 bad usage or failure.\n";

namespace {

// The eviction limit of the shared state, else as the library computes it when
// it loads the index.
uint64_t eviction_limit(const std::u16string &root, const index_info &shared) {
    return shared.max_total_file_size != 0 ? shared.max_total_file_size : computed_limit(root);
}

} // namespace

int cmd_stat(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--json", false}}, {}, 0);
    if (rc >= 0) return rc;

    std::u16string root;
    rc = select_root(name, args, true, &root);
    if (rc >= 0) return rc;

    Index_Snapshot snap;
    index_info shared;
    uint32_t writing = 0;
    uint64_t counts[4] = {0, 0, 0, 0};
    {
        Shared_View view;
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &snap);
        shared = view.shared_info();
        writing = view.writing_now();
        (void)view.counters(counts);
    }
    if (snap.read_errno != 0) {
        complain(name, "cannot read " + utf8(index_file_path(root)) + ": " + wq_strerror(snap.read_errno));
        return exit_problem;
    }
    uint64_t bytes = 0;
    for (const index_record &r : snap.records) bytes += r.compress_data_size;
    const uint64_t limit = eviction_limit(root, shared);
    const bool format_ok = !snap.present || snap.version_ok();
    std::string format = !snap.present ? "none yet"
                         : !snap.header_whole
                             ? "cut (shorter than its header)"
                             : std::to_string(snap.main_version) + "." + std::to_string(snap.minor_version);

    if (args.has("--json")) {
        printf("{\"root\": %s, \"objects\": %zu, \"bytes\": %llu, \"limit\": %llu, \"generation\": %u, "
               "\"index_size\": %llu, \"index_format\": %s, \"writing\": %u, \"hits\": %llu, \"misses\": %llu, "
               "\"writes\": %llu, \"evictions\": %llu}\n",
               json_string(utf8(root)).c_str(), snap.records.size(), (unsigned long long)bytes,
               (unsigned long long)limit, (unsigned)snap.generation, (unsigned long long)snap.file_size,
               json_string(format).c_str(), (unsigned)writing, (unsigned long long)counts[0],
               (unsigned long long)counts[1], (unsigned long long)counts[2], (unsigned long long)counts[3]);
    } else {
        printf("root:              %s\n", utf8(root).c_str());
        printf("objects:           %zu\n", snap.records.size());
        printf("bytes:             %llu (%s)\n", (unsigned long long)bytes, human_size(bytes).c_str());
        printf("limit:             %llu (%s)\n", (unsigned long long)limit, human_size(limit).c_str());
        printf("generation:        %u\n", (unsigned)snap.generation);
        printf("index size:        %llu bytes\n", (unsigned long long)snap.file_size);
        printf("index format:      %s\n", format.c_str());
        printf("being written now: %u\n", (unsigned)writing);
        printf("hits:              %llu\n", (unsigned long long)counts[0]);
        printf("misses:            %llu\n", (unsigned long long)counts[1]);
        printf("writes:            %llu\n", (unsigned long long)counts[2]);
        printf("evictions:         %llu\n", (unsigned long long)counts[3]);
    }
    if (!format_ok) {
        complain(name, "the index file is not of format 1.2; 'wqcache verify' tells more");
        return exit_problem;
    }
    return exit_done;
}

} // namespace wqtool
