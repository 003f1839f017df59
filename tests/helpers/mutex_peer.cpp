// Child process for the index mutex's cross-process tests. Usage:
//   mutex_peer count NAME FILE N      N times under the mutex: read the number in FILE,
//                                     write it back plus one; exit 5 when a lock fails
//   mutex_peer lock NAME              exit 0 when lock() holds (then unlocks), 4 when not
//   mutex_peer fork NAME REPORT       (POSIX) holds the mutex and forks; the child
//                                     writes what its calls answered into REPORT:
//                                     "lock=L unlock-kept=K reset=R try=T line=..."; once
//                                     this process has released, the child locks again
//                                     and appends " relock=1"
#include <stdlib.h>
#include <string.h>

#include <string>
#include <thread>

#include "support/test_support.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

int count(const char *name, const std::string &file, int n) {
    WQ_Mutex m(name);
    for (int i = 0; i < n; ++i) {
        WQ_Mutex_Hold h(m);
        if (!h.held()) return 5;
        long v = atol(wqtest::read_file(file).c_str());
        std::this_thread::yield();  // widens the window a missing exclusion would show in
        wqtest::write_file(file, std::to_string(v + 1));
    }
    return 0;
}

int lock_once(const char *name) {
    WQ_Mutex m(name);
    if (!m.lock()) return 4;
    m.unlock();
    return 0;
}

#ifndef _WIN32
std::string s_lines;

void keep_line(int level, const char *text, void *) {
    if (level == 0) s_lines += text;
}

// The child's side: every answer goes into the report; the exit code is 0 once
// the report is written.
int forked_child(WQ_Mutex &m, const std::string &report) {
    wq_set_trace_hook(keep_line, nullptr);
    const bool locked = m.lock();
    std::string line = s_lines;
    // The hold from before the fork is the parent's: this must not release it.
    m.unlock();
    const bool reset = m.reset_after_fork();
    const bool tried = m.try_lock();
    if (tried) m.unlock();
    wq_set_trace_hook(nullptr, nullptr);
    std::string r = "lock=" + std::to_string(locked) + " reset=" + std::to_string(reset) +
                    " try=" + std::to_string(tried) + " line=" + line;
    wqtest::write_file(report + ".tmp", r);
    rename((report + ".tmp").c_str(), report.c_str());
    // Waits for the parent's release: the child's own attachment meets the same mutex.
    const bool relocked = m.lock();
    if (relocked) m.unlock();
    wqtest::write_file(report + ".tmp", r + " relock=" + std::to_string(relocked));
    rename((report + ".tmp").c_str(), report.c_str());
    return 0;
}

int fork_with_hold(const char *name, const std::string &report) {
    WQ_Mutex m(name);
    if (!m.lock()) return 4;
    pid_t pid = fork();
    if (pid < 0) return 6;
    if (pid == 0) _exit(forked_child(m, report));
    const bool reported = wqtest::wait_for_file(report, 120000);
    m.unlock();
    if (!reported) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 9;
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return 7;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 8;
}
#endif

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return 100;
    const std::string cmd = argv[1];
    if (cmd == "count" && argc == 5) return count(argv[2], argv[3], atoi(argv[4]));
    if (cmd == "lock" && argc == 3) return lock_once(argv[2]);
#ifndef _WIN32
    if (cmd == "fork" && argc == 4) return fork_with_hold(argv[2], argv[3]);
#endif
    return 100;
}
