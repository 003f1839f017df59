// wqcache ls: one line per record of the index file.
#include <stdio.h>

#include <algorithm>
#include <string.h>

#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

// Prints the records of the index file as text lines or a JSON array, narrowed to the given keys
// and sorted on request. It reads the index file itself into a snapshot under the index mutex and
// does not open a cache session. Filtering, sorting and printing then work on that snapshot with
// the mutex released, so a slow output does not hold up other processes. Wanted keys without a row
// are reported last, after the list.
const char *const ls_help =
    "Usage: wqcache ls [--root DIR] [--sort access|size|id] [--json] [--id] [KEY...]\n"
    "\n"
    "Lists the records of the index file, one line per record (only those of the\n"
    "KEYs when some are given):\n"
    "  id (64 digits)  size in bytes  flag  opened  last access (local time, ISO 8601)\n"
    "A header line is shown only on a terminal.\n"
    "\n"
    "Options:\n"
    "  --root DIR                 the cache root, in place of WQCACHE_DIR\n"
    "  --sort access|size|id      access: oldest first (the order of eviction);\n"
    "                             size: largest first; id: by id. Default: the\n"
    "                             order of the index file.\n"
    "  --json                     a JSON array, one object per record\n"
    "  --id                       the KEYs are 64-digit ids\n"
    "  -q                         no informational messages\n"
    "  --help                     this text\n"
    "\n"
    "Exit codes: 0 listed (also when empty); 1 no cache at DIR, a KEY not cached,\n"
    "or an index file that cannot be read; 2 bad usage or failure.\n";

namespace {

// Points into the snapshot's records, so the snapshot must outlive the rows and its records must
// not be changed meanwhile. The position is kept because sorting loses the record's place in the
// file.
struct Row {
    const index_record *r;
    uint64_t position;
};

} // namespace

int cmd_ls(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--sort", true}, {"--json", false}, {"--id", false}},
                           {"KEY"}, 0, true);
    if (rc >= 0) return rc;
    const std::string sort = args.value("--sort");
    if (args.has("--sort") && sort != "access" && sort != "size" && sort != "id")
        return usage_error(name, "--sort takes access, size or id, not '" + sort + "'");
    std::vector<Wanted_Object> wanted;
    // Done before a root is chosen, so that a malformed id or key ends the command before the
    // index is looked at.
    rc = wanted_objects(name, args, &wanted);
    if (rc >= 0) return rc;

    std::u16string root;
    rc = select_root(name, args, true, &root);
    look_only();
    if (rc >= 0) return rc;

    // Declared outside the locked block because the rows refer to it until the end. In the block,
    // the lock is let go before the view, as locals are destroyed in reverse order.
    Index_Snapshot snap;
    {
        // Attached as a look does (the lock meets the state it binds).
        Shared_View view;
        WQ_Mutex_Hold lock(index_mutex());
        if (!lock.held()) return refuse_without_mutex(name);
        read_index_snapshot(root, &snap);
    }
    if (snap.read_errno != 0) {
        complain(name, "cannot read " + utf8(index_file_path(root)) + ": " + wq_strerror(snap.read_errno));
        return exit_problem;
    }
    // A missing index file is no error here: it passes with no records and gives an empty list.
    // The version numbers are printed only when the header was read whole.
    if (snap.present && !snap.version_ok()) {
        complain(name, snap.header_whole ? "the index file has format version " + std::to_string(snap.main_version) +
                                               "." + std::to_string(snap.minor_version) +
                                               ", not 1.2; 'wqcache verify' tells more"
                                         : std::string("the index file is shorter than its header; "
                                                       "'wqcache verify' tells more"));
        return exit_problem;
    }

    std::vector<Row> rows;
    rows.reserve(snap.records.size());
    for (size_t i = 0; i < snap.records.size(); ++i) {
        // find_wanted answers wanted.size() for an id that was not asked for. Without any KEY the
        // test is skipped and every record gets a row.
        if (!wanted.empty() && find_wanted(wanted, snap.records[i].file_id) == wanted.size()) continue;
        rows.push_back(Row{&snap.records[i], record_position(i)});
    }
    // All three sorts are stable, so equal records stay in index file order: sizes 10, 30, 30 come
    // out as the second, the third, then the first record. Without --sort the rows stay as read.
    if (sort == "access") {
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row &a, const Row &b) { return a.r->access_time < b.r->access_time; });
    } else if (sort == "size") {
        std::stable_sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
            return a.r->compress_data_size > b.r->compress_data_size;
        });
    } else if (sort == "id") {
        // Compares the 32 raw bytes of the id as unsigned values.
        std::stable_sort(rows.begin(), rows.end(),
                         [](const Row &a, const Row &b) { return memcmp(a.r->file_id, b.r->file_id, 32) < 0; });
    }

    if (args.has("--json")) {
        printf("[");
        for (size_t i = 0; i < rows.size(); ++i) {
            const index_record &r = *rows[i].r;
            // The comma goes before each entry except the first, so none trails after the last. No
            // rows at all give "[]" on one line.
            printf("%s\n  {\"id\": \"%s\", \"size\": %u, \"flag\": %u, \"opened\": %u, \"access_time\": %lld, "
                   "\"last_access\": %s, \"position\": %llu}",
                   i ? "," : "", hex_id(r.file_id).c_str(), (unsigned)r.compress_data_size,
                   (unsigned)r.compress_flag, (unsigned)r.opened, (long long)r.access_time,
                   json_string(wq_local_time_iso8601(r.access_time)).c_str(),
                   (unsigned long long)rows[i].position);
        }
        printf("%s]\n", rows.empty() ? "" : "\n");
    } else {
        // Tests standard output, so a pipe or file receives records only and a script need not
        // skip a heading.
        if (wq_is_terminal(1) && !rows.empty())
            printf("%-64s %10s %4s %6s  %s\n", "ID", "SIZE", "FLAG", "OPENED", "LAST ACCESS");
        for (const Row &row : rows) {
            const index_record &r = *row.r;
            printf("%s %10u %4u %6u  %s\n", hex_id(r.file_id).c_str(), (unsigned)r.compress_data_size,
                   (unsigned)r.compress_flag, (unsigned)r.opened, wq_local_time_iso8601(r.access_time).c_str());
        }
    }
    int result = exit_done;
    // One missing KEY does not stop the listing of the others: each is named on its own, and the
    // exit code becomes exit_problem once any is missing.
    for (const Wanted_Object &w : wanted) {
        bool found = false;
        for (const Row &row : rows) found = found || memcmp(row.r->file_id, w.file_id, 32) == 0;
        if (found) continue;
        complain(name, "not cached: " + w.shown);
        result = exit_problem;
    }
    return result;
}

} // namespace wqtool
