// Workload 4: rounds of the index mutex (WQ_Mutex) and, beside them, of the
// plainest cross-process lock there is, one flock(LOCK_EX) and flock(LOCK_UN) on a
// file: in one process without a hold, and in several processes at once, each
// holding it for a short spin per round.
#ifndef WQ_BENCH_MUTEX_H
#define WQ_BENCH_MUTEX_H

#include <stdint.h>
#include <string>
#include <vector>

#include "bench_worker.h"

namespace wqbench {

// The child's side: op "mutex" or "flock"; a.ops is the length of the run in
// milliseconds, a.size the hold per round in nanoseconds, a.rounds the spin after
// each round, outside the lock, in nanoseconds. Rounds counted into ops.
int run_lock_rounds(const WorkerArgs &a);

// One case of the workload, as the driver summed up its processes.
struct LockCase {
    std::string lock;          // "WQ_Mutex" or "flock"
    unsigned procs = 0;
    uint64_t hold_ns = 0;
    uint64_t gap_ns = 0;       // spin outside the lock after each round
    double rounds_per_s = 0;   // all processes together
    double cpu_ns_per_round = 0;   // user and system time of all processes over all rounds
    double busy = 0;           // that CPU time over the run's length times the processes
    double min_share = 0;      // the smallest and largest process's part of the rounds,
    double max_share = 0;      // as multiples of a fair part (1 / procs)
    uint64_t errors = 0;
    bool failed = false;
};

// The table of the workload: rounds per second, nanoseconds per round (of one
// process's time) and the shares.
std::string lock_table(const std::vector<LockCase> &cases);

} // namespace wqbench

#endif
