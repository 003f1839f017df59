// One measured run inside one process. The driver starts copies of this program
// with "--child" and these arguments; each copy opens its store, says it is ready,
// waits for the common start, runs, and leaves its figures in a result file.
#ifndef WQ_BENCH_WORKER_H
#define WQ_BENCH_WORKER_H

#include <stdint.h>
#include <string>
#include <vector>

#include "bench_latency_histogram.h"

namespace wqbench {

struct WorkerArgs {
    std::string op;        // put, get, ref (handle export), init (loading the cache), evict, watch
    std::string store;
    std::string root;
    uint64_t size = 0;     // bytes of each object
    // The objects: numbers base + k * step for k < count; this process takes those
    // with k % slices == slice, or every one of them when `whole` is set (each
    // process then goes through the whole set in an order of its own).
    uint64_t base = 0;
    uint64_t step = 1;
    uint64_t count = 0;
    unsigned slice = 0;
    unsigned slices = 1;
    bool whole = false;
    unsigned rounds = 1;   // get: passes over the objects, each in its own order
    uint64_t ops = 0;      // ref: reference and release pairs
    // put and get: when not 0, the run ends at the first operation that ends this
    // long after the common start (gets pass over their objects as often as it
    // takes; puts stop early when they run out of objects), but not before this
    // process has made min_ops operations.
    uint64_t duration_ms = 0;
    uint64_t min_ops = 0;
    std::string sync;      // directory of the ready and start files; empty: start at once
    std::string out;       // result file
};

// The whole argument list after the program name, "--child" first.
std::vector<std::string> worker_command(const WorkerArgs &a);
// Parses what worker_command made; false on anything else.
bool parse_worker_command(int argc, char **argv, WorkerArgs *a);
int worker_main(const WorkerArgs &a);

struct WorkerResult {
    uint64_t ops = 0;
    uint64_t errors = 0;
    uint64_t start_ns = 0;
    uint64_t end_ns = 0;
    LatencyHistogram latencies;   // of every put or get
    // CPU time of this process between start_ns and end_ns (user and system mode).
    uint64_t user_ns = 0;
    uint64_t sys_ns = 0;
    // init: the cost of wqcache_init and the memory around it, and the floor's
    // reading of the same index file.
    uint64_t init_ns = 0;
    uint64_t rss_before = 0;
    uint64_t peak_after = 0;
    uint64_t rss_after = 0;
    uint64_t heap_kept = 0;   // the allocator's bytes in use after init less before it
    uint64_t read_ns = 0;
    uint64_t file_bytes = 0;
};
bool read_worker_result(const std::string &out, WorkerResult *r);
// The child's side of the common start: says this process is ready, waits for the
// driver's start time and spins until it comes, so that every process begins
// within microseconds of the others. True at once without a sync directory.
bool await_start(const WorkerArgs &a);
// The same, with the common start (now, without a sync directory) in *start.
bool await_start(const WorkerArgs &a, uint64_t *start);
// Leaves the figures in a.out (and the latencies beside it).
bool write_result(const WorkerArgs &a, const WorkerResult &r);

// The driver's side of the start: true once all `slices` processes are ready
// (false when one of them ended first or `timeout_ms` passed); then sets the
// common start a little ahead.
class ChildSet;
bool wait_ready_and_start(const std::string &sync, unsigned slices, ChildSet &children, int timeout_ms);

} // namespace wqbench

#endif
