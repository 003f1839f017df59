// Child processes for tests and tools: posix_spawn with this process's
// environment plus extra entries.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "support/util/wq_platform.h"

// Starts a program as a child, then waits for it, signals it or ends it through the WQ_Process
// handle that the spawn returns. The wait and free calls collect the child through reap, which
// records the result once in the handle. From then on the signalling calls leave the pid alone,
// since the system may give the number to another process. A handle is used until wq_process_free,
// which also ends a child that still runs.
extern char **environ;

struct WQ_Process {
    pid_t pid = -1;
    bool reaped = false;
    // Stays -1 until a status is collected, and also when waitpid reports that there is no such
    // child.
    int exit_code = -1;
};

namespace {

// A normal exit gives its own code, a death by signal 128 plus the signal number: SIGKILL (9)
// gives 137.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Reaps p when it has ended (blocking when `block`); true once it is reaped.
bool reap(WQ_Process *p, bool block) {
    if (p->reaped) return true;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(p->pid, &status, block ? 0 : WNOHANG);
        if (r == p->pid) {
            if (!WIFEXITED(status) && !WIFSIGNALED(status)) continue;  // stopped/continued
            p->reaped = true;
            p->exit_code = decode_status(status);
            return true;
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) {  // not our child any more (ECHILD): nothing left to wait for
            p->reaped = true;
            return true;
        }
        // Reached when waitpid answers 0: with WNOHANG, the child has not ended yet.
        return false;
    }
}

int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Length of the part before '=': 4 for "PATH=/bin"; an entry without '=' counts whole.
size_t name_length(const char *entry) {
    const char *eq = strchr(entry, '=');
    return eq ? (size_t)(eq - entry) : strlen(entry);
}

} // namespace

WQ_Process *wq_spawn_to_files(const char *program, const char *const *argv, const char *const *env,
                              const char *stdout_path, const char *stderr_path) {
    if (!program || !argv) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        std::vector<char *> envp;
        for (char **e = environ; e && *e; ++e) {
            bool replaced = false;
            size_t n = name_length(*e);
            for (const char *const *x = env; x && *x; ++x) {
                // Equal lengths are required as well as equal bytes, so that PATH does not replace
                // PATHEXT.
                if (name_length(*x) == n && strncmp(*x, *e, n) == 0) {
                    replaced = true;
                    break;
                }
            }
            if (!replaced) envp.push_back(*e);
        }
        for (const char *const *x = env; x && *x; ++x) envp.push_back(const_cast<char *>(*x));
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        int err = posix_spawn_file_actions_init(&actions);
        if (err != 0) {
            errno = err;
            return nullptr;
        }
        const int out_flags = O_WRONLY | O_CREAT | O_TRUNC;
        if (stdout_path) err = posix_spawn_file_actions_addopen(&actions, 1, stdout_path, out_flags, 0600);
        if (err == 0 && stderr_path) err = posix_spawn_file_actions_addopen(&actions, 2, stderr_path, out_flags, 0600);
        // The handle is allocated before the spawn, so that running out of memory cannot leave a
        // running child that nobody can wait for.
        WQ_Process *p = err == 0 ? new (std::nothrow) WQ_Process() : nullptr;
        if (err == 0 && !p) err = ENOMEM;
        if (err == 0)
            err = posix_spawn(&p->pid, program, &actions, nullptr, const_cast<char *const *>(argv), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) {
            delete p;
            // The posix_spawn calls return their error number, so it is put into errno here, after
            // the cleanup.
            errno = err;
            return nullptr;
        }
        return p;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

// A negative timeout waits without limit and 0 asks once. On -1 for a timeout the child is left
// running and may be waited for again.
int wq_process_wait(WQ_Process *p, int timeout_ms, int *exit_code) {
    if (!p) return -1;
    if (timeout_ms < 0) {
        reap(p, true);
    } else {
        int64_t deadline = now_ms() + timeout_ms;
        unsigned pause = 1;
        while (!reap(p, false)) {
            int64_t left = deadline - now_ms();
            if (left <= 0) return -1;
            // The pause doubles from 1 to 32 ms and is cut to the time left, so that the last
            // sleep aims at the deadline.
            if (pause > left) pause = (unsigned)left;
            wq_sleep_ms(pause);
            if (pause < 20) pause *= 2;
        }
    }
    if (exit_code) *exit_code = p->exit_code;
    return 0;
}

void wq_process_kill(WQ_Process *p) {
    if (p && !p->reaped && p->pid > 0) kill(p->pid, SIGKILL);
}

int wq_process_stop(WQ_Process *p) {
    if (!p || p->reaped || p->pid <= 0) return -1;
    return kill(p->pid, SIGSTOP) == 0 ? 0 : -1;
}

int wq_process_continue(WQ_Process *p) {
    if (!p || p->reaped || p->pid <= 0) return -1;
    return kill(p->pid, SIGCONT) == 0 ? 0 : -1;
}

uint32_t wq_process_id(WQ_Process *p) { return p ? (uint32_t)p->pid : 0; }

void wq_process_free(WQ_Process *p) {
    if (!p) return;
    // A child that has ended already is only collected; otherwise SIGKILL makes the blocking reap
    // end, even for a stopped child.
    if (!p->reaped && !reap(p, false)) {
        kill(p->pid, SIGKILL);
        reap(p, true);
    }
    delete p;
}

std::string wq_self_exe_path() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, PATH_MAX);
    if (n <= 0) return std::string();
    // readlink writes no terminating zero, so the string is built from the returned length.
    return std::string(buf, (size_t)n);
}
