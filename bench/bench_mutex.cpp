// Workload 4, the child's side and the table.
#include "bench_mutex.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <sstream>

#include "bench_os.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"

namespace wqbench {

namespace {

// The same string goes to WQ_Mutex in each child that runs the mutex op. Children that used
// different names would have nothing to contend for.
const char mutex_name[] = "wqbench_mutex";

// Busy for `ns`: a short index operation, without a system call.
void hold_for(uint64_t ns) {
    // Without this return a zero hold would still cost two clock readings, and the case without a
    // hold would measure the clock.
    if (ns == 0) return;
    const uint64_t until = now_ns() + ns;
    while (now_ns() < until) {
    }
}

// Has the same lock() and unlock() shape as WQ_Mutex, so that rounds() takes either. An flock
// belongs to the open file description, so each process has to open the file itself for the locks
// to exclude one another.
struct Flock_Lock {
    int fd = -1;
    explicit Flock_Lock(const std::string &path) { fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }
    ~Flock_Lock() {
        if (fd >= 0) close(fd);
    }
    bool lock() { return flock(fd, LOCK_EX) == 0; }
    void unlock() { flock(fd, LOCK_UN); }
};

template <class Lock>
void rounds(Lock &l, const WorkerArgs &a, WorkerResult *res) {
    const CpuTimes cpu0 = cpu_times();
    // a.ops is in milliseconds: 250 gives an end 250,000,000 ns after start_ns. The caller must
    // therefore have set start_ns already.
    const uint64_t end = res->start_ns + a.ops * 1000000ull;
    // The clock is read once every 64 rounds: the uncontended round is shorter
    // than a reading of it.
    for (;;) {
        for (int k = 0; k < 64; ++k) {
            if (!l.lock()) {
                ++res->errors;
                // A round without the lock must not spin or unlock. It counts as an error and not
                // in ops.
                continue;
            }
            hold_for(a.size);
            l.unlock();
            ++res->ops;
            hold_for(a.rounds);
        }
        if (now_ns() >= end) break;
    }
    res->end_ns = now_ns();
    const CpuTimes cpu1 = cpu_times();
    // The fields are unsigned and cpu_times() answers zeros when getrusage fails, so a plain
    // difference could wrap to a huge figure.
    res->user_ns = cpu1.user_ns > cpu0.user_ns ? cpu1.user_ns - cpu0.user_ns : 0;
    res->sys_ns = cpu1.sys_ns > cpu0.sys_ns ? cpu1.sys_ns - cpu0.sys_ns : 0;
}

} // namespace

// Answers 0 on success, 3 when the lock cannot be set up, 4 when await_start() fails and 5 when
// the result cannot be written. An op other than "mutex" runs the flock side.
int run_lock_rounds(const WorkerArgs &a) {
    WorkerResult res;
    if (a.op == "mutex") {
        wqcfg_set_cache_dir(a.root.c_str());
        WQ_Mutex m(mutex_name);
        // Attached before the clock starts: the set-up is not what is measured.
        if (!m.lock()) return 3;
        m.unlock();
        if (!await_start(a)) return 4;
        res.start_ns = now_ns();
        rounds(m, a, &res);
    } else {
        Flock_Lock f(a.root + "/flock");
        if (f.fd < 0) return 3;
        if (!await_start(a)) return 4;
        res.start_ns = now_ns();
        rounds(f, a, &res);
    }
    return write_result(a, res) ? 0 : 5;
}

std::string lock_table(const std::vector<LockCase> &cases) {
    std::ostringstream t;
    t << "Workload 4: the index mutex (WQ_Mutex) and one flock round on a file, lock and unlock\n"
         "rounds; a hold is a busy spin under the lock; shares are each process's part of the rounds\n"
         "as a multiple of a fair part (1.00 = fair); CPU is the user and system time of all processes\n"
         "per round, busy that time over the run's length times the processes (spinning counts, sleeping\n"
         "in the kernel does not)\n\n";
    char line[256];
    snprintf(line, sizeof line, "%-9s %5s %8s %8s %14s %10s %15s %10s %6s\n", "lock", "procs", "hold", "gap",
             "rounds/s", "ns/round", "shares min-max", "CPU ns", "busy");
    t << line;
    for (const LockCase &c : cases) {
        if (c.failed) {
            snprintf(line, sizeof line, "%-9s %5u %5llu ns %5llu ns  FAILED\n", c.lock.c_str(), c.procs,
                     (unsigned long long)c.hold_ns, (unsigned long long)c.gap_ns);
            t << line;
            continue;
        }
        // 4,000,000 rounds per second give 250 ns. A rate of zero gives 0 here instead of a
        // division by zero.
        const double ns_per_round = c.rounds_per_s > 0 ? 1e9 / c.rounds_per_s : 0;
        snprintf(line, sizeof line, "%-9s %5u %5llu ns %5llu ns %14.0f %10.1f %10.2f-%.2f %10.1f %5.0f%%%s\n",
                 c.lock.c_str(), c.procs, (unsigned long long)c.hold_ns, (unsigned long long)c.gap_ns, c.rounds_per_s,
                 ns_per_round, c.min_share, c.max_share, c.cpu_ns_per_round, c.busy * 100,
                 c.errors ? "  errors" : "");
        t << line;
    }
    return t.str();
}

} // namespace wqbench
