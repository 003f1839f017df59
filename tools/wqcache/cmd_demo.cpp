// wqcache demo: several processes store and read the same objects at once,
// and a table shows what each of them did.
#include <stdio.h>
#include <string.h>

#include "demo_footprint.h"
#include "demo_objects.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "tool_remove.h"
#include "wqcache_tool.h"

namespace wqtool {

// Starts several copies of this program on one cache root, lets them store and read the same
// objects at once, and prints what each did. A run id ties the steps together: parent and children
// derive the object keys from it, the children store their tallies as report objects, and the
// parent reads those once the children have ended. The parent then rebuilds the expected bytes of
// the shared objects and compares them. Unless --keep is given, the objects are removed while the
// session is still open, and the footprint is tidied after it is closed.
const char *const demo_help =
    "Usage: wqcache demo [--root DIR] [--workers N] [--objects K] [--keep]\n"
    "\n"
    "Starts N processes (default 4) that share the cache at the same time. Each\n"
    "opens the same K objects (default 12) for writing: the first to come writes\n"
    "an object, the others read it back and compare its bytes, or wait for its\n"
    "writer when it is still at work. The first process also keeps one object\n"
    "open for a while before writing it, so that the others have to wait for it.\n"
    "A table then shows what each process did. At the end the demo removes the\n"
    "objects it stored and the directories and files it made (the root too, when\n"
    "it made it), so the cache is as it was before.\n"
    "\n"
    "Options:\n"
    "  --root DIR      the cache root, in place of WQCACHE_DIR\n"
    "  --workers N     processes, 2 to 16\n"
    "  --objects K     shared objects, 1 to 64\n"
    "  --keep          leave the demo's objects in the cache\n"
    "  -q, -v          passed on to the demo's processes\n"
    "  --help          this text\n"
    "\n"
    "Exit codes: 0 every process did its part without error; 1 something went\n"
    "wrong (the table and the lines above it tell what); 2 bad usage or failure.\n";

namespace {

// What the parent knows of one child. The defaults describe a child that never started: pid 0,
// exit code -1 and no report, which the checks in cmd_demo count as a problem without a special
// case.
struct Worker_Run {
    // Held from wq_spawn until the wait loop frees it and sets it back to null; null before that
    // loop means the process could not be started.
    WQ_Process *process = nullptr;
    uint32_t pid = 0;
    int exit_code = -1;
    bool reported = false;
    Demo_Tally tally;
};

// Derives the id from the process id and the time, and keeps the first 12 hex digits of the
// resulting file id. Without a descriptor it falls back to the bare process id. The children get
// the id through --run, so their keys match the parent's.
std::string run_id() {
    std::string seed = "wqcache-demo " + std::to_string(wq_current_pid()) + " " + std::to_string(wq_time_now());
    WQCacheDesc d;
    if (!desc_of_key(seed, &d)) return std::to_string(wq_current_pid());
    return hex_id(d.file_id).substr(0, 12);
}

// Reads one report, or one demo object to check it, through the exports.
bool read_object(const std::string &key, std::vector<unsigned char> *bytes) {
    // Opens with 0, not the 1 the workers use for writing, so a missing object is not claimed for
    // writing. The bytes are copied out before the handle is released, and a handle from an open
    // that was not ready is released too.
    WQCacheDesc desc;
    if (!desc_of_key(key, &desc)) return false;
    void *h = nullptr;
    int st = wqcache_open(&desc, 0, &h);
    bool ok = false;
    if (st == Cache_R_Ready) {
        cache_head head = {};
        unsigned char *data = nullptr;
        if (wqcache_read(h, &head, &data) == 0 && data) {
            bytes->assign(data, data + head.compress_data_size);
            ok = true;
        }
    }
    if (h) wqcache_release(h, 0);
    return ok;
}

// Needs no stored copy to compare with: demo_bytes rebuilds the contents from the descriptor and
// the size range. The range must therefore be the one the worker passed to use() for the same
// object, or a good object would count as bad.
bool object_reads_back(const std::string &key, uint32_t min_size, uint32_t max_size) {
    WQCacheDesc desc;
    std::vector<unsigned char> got;
    if (!desc_of_key(key, &desc) || !read_object(key, &got)) return false;
    return got == demo_bytes(desc, min_size, max_size);
}

// Every key the demo's processes store under. Its run id is new, so none of
// them named an object before the demo.
std::vector<std::string> demo_keys(const std::string &run, unsigned workers, unsigned objects) {
    // The order matters: shared objects first, then the two slow ones, then the reports.
    // remove_demo_objects tells reports from objects by their place in this list, so a new kind of
    // object belongs before the reports.
    std::vector<std::string> keys;
    for (unsigned j = 0; j < objects; ++j) keys.push_back(demo_key(run, "object/" + std::to_string(j)));
    keys.push_back(demo_key(run, "slow"));
    keys.push_back(demo_key(run, "slow-open"));
    for (unsigned i = 0; i < workers; ++i) keys.push_back(demo_key(run, "report/" + std::to_string(i)));
    return keys;
}

// Removes what the demo stored, leaving the cache as it was; false after a message.
// `expected` objects besides the reports were stored; what was removed is counted
// apart for those and for the reports, so the line matches the one on the writes.
// REQUIRES: an initialised module.
bool remove_demo_objects(const char *name, const std::string &run, unsigned workers, unsigned objects,
                         unsigned expected) {
    // The two vectors run in parallel. A key without a descriptor is skipped in both, so an index
    // into items is not always an index into keys, and the report flag has to be stored at this
    // point.
    std::vector<Removal> items;
    std::vector<bool> is_report;
    const std::vector<std::string> keys = demo_keys(run, workers, objects);
    for (size_t k = 0; k < keys.size(); ++k) {
        WQCacheDesc desc;
        if (!desc_of_key(keys[k], &desc)) continue;
        Removal r;
        memcpy(r.file_id, desc.file_id, sizeof(r.file_id));
        items.push_back(r);
        // With 12 objects and 4 workers, expected is 14: places 0 to 13 are the shared objects,
        // "slow" and "slow-open", and 14 to 17 are the reports.
        is_report.push_back(k >= expected);
    }
    std::string why;
    if (!remove_objects(&items, &why)) {
        complain(name, with_hint("cannot remove the demo's objects: " + why + "; " + removal_leftovers(items)));
        return false;
    }
    // A removal that succeeded as a whole can still have left single items behind, so the items
    // are asked again before anything is reported as removed.
    const std::string left = removal_leftovers(items);
    if (!left.empty()) {
        complain(name, with_hint("not all of the demo's objects could be removed: " + left));
        return false;
    }
    unsigned removed = 0, reports = 0;
    uint64_t bytes = 0;
    for (size_t k = 0; k < items.size(); ++k) {
        const Removal &r = items[k];
        // Items with another result are left out of both counts and of the byte total, so the line
        // printed below tells what was really taken away.
        if (r.result != Removal::removed) continue;
        if (is_report[k])
            reports += 1;
        else
            removed += 1;
        bytes += r.size;
    }
    printf("The demo's %u objects and the %u reports of its processes (%s) were removed again; --keep keeps "
           "them.\n",
           removed, reports, human_size(bytes).c_str());
    return true;
}

} // namespace

int cmd_demo(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first, {{"--workers", true}, {"--objects", true}, {"--keep", false}},
                           {}, 0);
    // A result of 0 or more is an exit code that is already decided; a negative one means go on.
    // select_root below follows the same rule.
    if (rc >= 0) return rc;
    const bool keep = args.has("--keep");
    unsigned workers = 4, objects = 12;
    if (args.has("--workers") && !parse_count(args.value("--workers"), 2, 16, &workers))
        return usage_error(name, "--workers takes a number from 2 to 16, not '" + args.value("--workers") + "'");
    if (args.has("--objects") && !parse_count(args.value("--objects"), 1, 64, &objects))
        return usage_error(name, "--objects takes a number from 1 to 64, not '" + args.value("--objects") + "'");

    // What is there before the root is named (naming it makes it).
    if (args.has("--root")) wqcfg_set_cache_dir(args.value("--root").c_str());
    Demo_Footprint footprint;
    footprint.note_before(wqcfg_configured_cache_dir());
    std::u16string root;
    rc = select_root(name, args, false, &root);
    if (rc >= 0) return rc;
    const std::string root8 = utf8(root);
    const std::string exe = wq_self_exe_path();
    if (exe.empty()) {
        complain(name, "cannot name this program to start its processes");
        return exit_failure;
    }
    const std::string run = run_id();

    printf("wqcache demo: %u processes share the cache at %s\n", workers, root8.c_str());
    printf("Process 1 holds the object \"slow\" open for %.1f s before writing it; the others wait for it.\n\n",
           demo_slow_write_ms / 1000.0);
    // Pushes the heading out before any child starts, so that it does not sit in the buffer while
    // the children already print their errors.
    fflush(stdout);

    const std::vector<std::string> choices = output_choice_args();
    // All processes first, so that they meet in the cache at the same time.
    std::vector<Worker_Run> runs(workers);
    const std::string workers_s = std::to_string(workers), objects_s = std::to_string(objects);
    for (unsigned i = 0; i < workers; ++i) {
        const std::string index_s = std::to_string(i);
        std::vector<std::string> words = {exe, "__demo-worker", "--root", root8, "--run", run,
                                          "--index", index_s, "--workers", workers_s, "--objects", objects_s};
        for (const std::string &c : choices) words.push_back(c);
        std::vector<const char *> argv_w;
        // These pointers borrow from the strings in words, so they are taken only after the last
        // word was added; a later push_back could move the strings. The null entry ends the list.
        for (const std::string &w : words) argv_w.push_back(w.c_str());
        argv_w.push_back(nullptr);
        runs[i].process = wq_spawn(exe.c_str(), argv_w.data(), nullptr);
        if (!runs[i].process) {
            complain(name, "cannot start process " + std::to_string(i + 1));
            // The other processes still run. This one keeps its exit code of -1 and has no report,
            // so the demo ends with a problem.
            continue;
        }
        runs[i].pid = wq_process_id(runs[i].process);
    }
    // The children run side by side but are waited for in turn, each with 60 s counted from the
    // start of its own wait. One that runs over is killed, so the checks below do not start while
    // it is still writing.
    for (unsigned i = 0; i < workers; ++i) {
        if (!runs[i].process) continue;
        if (wq_process_wait(runs[i].process, 60000, &runs[i].exit_code) != 0) {
            complain(name, "process " + std::to_string(i + 1) + " did not finish within 60 s; stopped");
            wq_process_kill(runs[i].process);
            runs[i].exit_code = -1;
        }
        wq_process_free(runs[i].process);
        runs[i].process = nullptr;
    }

    // The exports used below need an open session. It is opened only now, after the children have
    // ended, and stays open through the checks and the removal.
    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;
    bool ok = true;
    // A child passes only with a readable report, exit code 0 and no errors in its tally; failing
    // one of these makes the whole demo a problem, though the table is still printed.
    for (unsigned i = 0; i < workers; ++i) {
        std::vector<unsigned char> text;
        if (read_object(demo_key(run, "report/" + std::to_string(i)), &text) &&
            parse_tally(std::string(text.begin(), text.end()), &runs[i].tally)) {
            runs[i].reported = true;
        } else {
            ok = false;
        }
        if (runs[i].exit_code != 0 || runs[i].tally.errors != 0) ok = false;
    }

    // This process checks every object once more, after all writers are gone.
    unsigned bad = 0;
    // The ranges here and in the next two lines repeat those in the worker: 1024 to 64 * 1024 for
    // shared objects, 96 * 1024 to 128 * 1024 for "slow", 16 to 64 for "slow-open". Change both
    // sides together.
    for (unsigned j = 0; j < objects; ++j)
        if (!object_reads_back(demo_key(run, "object/" + std::to_string(j)), 1024, 64 * 1024)) ++bad;
    if (!object_reads_back(demo_key(run, "slow"), 96 * 1024, 128 * 1024)) ++bad;
    if (!object_reads_back(demo_key(run, "slow-open"), 16, 64)) ++bad;

    printf("%-8s %8s %7s %6s %7s %14s %7s %5s\n", "process", "pid", "stored", "read", "waited", "bytes checked",
           "errors", "exit");
    Demo_Tally all;
    for (unsigned i = 0; i < workers; ++i) {
        const Worker_Run &r = runs[i];
        const Demo_Tally &t = r.tally;
        if (r.reported) {
            printf("%-8u %8u %7u %6u %7u %14s %7u %5d\n", i + 1, (unsigned)r.pid, t.stored, t.read, t.waited,
                   human_size(t.bytes).c_str(), t.errors, r.exit_code);
        } else {
            printf("%-8u %8u %7s %6s %7s %14s %7s %5d\n", i + 1, (unsigned)r.pid, "-", "-", "-", "no report", "-",
                   r.exit_code);
        }
        all.stored += t.stored;
        all.read += t.read;
        all.waited += t.waited;
        all.bytes += t.bytes;
        all.errors += t.errors;
    }
    printf("%-8s %8s %7u %6u %7u %14s %7u\n\n", "all", "", all.stored, all.read, all.waited,
           human_size(all.bytes).c_str(), all.errors);

    // Each object has exactly one writer: the shared ones, "slow" and "slow-open".
    // The reports are not in the table: each process writes its own after it.
    const unsigned expected_stored = objects + 2;
    const std::string which = "the " + (objects == 1 ? std::string("shared one") : std::to_string(objects) + " shared ones") +
                              ", \"slow\" and \"slow-open\"";
    if (all.stored != expected_stored) {
        ok = false;
        printf("Problem: %s for %u objects (%s); each object should have been written once.\n",
               counted(all.stored, "write", "writes").c_str(), expected_stored, which.c_str());
    } else {
        printf("Each of the %u objects (%s) was written by exactly one process; the others read it back.\n",
               expected_stored, which.c_str());
    }
    // Waiting depends on timing, so neither outcome touches ok.
    if (all.waited > 0)
        printf("%s an object still being written and waited until it was ready.\n",
               all.waited == 1 ? "1 open found" : (std::to_string(all.waited) + " opens found").c_str());
    else
        printf("No open had to wait this time: every writer was done before the others came.\n");
    if (bad > 0) {
        ok = false;
        // The temporary string made for the plural lives until the printf call ends, so its
        // c_str() stays valid for the call.
        printf("Problem: %s not read back as written.\n", bad == 1 ? "1 object does" : (std::to_string(bad) + " objects do").c_str());
    } else {
        printf("Read again by this process after the others ended, every object has its bytes.\n");
    }
    if (!ok) printf("Problems were found: the lines above tell which process saw what.\n");
    if (keep) {
        printf("The demo's objects stay in the cache ('wqcache rm' or 'wqcache clear' removes them).\n");
    } else if (!remove_demo_objects(name, run, workers, objects, expected_stored)) {
        ok = false;
    } else {
        // Closed before tidying, so that this process no longer has the cache open when the files
        // and directories the demo made are taken away. What tidy leaves is reported but does not
        // change the exit code.
        session.close();
        const std::string left = footprint.tidy(root);
        if (left.empty()) {
            printf("The cache at %s is as the demo found it.\n", root8.c_str());
        } else {
            complain(name, left);
        }
    }
    fflush(stdout);
    return ok ? exit_done : exit_problem;
}

} // namespace wqtool
