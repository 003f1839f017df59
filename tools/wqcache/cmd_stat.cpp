// wqcache stat: the cache as a whole.
#include <stdio.h>
#include <string.h>

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

// Reports on a cache root as totals or, when KEYs are given, object by object. cmd_stat copies
// what it needs from the index file and the shared state during one hold of the index mutex, then
// lets go and prints from the copies, so slow output does not hold up other processes. A reset
// ends inside that hold and prints no totals. An index of another format stops the KEY form before
// it shows anything, but the totals are still printed before the complaint.
const char *const stat_help =
    "Usage: wqcache stat [--root DIR] [--json] [-v] [--id] [KEY...]\n"
    "       wqcache stat [--root DIR] --reset\n"
    "\n"
    "Shows the cache root, the number of objects and their bytes, the size above\n"
    "which the oldest third is evicted (half the volume's free space, at most\n"
    "1 GiB, or WQCACHE_MAX_BYTES when lower), the index file's generation and\n"
    "size, how many objects other processes are writing now, and the opens that\n"
    "found their object (hits), the opens that made their caller its writer\n"
    "(misses: also the reads that found nothing), the objects written and the\n"
    "records evicted by all processes of the root, also those that ended, since\n"
    "the counts were made or set to zero. With -v, also why opens of objects a\n"
    "process knew took the index's lock instead of being hits.\n"
    "\n"
    "With KEYs, shows each of those objects instead: its id, whether it is cached\n"
    "or being written now, its size, flag, opened flag, last access and data file.\n"
    "\n"
    "Options:\n"
    "  --root DIR   the cache root, in place of WQCACHE_DIR\n"
    "  --json       one JSON object (with KEYs, an array of them)\n"
    "  --id         the KEYs are 64-digit ids\n"
    "  -z, --reset  sets the counts to zero\n"
    "  -v           the reasons opens of known objects were no hits\n"
    "  -q           no informational messages\n"
    "  --help       this text\n"
    "\n"
    "Exit codes: 0 shown; 1 no cache at DIR, a KEY not cached, or an index file\n"
    "that cannot be read or has another format; 2 bad usage or failure.\n";

namespace {

// The eviction limit of the shared state, else as the library computes it when
// it loads the index.
uint64_t eviction_limit(const std::u16string &root, const index_info &shared) {
    // Zero means the shared state holds no limit, not a limit of 0 bytes, so the value is then
    // worked out from the root.
    return shared.max_total_file_size != 0 ? shared.max_total_file_size : computed_limit(root);
}

// stat KEY...: the objects' records, or that they are being written or not cached.
int show_objects(const char *name, const std::u16string &root, const std::vector<Wanted_Object> &wanted,
                 const Index_Snapshot &snap, const std::vector<bool> &pending, bool json) {
    // One KEY without a record is enough for exit_problem; later ones that are found do not set it
    // back.
    int result = exit_done;
    if (json) printf("[");
    for (size_t w = 0; w < wanted.size(); ++w) {
        const index_record *r = nullptr;
        // The loop has no break, so a later record with the same id replaces an earlier match.
        // Every KEY walks all the records: 3 KEYs against 10000 records make 30000 comparisons.
        for (const index_record &rec : snap.records)
            if (memcmp(rec.file_id, wanted[w].file_id, 32) == 0) r = &rec;  // the last record counts
        // A record outranks a pending write: pending is looked at only when no record was found.
        // The message is informational, so under -q only the state and the exit code tell of it.
        if (!r) {
            inform(name, (pending[w] ? "being written now: " : "not cached: ") + wanted[w].shown);
            result = exit_problem;
        }
        const std::string id = hex_id(wanted[w].file_id);
        const std::string path = utf8(data_file_path(root, wanted[w].file_id));
        if (json) {
            // The entry stays open here, because the fields of the record follow only when there
            // is one. Readers of the JSON must look at state before they expect size or data_file.
            printf("%s\n  {\"key\": %s, \"id\": \"%s\", \"state\": \"%s\"", w ? "," : "",
                   json_string(wanted[w].shown).c_str(), id.c_str(),
                   r ? "cached" : pending[w] ? "being_written" : "not_cached");
            if (r)
                printf(", \"size\": %u, \"flag\": %u, \"opened\": %u, \"access_time\": %lld, \"last_access\": %s, "
                       "\"data_file\": %s",
                       (unsigned)r->compress_data_size, (unsigned)r->compress_flag, (unsigned)r->opened,
                       (long long)r->access_time, json_string(wq_local_time_iso8601(r->access_time)).c_str(),
                       json_string(path).c_str());
            printf("}");
            continue;
        }
        if (w) printf("\n");
        printf("key:          %s\n", wanted[w].shown.c_str());
        printf("id:           %s\n", id.c_str());
        printf("state:        %s\n", r ? "cached" : pending[w] ? "being written" : "not cached");
        // Everything below reads through r, which is null for an object without a record.
        if (!r) continue;
        printf("size:         %s (%s)\n", counted(r->compress_data_size, "byte", "bytes").c_str(),
               human_size(r->compress_data_size).c_str());
        printf("flag:         %u\n", (unsigned)r->compress_flag);
        printf("opened:       %u\n", (unsigned)r->opened);
        printf("last access:  %s\n", wq_local_time_iso8601(r->access_time).c_str());
        printf("data file:    %s\n", path.c_str());
    }
    if (json) printf("%s]\n", wanted.empty() ? "" : "\n");
    return result;
}

} // namespace

int cmd_stat(const char *name, int argc, char **argv, int first) {
    Args args;
    // The minimum of 0 KEYs is what makes the totals possible: an empty wanted list selects them
    // further down.
    int rc = parse_or_exit(name, args, argc, argv, first,
                           {{"--json", false}, {"--id", false}, {"--reset", false}, {"-z", false}}, {"KEY"}, 0, true);
    if (rc >= 0) return rc;
    std::vector<Wanted_Object> wanted;
    rc = wanted_objects(name, args, &wanted);
    if (rc >= 0) return rc;

    std::u16string root;
    rc = select_root(name, args, true, &root);
    // Left out for a reset, the one form that has to change the shared counts.
    if (!(args.has("--reset") || args.has("-z"))) look_only();
    if (rc >= 0) return rc;

    Index_Snapshot snap;
    index_info shared;
    uint32_t writing = 0;
    // In order: hits, misses, writes, evictions. The printing below relies on these positions, and
    // the zeros are shown if the counters call fills in nothing.
    uint64_t counts[4] = {0, 0, 0, 0};
    std::vector<std::pair<std::string, uint64_t>> missed;
    // Runs parallel to wanted: pending[i] belongs to wanted[i].
    std::vector<bool> pending;
    {
        // Declared before the lock, so it is destroyed after it: the mutex is let go while the
        // view still exists.
        Shared_View view;
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        // Comes before any reading, so a reset works whatever state the index file is in. KEYs
        // given along with it are not shown.
        if (args.has("--reset") || args.has("-z")) {
            view.reset_counters();
            inform(name, "the counts of " + utf8(root) + " are zero now");
            return exit_done;
        }
        (void)view.hit_misses(&missed);
        read_index_snapshot(root, &snap);
        shared = view.shared_info();
        writing = view.writing_now();
        (void)view.counters(counts);
        // Asked here because the view ends with this block, and in the same hold as the snapshot,
        // so that show_objects can set the two side by side.
        for (const Wanted_Object &w : wanted) pending.push_back(view.is_pending(w.file_id));
    }
    // Only a failed read ends here. An index file that does not exist leaves present false and
    // goes on as an empty cache.
    if (snap.read_errno != 0) {
        complain(name, "cannot read " + utf8(index_file_path(root)) + ": " + wq_strerror(snap.read_errno));
        return exit_problem;
    }
    if (!wanted.empty()) {
        // Without an index file the KEYs are still shown, each as being written or not cached.
        if (snap.present && !snap.version_ok()) {
            complain(name, "the index file is not of format 1.2; 'wqcache verify' tells more");
            return exit_problem;
        }
        return show_objects(name, root, wanted, snap, pending, args.has("--json"));
    }
    // Summed in 64 bits: five records of 1 GiB make 5368709120, more than 32 bits can hold.
    // Records that share an id are each counted, here and in the number of objects.
    uint64_t bytes = 0;
    for (const index_record &r : snap.records) bytes += r.compress_data_size;
    const uint64_t limit = eviction_limit(root, shared);
    // A cache without an index file yet is no format problem and ends with exit_done.
    const bool format_ok = !snap.present || snap.version_ok();
    // The order of the tests matters: the version numbers are used only once the file is known to
    // exist and to have a whole header. Versions 1 and 2 then give "1.2".
    std::string format = !snap.present ? "none yet"
                         : !snap.header_whole
                             ? "cut (shorter than its header)"
                             : std::to_string(snap.main_version) + "." + std::to_string(snap.minor_version);

    if (args.has("--json")) {
        printf("{\"root\": %s, \"objects\": %zu, \"bytes\": %llu, \"limit\": %llu, \"generation\": %u, "
               "\"index_size\": %llu, \"index_format\": %s, \"writing\": %u, \"hits\": %llu, \"misses\": %llu, "
               "\"writes\": %llu, \"evictions\": %llu",
               json_string(utf8(root)).c_str(), snap.records.size(), (unsigned long long)bytes,
               (unsigned long long)limit, (unsigned)snap.generation, (unsigned long long)snap.file_size,
               json_string(format).c_str(), (unsigned)writing, (unsigned long long)counts[0],
               (unsigned long long)counts[1], (unsigned long long)counts[2], (unsigned long long)counts[3]);
        // The reasons are part of the JSON at any verbosity; only the text form asks for -v.
        printf(", \"missed_hits\": {");
        for (size_t i = 0; i < missed.size(); ++i)
            printf("%s%s: %llu", i ? ", " : "", json_string(missed[i].first).c_str(),
                   (unsigned long long)missed[i].second);
        printf("}}\n");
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
        if (args.verbose > 0) {
            printf("opens of known objects that were no hits, by reason:\n");
            // The colon counts towards the 22 columns, so the numbers line up for reasons of up to
            // 21 characters.
            for (const auto &m : missed) printf("  %-22s %llu\n", (m.first + ":").c_str(), (unsigned long long)m.second);
        }
    }
    // Checked after the output, so the totals reach standard output even when the exit code is 1.
    if (!format_ok) {
        complain(name, "the index file is not of format 1.2; 'wqcache verify' tells more");
        return exit_problem;
    }
    return exit_done;
}

} // namespace wqtool
