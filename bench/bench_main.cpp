// wqcache-bench: the cache side by side with raw files (the floor), SQLite and LMDB,
// on the same objects, in one and in several processes. The driver measures
// nothing itself: every figure comes from copies of this program that it starts.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <sstream>

#include "bench_index_builder.h"
#include "bench_latency_histogram.h"
#include "bench_mutex.h"
#include "bench_os.h"
#include "bench_report.h"
#include "bench_store.h"
#include "bench_worker.h"

namespace wqbench {

namespace {

// Far above what a run stores: the cache's limit stays at its 1 GiB ceiling and
// no put workload starts an eviction.
const char free_bytes_setting[] = "WQCACHE_TEST_FREE_BYTES=1099511627776";
// Passed to wait_all once the workers have been let go. Slow preparation before that falls under
// ready_timeout_ms instead, so it does not use up the time of the measurement. The single init
// children of workloads 3 and 5 have no ready step and get this limit for their whole life.
const int child_timeout_ms = 15 * 60 * 1000;
const int ready_timeout_ms = 5 * 60 * 1000;

// Where worker `slice` of a run in step through `sync` leaves its result.
std::string slice_result(const std::string &sync, unsigned slice) {
    return sync + "/result." + std::to_string(slice);
}

// Runs `procs` workers of `base` at once, worker p doing slice p of `procs` and
// all starting together through `sync`; true when each started, came ready and
// ended well in time. Each one's result lies at slice_result(sync, p).
bool run_slices(const WorkerArgs &base, unsigned procs, const std::string &sync,
                const std::vector<std::string> &env) {
    // The loop stops at the first worker that does not start. The ready wait is then skipped,
    // since it expects procs workers and fewer are running.
    ChildSet children;
    bool ok = true;
    for (unsigned p = 0; p < procs && ok; ++p) {
        WorkerArgs a = base;
        a.slice = p;
        a.slices = procs;
        a.sync = sync;
        a.out = slice_result(sync, p);
        ok = children.start(worker_command(a), env);
    }
    ok = ok && wait_ready_and_start(sync, procs, children, ready_timeout_ms);
    // wait_all stands to the left of && so that it also runs when a start or the ready wait
    // failed, then with a timeout of 0. With the operands swapped, a failed run would return
    // without waiting for the children already started, while its callers go on to remove the
    // directories those children use.
    return children.wait_all(ok ? child_timeout_ms : 0) && ok;
}

// The values here hold when an option is not given. tmp_dir stays empty until the end of
// parse_options, which then picks $TMPDIR or /tmp. The workloads are a set, so repeats in the list
// collapse, and Driver::run looks only for 1 to 5, so other numbers have no effect.
struct Options {
    bool long_run = false;
    bool quick = false;
    bool keep = false;
    std::string out_dir = "wqcache-bench-results";
    std::string tmp_dir;
    std::set<int> workloads{1, 2, 3, 4, 5};
    std::vector<std::string> stores = store_names();
};

// How much each workload does; the long run does more of everything.
struct Scale {
    // make_scale fills this by position, as in {1024, 20000, 400000}, so a change in the order of
    // the fields has to be made in its lists too.
    struct Size {
        uint64_t bytes;
        uint64_t get_objects;   // the objects that the gets read, put in one process first
        uint64_t put_objects;   // the most that one put case in several processes stores
    };
    std::vector<Size> w1_sizes;
    // In milliseconds. The put in one process may run longer, because workload1 also gives it a
    // least number of operations.
    uint64_t w1_case_ms;                                  // each case of workload 1 runs this long
    std::vector<unsigned> w1_get_procs;
    std::vector<unsigned> w1_put_procs;
    // Each count must be at least 1: workload2 divides by the sample, which is the smaller of
    // w2_sample and the count.
    std::vector<uint64_t> w2_counts;
    uint64_t w2_sample;                                   // objects opened at each N
    // Total gets of one run, which workload2 turns into rounds over the sample: 10000 gets over
    // 100 objects make 100 rounds. The result is never less than one round.
    uint64_t w2_get_ops;
    uint64_t w2_ref_ops;
    // 0 is allowed here, unlike in w2_counts: it gives the time of wqcache_init on an index
    // without records.
    std::vector<uint64_t> w3_counts;
    unsigned w3_runs;
    unsigned reps;                                        // repetitions of each case, median kept
    uint64_t w4_ms;                                       // length of one lock run
    // In nanoseconds. workload4 uses the same figure as the gap outside the lock in its second
    // shape for several processes.
    uint64_t w4_hold_ns;                                  // hold per round with several processes
    std::vector<unsigned> w4_procs;
    unsigned w4_reps;
    std::vector<uint64_t> w5_counts;                      // objects in the store before the eviction
};

// Sets the normal or long values first and lets quick overwrite some of them. Fields that the
// quick block does not name, such as w2_sample, w4_hold_ns and w4_procs, keep what was set before.
// driver_main refuses both flags together, so the long values are never mixed with the quick ones.
Scale make_scale(bool long_run, bool quick) {
    Scale s;
    // Applies to the operation counts of workload 2 alone; the other fields choose their long
    // value one by one.
    const uint64_t f = long_run ? 4 : 1;
    // The gets read the object sets of the comparison made outside this program:
    // 20,000 of 1 KiB, 8,000 of 64 KiB (500 MiB), 800 of 1 MiB (800 MiB), each
    // process all of them in an order of its own. The put in one process stores
    // at least those. Puts of 1 KiB run their time out; those of larger objects in
    // several processes stop at 256 MiB (960 MiB with --long), below the cache's
    // 1 GiB limit, so that no put starts an eviction, and so that what every case
    // leaves for the disk to write stays bounded.
    s.w1_sizes = {{1024, 20000, 400000},
                  {64 * 1024, 8000, long_run ? 15360u : 4096u},
                  {1024 * 1024, 800, long_run ? 960u : 256u}};
    s.w1_case_ms = long_run ? 2000 : 1000;
    s.w1_get_procs = {1, 4, 8};
    s.w1_put_procs = {1, 4, 8};
    s.w2_counts = {100, 10000, 100000};
    s.w2_sample = 100;
    s.w2_get_ops = 10000 * f;
    s.w2_ref_ops = 1000000 * f;
    s.w3_counts = {0, 1000, 10000, 100000};
    // The repetition counts are odd, so that the element at size / 2 after sorting is the true
    // middle one: index 2 of 5, index 5 of 11. A count of 0 would leave the medians nothing to
    // pick from.
    s.w3_runs = long_run ? 11 : 5;
    s.reps = long_run ? 5 : 3;
    s.w4_ms = 1000;
    s.w4_hold_ns = 500;
    s.w4_procs = {1, 8};
    s.w4_reps = long_run ? 5 : 3;
    // The largest store is 1,000,000 x 1024 = 1,024,000,000 bytes, just under the cache's 1 GiB
    // ceiling of 1,073,741,824. Beyond 1,048,576 objects the limit that workload 5 wants, the
    // exact bytes of the store, would lie above that ceiling.
    s.w5_counts = {10000, 100000, 1000000};
    if (quick) {
        // One short repetition of the cases the targets name, on the same object
        // sets for the gets: a table in about a minute, with figures only roughly
        // right. Puts in several processes store fewer objects.
        s.w1_sizes = {{1024, 20000, 200000}, {64 * 1024, 8000, 1024}, {1024 * 1024, 800, 128}};
        s.w1_case_ms = 200;
        s.w1_get_procs = {1, 4, 8};
        s.w1_put_procs = {1, 4, 8};
        s.w2_counts = {100, 100000};
        s.w2_get_ops = 2000;
        s.w2_ref_ops = 200000;
        s.w3_counts = {0, 100000};
        s.w3_runs = 1;
        s.reps = 1;
        s.w4_ms = 200;
        s.w4_reps = 1;
        s.w5_counts = {10000, 100000};
    }
    return s;
}

// Goes to standard output both for --help, which exits with 0, and for options that driver_main
// turns down, which exit with 2.
void usage() {
    printf("usage: wqcache-bench [--quick|--long] [--workloads=1,2,3,4,5] [--stores=wqcache,sqlite,lmdb]\n"
           "                     [--out=DIR] [--tmp=DIR] [--keep]\n"
           "  --quick       one short repetition of the cases with targets (about a minute)\n"
           "  --long        longer cases, more objects and repetitions (about 25 minutes)\n"
           "  --workloads   which workloads to run (default all)\n"
           "  --stores      which stores to run (both floors always run: ratios need them)\n"
           "  --out         directory for table.txt, table.md, results.csv and workload1.png\n"
           "                (default ./wqcache-bench-results)\n"
           "  --tmp         where the temporary store roots go (default $TMPDIR, else /tmp)\n"
           "  --keep        leave the temporary roots in place\n");
}

// Splits at commas and drops empty items, so "1,,3," gives "1" and "3", and an empty string gives
// an empty list. Repeats are kept; parse_options deals with them.
std::vector<std::string> split(const std::string &s) {
    std::vector<std::string> out;
    std::stringstream in(s);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (!item.empty()) out.push_back(item);
    }
    return out;
}

// Returns false at the first argument it cannot use, and the caller then prints the usage. An
// --out or --tmp with nothing after the '=' also ends there, as its branch asks for a value.
bool parse_options(int argc, char **argv, Options *o) {
    for (int k = 1; k < argc; ++k) {
        const std::string a = argv[k];
        const size_t eq = a.find('=');
        // Without a '=' eq is npos and substr takes the whole argument, so a bare "--out" has the
        // right key but an empty value. Only the first '=' splits, so a directory name may hold
        // more of them.
        const std::string key = a.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : a.substr(eq + 1);
        if (a == "--long") {
            o->long_run = true;
        } else if (a == "--quick") {
            o->quick = true;
        } else if (a == "--keep") {
            o->keep = true;
        } else if (key == "--out" && !value.empty()) {
            o->out_dir = value;
        } else if (key == "--tmp" && !value.empty()) {
            o->tmp_dir = value;
        } else if (key == "--workloads") {
            // The list replaces the default set instead of adding to it, and a second --workloads
            // replaces the first. An item that is not a number becomes 0 through atoi, which
            // matches no workload.
            o->workloads.clear();
            for (const std::string &w : split(value)) o->workloads.insert(atoi(w.c_str()));
        } else if (key == "--stores") {
            // Starting from the two floors keeps them in the run and at the head of the order. The
            // search below skips names already there: --stores=lmdb,floor,lmdb gives floor,
            // floor-lock, lmdb.
            o->stores = {"floor", "floor-lock"};
            for (const std::string &name : split(value)) {
                if (!make_store(name)) {
                    fprintf(stderr, "wqcache-bench: unknown store %s\n", name.c_str());
                    return false;
                }
                if (std::find(o->stores.begin(), o->stores.end(), name) == o->stores.end())
                    o->stores.push_back(name);
            }
        } else {
            return false;
        }
    }
    // Done after the loop so that --tmp wins wherever it stands among the arguments. A TMPDIR that
    // is set but empty counts as not set.
    if (o->tmp_dir.empty()) {
        const char *t = getenv("TMPDIR");
        o->tmp_dir = t && *t ? t : "/tmp";
    }
    return true;
}

// Runs the chosen workloads and keeps their results until driver_main asks for them. Workloads 1
// to 3 add rows to one Report, while 4 and 5 build text tables of their own, because their figures
// do not fit a Row. Measurements are made in child processes, which get a root, a sync directory
// and a result file under m_work. The accessors have something to show only after run().
class Driver {
public:
    Driver(const Options &o, const Scale &s, const std::string &work) : m_opt(o), m_scale(s), m_work(work) {}

    // The order is fixed, whatever order the numbers had on the command line, and the workloads
    // run one after another so that they do not disturb each other's figures.
    void run() {
        if (m_opt.workloads.count(1)) workload1();
        if (m_opt.workloads.count(2)) workload2();
        if (m_opt.workloads.count(3)) workload3();
        if (m_opt.workloads.count(4)) workload4();
        if (m_opt.workloads.count(5)) workload5();
    }

    const Report &report() const { return m_report; }
    // The table of workload 4; empty when it did not run.
    const std::string &lock_report() const { return m_lock_table; }
    // The table of workload 5; empty when it did not run.
    const std::string &eviction_report() const { return m_evict_table; }

private:
    // Runs `procs` copies of a worker on one root at once and sums them up.
    Row run_workers(const WorkerArgs &base, unsigned procs, int workload, const std::string &label_op,
                    LatencyHistogram *latencies = nullptr) {
        // The row is labelled before anything starts, so that a failed run still shows up in the
        // report under its own operation, store and size.
        Row row;
        row.workload = workload;
        row.op = label_op;
        row.store = base.store;
        row.size = base.size;
        row.procs = procs;
        row.index_objects = base.count;

        settle();
        const std::string sync = make_unique_dir(m_work, "sync-");
        std::vector<std::string> env{"WQCACHE_DIR=" + base.root, free_bytes_setting, "WQCACHE_TRACE_LEVEL=0"};
        bool ok = !sync.empty() && run_slices(base, procs, sync, env);

        // The time of a run goes from the earliest start to the latest end. Workers active from
        // 1.0 to 3.0 s and from 1.1 to 3.2 s give 2.2 s, over which their operations are added up.
        // The stamps of different processes are compared here, so they must come from one clock
        // that the processes share.
        uint64_t first = UINT64_MAX, last = 0;
        LatencyHistogram lat;
        for (unsigned p = 0; p < procs && ok; ++p) {
            WorkerResult r;
            // One unreadable result fails the whole row; a sum over the remaining workers would
            // pass for a slower run of procs processes.
            if (!read_worker_result(slice_result(sync, p), &r)) {
                ok = false;
                break;
            }
            row.ops += r.ops;
            row.errors += r.errors;
            row.user_s += (double)r.user_ns / 1e9;
            row.sys_s += (double)r.sys_ns / 1e9;
            first = std::min(first, r.start_ns);
            last = std::max(last, r.end_ns);
            lat.merge(r.latencies);
        }
        // Only now, since the result files just read lie in this directory.
        remove_tree(sync);
        if (!ok) {
            row.failed = true;
            fprintf(stderr, "  %s %s %s x%u: FAILED\n", row.op.c_str(), row.store.c_str(),
                    size_label(row.size).c_str(), procs);
            return row;
        }
        row.seconds = (double)(last - first) / 1e9;
        set_percentiles(row, lat);
        // Reached only by a run that succeeded, so a failed repetition adds nothing to the pooled
        // latencies of its case.
        if (latencies) latencies->merge(lat);
        fprintf(stderr, "  w%d %-17s %-8s %7s x%u  %12.0f op/s%s\n", workload, row.op.c_str(), row.store.c_str(),
                size_label(row.size).c_str(), procs, row.ops_per_s(),
                row.errors ? (" errors " + std::to_string(row.errors)).c_str() : "");
        return row;
    }

    // Leaves the row as it is when there are no latencies. add_cases therefore sets the three
    // figures to 0 first; otherwise those of the median repetition alone could remain. Histogram
    // values are in nanoseconds, the row's in microseconds.
    static void set_percentiles(Row &row, const LatencyHistogram &lat) {
        if (lat.count() == 0) return;
        row.p50_us = (double)lat.quantile_ns(0.50) / 1e3;
        row.p99_us = (double)lat.quantile_ns(0.99) / 1e3;
        row.max_us = (double)lat.max_ns() / 1e3;
    }

    // The repetitions of one case: the median rate, the errors of all, and the
    // latencies pooled over every operation of every process of all of them.
    struct Case {
        // Holds failed repetitions too: add_cases counts their errors, and shows the first of them
        // when none succeeded.
        std::vector<Row> reps;
        LatencyHistogram latencies;
    };

    void run_case(std::map<std::string, Case> &cases, const std::string &key, const WorkerArgs &a, unsigned procs,
                  int workload, const std::string &op, uint64_t index_objects) {
        // Creates the case on its first repetition. The caller must also have put the key into its
        // order list, because add_cases walks that list and then clears the map, so a case missing
        // from the list would never reach the report.
        Case &c = cases[key];
        Row r = run_workers(a, procs, workload, op, &c.latencies);
        // Replaces the count that run_workers took from the worker's arguments, which in workload
        // 2 is the number of objects opened and not the number in the store.
        r.index_objects = index_objects;
        c.reps.push_back(r);
    }

    // Turns the collected repetitions into one report row per case. The order list is needed
    // because the map sorts by key, which would put "get/..." before "put/...". Both containers
    // are empty afterwards and can be filled again.
    void add_cases(std::map<std::string, Case> &cases, std::vector<std::string> &order) {
        for (const std::string &key : order) {
            Case &c = cases[key];
            std::vector<Row> good;
            uint64_t errors = 0;
            for (const Row &r : c.reps) {
                // Added before the test for failure, so errors seen in any repetition stay visible
                // in the row, even when the median comes from one without errors.
                errors += r.errors;
                if (!r.failed) good.push_back(r);
            }
            if (good.empty()) {
                m_report.add(c.reps.front());
                continue;
            }
            std::sort(good.begin(), good.end(), [](const Row &x, const Row &y) { return x.ops_per_s() < y.ops_per_s(); });
            // With an even number of good repetitions this is the faster of the middle two: of 2
            // rows it takes index 1. That can happen when one repetition of three has failed.
            Row row = good[good.size() / 2];
            row.errors = errors;
            row.p50_us = row.p99_us = row.max_us = 0;
            set_percentiles(row, c.latencies);
            m_report.add(row);
        }
        cases.clear();
        order.clear();
    }

    // Writes back what earlier runs left dirty, so that no run pays for another's.
    void settle() { flush_file_systems(); }

    // Makes an empty directory and lets the store prepare it. The Store object serves only for
    // that and is gone on return; the callers open the root anew. The name must be one that
    // make_store knows, which parse_options has checked for names given by the user.
    std::string fresh_root(const std::string &store) {
        const std::string root = make_unique_dir(m_work, "root-");
        std::unique_ptr<Store> s = make_store(store);
        if (root.empty() || !s->prepare(root)) {
            fprintf(stderr, "wqcache-bench: cannot prepare %s in %s\n", store.c_str(), root.c_str());
        }
        return root;
    }

    // With --keep the tree stays for inspection. The sync directories, and the roots of the lock
    // runs, are removed regardless.
    void drop_root(const std::string &root) {
        if (!m_opt.keep) remove_tree(root);
    }

    // For each size, each store gets a new root per put case, and the put in one process is
    // followed by the gets on what it left. That is why w1_put_procs has to contain 1: without it
    // no get would run.
    void workload1() {
        fprintf(stderr, "workload 1: put and get\n");
        for (const auto &sz : m_scale.w1_sizes) {
            std::map<std::string, Case> cases;
            std::vector<std::string> order;
            // Gives the key of a case and notes it in order the first time. The call is an
            // argument of run_case, so on that first call the map has no entry yet; in later
            // repetitions the map already knows the key. The size is not part of the key, because
            // add_cases empties both containers after each size.
            auto key_of = [&order, &cases](const std::string &op, const std::string &store, unsigned procs) {
                const std::string key = op + "/" + store + "/" + std::to_string(procs);
                if (cases.find(key) == cases.end() && std::find(order.begin(), order.end(), key) == order.end())
                    order.push_back(key);
                return key;
            };
            // Every store in turn within a repetition, so that a slow spell of the
            // machine falls on all of them; each repetition starts with another
            // store, so that none always runs right after another's clean-up.
            for (unsigned rep = 0; rep < m_scale.reps; ++rep) {
                for (size_t k = 0; k < m_opt.stores.size(); ++k) {
                    // With three stores, repetition 0 runs 0, 1, 2, repetition 1 runs 1, 2, 0 and
                    // repetition 2 runs 2, 0, 1.
                    const std::string &store = m_opt.stores[(k + rep) % m_opt.stores.size()];
                    WorkerArgs a;
                    a.store = store;
                    a.size = sz.bytes;
                    a.duration_ms = m_scale.w1_case_ms;
                    for (unsigned procs : m_scale.w1_put_procs) {
                        a.root = fresh_root(store);
                        a.op = "put";
                        // The arguments are reused from one case to the next, and the gets below
                        // set whole to true, so each put has to set it back.
                        a.whole = false;
                        // The put in one process leaves the objects that the gets read.
                        a.count = procs == 1 ? std::max(sz.put_objects, sz.get_objects) : sz.put_objects;
                        // The gets read get_objects objects, so this put must store that many even
                        // if its time is up earlier. For 64 KiB in a normal run count and min_ops
                        // are both 8000; for 1 KiB the put stores at least 20000 and at most
                        // 400000.
                        a.min_ops = procs == 1 ? sz.get_objects : 0;
                        run_case(cases, key_of("put", store, procs), a, procs, 1, "put", sz.put_objects);
                        if (procs == 1) {
                            a.op = "get";
                            a.count = sz.get_objects;
                            a.whole = true;
                            a.min_ops = 0;
                            for (unsigned gp : m_scale.w1_get_procs)
                                run_case(cases, key_of("get", store, gp), a, gp, 1, "get", sz.get_objects);
                        }
                        // Comes after the gets, which still need the objects of the put in one
                        // process.
                        drop_root(a.root);
                    }
                }
            }
            add_cases(cases, order);
        }
    }

    // Builds a store of N objects once and lets every repetition read from it. The number of
    // objects opened does not grow with N, so a difference between the rows comes from the size of
    // the store and not from more data being read.
    void workload2() {
        fprintf(stderr, "workload 2: one operation with N objects in the store\n");
        const uint64_t size = 1024;
        for (uint64_t n : m_scale.w2_counts) {
            std::map<std::string, Case> cases;
            std::vector<std::string> order;
            std::vector<uint64_t> all(n);
            for (uint64_t k = 0; k < n; ++k) all[k] = k;
            // The objects opened: spread evenly over the index.
            const uint64_t sample = std::min(m_scale.w2_sample, n);
            // For N = 100000 and a sample of 100 the step is 1000, and the objects opened are 0,
            // 1000, 2000 up to 99000. For N = 100 the step is 1 and every object is opened.
            const uint64_t step = n / sample;
            std::vector<uint64_t> opened;
            for (uint64_t k = 0; k < sample; ++k) opened.push_back(k * step);

            WorkerArgs a;
            a.size = size;
            // Base, step and count describe the same numbers as opened. They have to agree,
            // because build_index_tree writes data files only for the objects in opened; the other
            // records have no file behind them.
            a.base = 0;
            a.step = step;
            a.count = sample;
            a.rounds = (unsigned)std::max<uint64_t>(1, m_scale.w2_get_ops / sample);

            // The floors and the cache share one tree: the same data files.
            const std::string root = make_unique_dir(m_work, "root-");
            if (!build_index_tree(root, all, size, opened)) {
                fprintf(stderr, "wqcache-bench: cannot build an index of %llu objects\n", (unsigned long long)n);
                continue;
            }
            // Runs parallel to m_opt.stores: entry k is the root of store k. An empty string marks
            // a store that could not be loaded, and the repetitions below pass over it.
            std::vector<std::string> peer_roots;
            for (const std::string &store : m_opt.stores) {
                if (store == "floor" || store == "floor-lock" || store == "wqcache") {
                    peer_roots.push_back(root);
                    continue;
                }
                const std::string peer_root = fresh_root(store);
                std::unique_ptr<Store> s = make_store(store);
                const std::vector<ObjectId> ids = object_ids(all);
                // The driver loads the peers itself, outside any timing. close() follows whether
                // or not the load went well, and before a worker gets the root.
                const bool loaded = s->open(peer_root, size) && s->put_many(ids, all, size);
                s->close();
                if (!loaded) {
                    fprintf(stderr, "wqcache-bench: cannot load %llu objects into %s\n", (unsigned long long)n,
                            store.c_str());
                }
                peer_roots.push_back(loaded ? peer_root : std::string());
            }
            for (unsigned rep = 0; rep < m_scale.reps; ++rep) {
                for (size_t k = 0; k < m_opt.stores.size(); ++k) {
                    const std::string &store = m_opt.stores[k];
                    if (peer_roots[k].empty()) continue;
                    a.store = store;
                    a.root = peer_roots[k];
                    a.op = "get";
                    const std::string get_key = "get/" + store;
                    if (rep == 0) order.push_back(get_key);
                    run_case(cases, get_key, a, 1, 2, "open+read+release", n);
                    if (store == "wqcache") {
                        // Only the cache has this operation, so its key needs no store name. The
                        // count in ops is for this run alone and goes back to 0 afterwards, since
                        // the same arguments serve the next store's get.
                        a.op = "ref";
                        a.ops = m_scale.w2_ref_ops;
                        if (rep == 0) order.push_back("ref");
                        run_case(cases, "ref", a, 1, 2, "ref+release", n);
                        a.ops = 0;
                    }
                }
            }
            add_cases(cases, order);
            drop_root(root);
            // The floors and the cache have the same root in this list; it was dropped just above,
            // so only the peers' own roots are left to drop.
            for (const std::string &r : peer_roots) {
                if (r != root) drop_root(r);
            }
        }
    }

    // Times the loading of an index by starting a new process for each run on the same tree. The
    // row is filled in by hand, because its figures are times and memory rather than a rate over
    // many operations.
    void workload3() {
        fprintf(stderr, "workload 3: wqcache_init on an index of N records\n");
        for (uint64_t n : m_scale.w3_counts) {
            std::vector<uint64_t> all(n);
            for (uint64_t k = 0; k < n; ++k) all[k] = k;
            const std::string root = make_unique_dir(m_work, "root-");
            Row row;
            row.workload = 3;
            row.op = "init";
            row.store = "wqcache";
            row.index_objects = n;
            // A data file for every record, as a real cache has: a load must not
            // pay for them.
            if (!build_index_tree(root, all, 1024, all)) {
                // A failed row still goes into the report, which makes the program's exit code 1.
                row.failed = true;
                m_report.add(row);
                continue;
            }
            std::vector<double> init_ms, read_ms, growth, kept, heap;
            for (unsigned k = 0; k < m_scale.w3_runs; ++k) {
                WorkerArgs a;
                a.op = "init";
                a.store = "wqcache";
                a.root = root;
                a.out = m_work + "/init.result";
                // A new process for each run: the peak memory of a process does not fall again, so
                // a second init in the same one would show the peak of the first.
                ChildSet child;
                std::vector<std::string> env{"WQCACHE_DIR=" + root, free_bytes_setting, "WQCACHE_TRACE_LEVEL=0"};
                WorkerResult r;
                // The order of the three tests matters: the result file is read only after the
                // child has ended well.
                if (!child.start(worker_command(a), env) || !child.wait_all(child_timeout_ms) ||
                    !read_worker_result(a.out, &r)) {
                    row.failed = true;
                    break;
                }
                init_ms.push_back((double)r.init_ns / 1e6);
                read_ms.push_back((double)r.read_ns / 1e6);
                // Compared before subtracting, so a process that became smaller counts as 0 and
                // not as a huge number.
                growth.push_back(r.peak_after > r.rss_before ? (double)(r.peak_after - r.rss_before) : 0.0);
                kept.push_back(r.rss_after > r.rss_before ? (double)(r.rss_after - r.rss_before) : 0.0);
                heap.push_back((double)r.heap_kept);
            }
            if (!row.failed) {
                // Takes its vector by value and sorts the copy. The vectors are not empty here,
                // since a row that has not failed has one entry per run. Each figure gets its own
                // median, so the figures of one row may come from different runs.
                auto median = [](std::vector<double> v) {
                    std::sort(v.begin(), v.end());
                    return v[v.size() / 2];
                };
                row.init_ms = median(init_ms);
                row.read_ms = median(read_ms);
                row.peak_growth_bytes = median(growth);
                row.kept_bytes = median(kept);
                row.heap_kept_bytes = median(heap);
                // Lets the row pass as one operation that took as long as the init.
                row.ops = 1;
                row.seconds = row.init_ms / 1e3;
                fprintf(stderr, "  w3 init %7llu records  %8.2f ms  peak growth %.0f KiB\n", (unsigned long long)n,
                        row.init_ms, row.peak_growth_bytes / 1024);
            }
            m_report.add(row);
            drop_root(root);
        }
    }

    // One lock run in `procs` processes at once: the rounds of all, and each
    // process's part of them.
    LockCase run_lock_case(const std::string &op, unsigned procs, uint64_t hold_ns, uint64_t gap_ns) {
        // Starts the processes through run_slices like the store cases, but gives a LockCase, with
        // the cost per round and the fairness between processes besides the rate.
        LockCase c;
        c.lock = op == "mutex" ? "WQ_Mutex" : "flock";
        c.procs = procs;
        c.hold_ns = hold_ns;
        c.gap_ns = gap_ns;
        const std::string root = make_unique_dir(m_work, "root-");
        const std::string sync = make_unique_dir(m_work, "sync-");
        std::vector<std::string> env{"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=0"};
        WorkerArgs a;
        a.op = op;
        a.store = "none";
        a.root = root;
        // Lock workers get their settings in fields that have other uses elsewhere: size carries
        // the hold in ns, rounds the gap in ns and ops the length of the run in ms. rounds is an
        // unsigned, so the gap must fit into that type.
        a.size = hold_ns;
        a.rounds = (unsigned)gap_ns;
        a.ops = m_scale.w4_ms;
        bool ok = !root.empty() && !sync.empty() && run_slices(a, procs, sync, env);
        std::vector<uint64_t> ops;
        uint64_t first = UINT64_MAX, last = 0, total = 0;
        double cpu_ns = 0;
        for (unsigned p = 0; p < procs && ok; ++p) {
            WorkerResult r;
            if (!read_worker_result(slice_result(sync, p), &r)) {
                ok = false;
                break;
            }
            ops.push_back(r.ops);
            total += r.ops;
            cpu_ns += (double)(r.user_ns + r.sys_ns);
            c.errors += r.errors;
            first = std::min(first, r.start_ns);
            last = std::max(last, r.end_ns);
        }
        remove_tree(sync);
        remove_tree(root);
        // Also keeps the divisions below from a zero divisor: no rounds at all, or a span of no
        // length, counts as a failed run.
        if (!ok || total == 0 || last <= first) {
            c.failed = true;
            fprintf(stderr, "  w4 %s x%u: FAILED\n", c.lock.c_str(), procs);
            return c;
        }
        c.rounds_per_s = (double)total / ((double)(last - first) / 1e9);
        c.cpu_ns_per_round = cpu_ns / (double)total;
        // The share of the span that the processes spent on a CPU, averaged over them: 3 s of CPU
        // time in a span of 2 s with 2 processes gives 0.75. Waiting asleep lowers it, waiting in
        // a spin does not.
        c.busy = cpu_ns / ((double)(last - first) * procs);
        const uint64_t lo = *std::min_element(ops.begin(), ops.end());
        const uint64_t hi = *std::max_element(ops.begin(), ops.end());
        // 1.0 is an even share. Two processes with 100 and 300 rounds have a total of 400, so the
        // least share is 100 * 2 / 400 = 0.5 and the greatest 300 * 2 / 400 = 1.5.
        c.min_share = (double)lo * procs / (double)total;
        c.max_share = (double)hi * procs / (double)total;
        fprintf(stderr, "  w4 %-8s x%u hold %llu ns gap %llu ns  %12.0f rounds/s  shares %.2f-%.2f\n", c.lock.c_str(),
                procs, (unsigned long long)hold_ns, (unsigned long long)gap_ns, c.rounds_per_s, c.min_share,
                c.max_share);
        return c;
    }

    void workload4() {
        fprintf(stderr, "workload 4: lock rounds\n");
        std::vector<LockCase> rows;
        // Uncontended rounds; then several processes, each round a short hold,
        // first back to back, then with as much work again outside the lock.
        struct Shape {
            unsigned procs;
            uint64_t hold, gap;
        };
        // With w4_procs = {1, 8} and a hold of 500 ns this becomes {1, 0, 0}, {8, 500, 0} and {8,
        // 500, 500}. The entry for one process is skipped in the loop, as the first shape already
        // stands for it.
        std::vector<Shape> shapes{{1, 0, 0}};
        for (unsigned procs : m_scale.w4_procs) {
            if (procs == 1) continue;
            shapes.push_back({procs, m_scale.w4_hold_ns, 0});
            shapes.push_back({procs, m_scale.w4_hold_ns, m_scale.w4_hold_ns});
        }
        for (const Shape &sh : shapes) {
            for (const char *op : {"mutex", "flock"}) {
                std::vector<LockCase> reps;
                for (unsigned r = 0; r < m_scale.w4_reps; ++r) reps.push_back(run_lock_case(op, sh.procs, sh.hold, sh.gap));
                std::vector<LockCase> good;
                for (const LockCase &c : reps) {
                    if (!c.failed) good.push_back(c);
                }
                // When every repetition failed, the first stands for the case, so that the table
                // shows the failure. This relies on w4_reps being at least 1.
                if (good.empty()) {
                    rows.push_back(reps.front());
                    continue;
                }
                std::sort(good.begin(), good.end(),
                          [](const LockCase &x, const LockCase &y) { return x.rounds_per_s < y.rounds_per_s; });
                rows.push_back(good[good.size() / 2]);
            }
        }
        m_lock_table = lock_table(rows);
        m_lock_ok = true;
        for (const LockCase &c : rows) m_lock_ok = m_lock_ok && !c.failed && c.errors == 0;
    }

    // The eviction of a store of n objects of 1 KiB, each with its data file,
    // its limit set to exactly their bytes: the first wqcache_init on it, then
    // one process's put that crosses the limit while another process makes
    // locked calls one after another (each runs a slice of the deletions).
    struct EvictCase {
        // The times are named by unit: _s in seconds, _ms in milliseconds, _us in microseconds.
        // gone_s and swept_s are -1 when the watching process did not see that moment, which also
        // marks the case as failed.
        uint64_t n = 0;
        double build_s = 0, init_ms = 0, trigger_ms = 0, wait_ms = 0, gone_s = 0, swept_s = 0;
        double first_after_ms = 0, max_after_ms = 0, p50_us = 0;
        uint64_t calls = 0, errors = 0;
        bool failed = false;
    };

    // Goes through three steps: build the tree, load it once in a process of its own, then run the
    // watching and the evicting process together. The free bytes given to the cache are twice the
    // store: for n = 10000 that is 20,480,000, which makes the limit 10,240,000, exactly 10000 x
    // 1024.
    EvictCase run_evict_case(uint64_t n) {
        EvictCase c;
        c.n = n;
        const uint64_t size = 1024;
        const std::string root = make_unique_dir(m_work, "root-");
        std::vector<uint64_t> all(n);
        for (uint64_t k = 0; k < n; ++k) all[k] = k;
        const uint64_t b0 = now_ns();
        if (root.empty() || !build_index_tree(root, all, size, all)) {
            c.failed = true;
            return c;
        }
        c.build_s = (double)(now_ns() - b0) / 1e9;
        // Writes the new tree out first, so that the disk work of building it does not fall into
        // the init and the eviction that are timed next.
        flush_file_systems();
        // The limit is half the free bytes.
        const std::vector<std::string> env{"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=0",
                                           "WQCACHE_TEST_FREE_BYTES=" + std::to_string(2 * n * size)};
        {
            // Runs alone and ends before the other two start, so the first load of the index is
            // timed without a second process on the store.
            WorkerArgs a;
            a.op = "init";
            a.store = "wqcache";
            a.root = root;
            a.out = m_work + "/evict-init.result";
            ChildSet child;
            WorkerResult r;
            if (!child.start(worker_command(a), env) || !child.wait_all(child_timeout_ms) ||
                !read_worker_result(a.out, &r)) {
                c.failed = true;
                drop_root(root);
                return c;
            }
            c.init_ms = (double)r.init_ns / 1e6;
        }
        const std::string sync = make_unique_dir(m_work, "sync-");
        ChildSet children;
        bool ok = !sync.empty();
        // Slice 0 watches and slice 1 evicts; the reading of the results below depends on these
        // numbers.
        for (unsigned p = 0; p < 2 && ok; ++p) {
            WorkerArgs a;
            a.op = p == 0 ? "watch" : "evict";
            a.store = "wqcache";
            a.root = root;
            a.size = size;
            // The store holds the objects 0 to n - 1, so n is the first number that is not in it
            // yet.
            a.base = n;
            a.count = n;
            a.slice = p;
            a.slices = 2;
            // Three minutes, well under the 15 minutes of child_timeout_ms, so that the workers
            // can end by themselves before wait_all gives up on them.
            a.duration_ms = 180000;
            a.sync = sync;
            a.out = slice_result(sync, p);
            ok = children.start(worker_command(a), env);
        }
        ok = ok && wait_ready_and_start(sync, 2, children, ready_timeout_ms);
        ok = children.wait_all(ok ? child_timeout_ms : 0) && ok;
        WorkerResult watch, evict;
        ok = ok && read_worker_result(slice_result(sync, 0), &watch) && read_worker_result(slice_result(sync, 1), &evict);
        // The watching process leaves a second file beside its result. Its first line has the
        // moments gone and swept, with 0 for one that was not seen; after it come pairs of start
        // and end, one for each listed call.
        const std::string calls = ok ? read_file(slice_result(sync, 0) + ".calls") : std::string();
        unsigned long long gone = 0, swept = 0;
        ok = ok && sscanf(calls.c_str(), "gone=%llu swept=%llu", &gone, &swept) == 2;
        if (ok) {
            c.trigger_ms = (double)(evict.end_ns - evict.start_ns) / 1e6;
            // Counted from the start of the put, not from its end, so these times include
            // trigger_ms.
            c.gone_s = gone ? (double)(gone - evict.start_ns) / 1e9 : -1;
            c.swept_s = swept ? (double)(swept - evict.start_ns) / 1e9 : -1;
            c.calls = watch.ops;
            c.errors = watch.errors + evict.errors;
            c.p50_us = (double)watch.latencies.quantile_ns(0.5) / 1e3;
            std::istringstream in(calls);
            std::string line;
            // Skips the line with gone and swept, which sscanf has read already, so that the loop
            // finds only pairs of numbers.
            std::getline(in, line);
            bool first = true;
            unsigned long long t0 = 0, t1 = 0;
            // Sorts each listed call into during or after the put. The flag first relies on the
            // pairs being in the order of time, because only the earliest call after the put
            // counts as the reload.
            while (in >> t0 >> t1) {
                const double ms = (double)(t1 - t0) / 1e6;
                // The call overlaps the put. Example in ms: the put lasts from 100 to 200 and a
                // call from 90 to 230. Its wait is 200 - 90 = 110, and the 30 after the put's end
                // become first_after_ms. A call from 120 to 180 would only count as a wait of 60.
                if (t0 < evict.end_ns && t1 > evict.start_ns) {
                    // Its part until the put's end: the mutex was the put's until
                    // then; the rest is its reload of the rewritten index.
                    const uint64_t waited = std::min<uint64_t>(t1, evict.end_ns) - t0;
                    c.wait_ms = std::max(c.wait_ms, (double)waited / 1e6);
                    if (t1 > evict.end_ns) {
                        c.first_after_ms = (double)(t1 - evict.end_ns) / 1e6;
                        first = false;
                    }
                } else if (t0 >= evict.end_ns && first) {
                    c.first_after_ms = ms;   // the reload of the rewritten index
                    first = false;
                } else if (t0 >= evict.end_ns) {
                    // Calls after the one taken as the reload. The tail of an overlapping call
                    // counts as that reload too, so the next full call already lands here.
                    c.max_after_ms = std::max(c.max_after_ms, ms);
                }
            }
        }
        c.failed = !ok || c.gone_s < 0 || c.swept_s < 0;
        remove_tree(sync);
        drop_root(root);
        return c;
    }

    // One run per count, with no repetitions and no median. A failed count gets its own line in
    // the table and does not stop the counts after it.
    void workload5() {
        fprintf(stderr, "workload 5: the put that starts an eviction, with a data file per object\n");
        std::vector<EvictCase> rows;
        for (uint64_t n : m_scale.w5_counts) {
            const EvictCase c = run_evict_case(n);
            if (c.failed) {
                fprintf(stderr, "  w5 %7llu objects: FAILED\n", (unsigned long long)c.n);
            } else {
                fprintf(stderr,
                        "  w5 %7llu objects  init %.1f ms  put %.1f ms  other's wait %.1f ms  files gone %.2f s  "
                        "swept %.2f s  (built in %.1f s)\n",
                        (unsigned long long)c.n, c.init_ms, c.trigger_ms, c.wait_ms, c.gone_s, c.swept_s, c.build_s);
            }
            rows.push_back(c);
            // Gathers over all counts: one failed run, or one error in either process, is enough
            // to make the exit code 1.
            m_evict_ok = m_evict_ok && !c.failed && c.errors == 0;
        }
        std::ostringstream t;
        t << "Workload 5: eviction of a store of N objects of 1 KiB, a data file each, the limit at their bytes; one\n"
             "process's put crosses it while another makes locked calls (opens of an object no one wrote) back to back\n"
             "(a call < 1 ms is not listed: 0 below means none of 1 ms or more)\n\n";
        char line[400];
        // The widths here must match those of the row format below, or the headings no longer
        // stand over their columns.
        snprintf(line, sizeof line, "%9s %10s %10s %12s %11s %11s %13s %12s %9s %10s\n", "objects", "init ms",
                 "put ms", "wait ms", "gone s", "swept s", "reload ms", "max call ms", "calls", "p50 us");
        t << line;
        for (const EvictCase &c : rows) {
            if (c.failed) {
                snprintf(line, sizeof line, "%9llu FAILED\n", (unsigned long long)c.n);
            } else {
                snprintf(line, sizeof line, "%9llu %10.1f %10.1f %12.1f %11.2f %11.2f %13.1f %12.1f %9llu %10.1f\n",
                         (unsigned long long)c.n, c.init_ms, c.trigger_ms, c.wait_ms, c.gone_s, c.swept_s,
                         c.first_after_ms, c.max_after_ms, (unsigned long long)c.calls, c.p50_us);
            }
            t << line;
        }
        t << "\ninit: the first wqcache_init on the store; put: the put that evicts, open to release; wait: the\n"
             "longest wait of the other process during that put (the part of its call until the put ended); gone:\n"
             "from the put's start until the last victim's data file is gone; swept: until the sweep of the tree\n"
             "after the deletions is done too; reload: the other process's first call (or part of one) after\n"
             "the put (it reads the rewritten index); max call: its longest call after that one.\n";
        m_evict_table = t.str();
    }

public:
    bool lock_ok() const { return m_lock_ok; }
    bool evict_ok() const { return m_evict_ok; }

private:
    // References, not copies: the options and the scale must live as long as the driver, as the
    // locals of driver_main do.
    const Options &m_opt;
    const Scale &m_scale;
    std::string m_work;
    Report m_report;
    std::string m_lock_table;
    // Starts as true, like m_evict_ok, so that a workload that was not asked for does not count as
    // a failure.
    bool m_lock_ok = true;
    std::string m_evict_table;
    bool m_evict_ok = true;
};

// Returns 0 when every row is free of failures and errors and the files were written, 1 when
// something went wrong in the run, and 2 for options it cannot use.
int driver_main(int argc, char **argv) {
    Options opt;
    if (!parse_options(argc, argv, &opt)) {
        usage();
        return 2;
    }
    if (opt.quick && opt.long_run) {
        usage();
        return 2;
    }
    const Scale scale = make_scale(opt.long_run, opt.quick);
    make_dirs(opt.tmp_dir);
    // A new directory for each run, so two runs with the same --tmp keep apart, and removing it at
    // the end takes away nothing else.
    const std::string work = make_unique_dir(opt.tmp_dir, "wqcache-bench-");
    if (work.empty()) {
        fprintf(stderr, "wqcache-bench: cannot make a directory in %s\n", opt.tmp_dir.c_str());
        return 1;
    }
    make_dirs(opt.out_dir);
    const std::string machine = describe_machine(work);
    const uint64_t t0 = now_ns();
    Driver driver(opt, scale, work);
    driver.run();
    // Taken before the tree is removed, so the time shown in the heading leaves out the final
    // clean-up.
    const double elapsed = (double)(now_ns() - t0) / 1e9;
    // Also takes the roots that a workload left behind when it gave up early.
    if (!opt.keep) remove_tree(work);

    std::ostringstream heading;
    heading << "wqcache-bench" << (opt.long_run ? " --long" : opt.quick ? " --quick" : "") << ": " << machine << "\n"
            << "no fsync anywhere; every store on its own temporary root; run took "
            << (unsigned)(elapsed + 0.5) << " s";
    std::string tables = driver.report().tables(heading.str());
    if (!driver.lock_report().empty()) tables += "\n" + driver.lock_report();
    if (!driver.eviction_report().empty()) tables += "\n" + driver.eviction_report();
    // Printed before the files are written, so the figures are not lost when the output directory
    // cannot be written to. The text goes through "%s" because a percent sign in it would
    // otherwise be read as a format.
    printf("%s", tables.c_str());
    const std::string md = driver.report().markdown(heading.str());
    printf("Markdown, ready to paste:\n\n%s", md.c_str());
    const std::string csv = driver.report().csv();
    bool ok = write_file(opt.out_dir + "/table.txt", tables.data(), tables.size()) &&
              write_file(opt.out_dir + "/table.md", md.data(), md.size()) &&
              write_file(opt.out_dir + "/results.csv", csv.data(), csv.size());
    // The chart is an extra: without gnuplot, or when it fails, the run can still end with 0.
    const std::string gnuplot = find_program("gnuplot");
    if (!gnuplot.empty()) {
        if (!driver.report().write_chart(opt.out_dir, gnuplot)) {
            fprintf(stderr, "wqcache-bench: gnuplot could not draw the chart\n");
        }
    }
    printf("figures in %s/ (table.txt, table.md, results.csv%s)\n", opt.out_dir.c_str(),
           gnuplot.empty() ? "; no gnuplot, no chart" : ", workload1.png");
    // Looks at every row after the output is done, so a failed case changes the exit code but does
    // not hold back the figures of the others.
    for (const Row &r : driver.report().rows()) ok = ok && !r.failed && r.errors == 0;
    ok = ok && driver.lock_ok() && driver.evict_ok();
    return ok ? 0 : 1;
}

} // namespace

} // namespace wqbench

int main(int argc, char **argv) {
    // The driver starts this same program for its workers, so this test must come before the
    // options are read: parse_options does not know --child and would refuse it.
    if (argc >= 2 && strcmp(argv[1], "--child") == 0) {
        wqbench::WorkerArgs a;
        if (!wqbench::parse_worker_command(argc, argv, &a)) {
            fprintf(stderr, "wqcache-bench: bad child arguments\n");
            return 2;
        }
        return wqbench::worker_main(a);
    }
    // Recognised only as the first argument; further back it is an unknown option, which prints
    // the same text but exits with 2.
    if (argc >= 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
        wqbench::usage();
        return 0;
    }
    return wqbench::driver_main(argc, argv);
}
