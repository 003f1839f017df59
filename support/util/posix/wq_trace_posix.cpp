// The trace sink on POSIX: a descriptor opened for appending (several processes
// may share the file; each line is one write), else standard error.
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_trace.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

// Opens, writes and closes the trace sink, and builds the text that goes with it: a time prefix
// and a one-line call stack. A sink is a plain descriptor held in an intptr_t. sys_trace_open
// gives one, or standard error when the file cannot be opened, and sys_trace_close leaves standard
// error open. Opening, writing and show_callstack put errno back.
intptr_t sys_trace_stderr() { return STDERR_FILENO; }

intptr_t sys_trace_open(const char *utf8_path) {
    int saved = errno;
    int fd;
    do {
        fd = open(utf8_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    // A trace file that landed on number 2 would look like standard error to sys_trace_close and
    // stay open, so it is moved to 3 or above.
    fd = posix_fd_above_stdio(fd);
    errno = saved;
    return fd >= 0 ? fd : STDERR_FILENO;
}

void sys_trace_close(intptr_t sink) {
    if (sink != STDERR_FILENO && sink >= 0) close((int)sink);
}

void sys_trace_write(intptr_t sink, const char *data, size_t n) {
    // Tracing must not disturb the caller's error number.
    int saved = errno;
    size_t done = 0;
    while (done < n) {
        ssize_t w = write((int)sink, data + done, n - done);
        if (w < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (w == 0) break;
        done += (size_t)w;
    }
    errno = saved;
}

void sys_trace_prefix(char *buf, size_t size, int level) {
    if (!buf || size == 0) return;
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    struct tm tm;
    gmtime_r(&ts.tv_sec, &tm);
    int n = snprintf(buf, size, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ [%d] %d ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ts.tv_nsec / 1000000L, (int)getpid(), level);
    if (n < 0) buf[0] = 0;
}

} // namespace wqutil

char *show_callstack(char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    int saved = errno;
    void *frames[64];
    int n = backtrace(frames, 64);
    char **names = n > 0 ? backtrace_symbols(frames, n) : nullptr;
    size_t len = 0;
    // Frame 0 is this function itself.
    for (int i = 1; i < n && len + 1 < size; ++i) {
        char addr[2 + 2 * sizeof(void *) + 1];
        const char *name = names ? names[i] : nullptr;
        // Without symbol text, as when backtrace_symbols cannot allocate, the bare address stands
        // in.
        if (!name) {
            snprintf(addr, sizeof(addr), "%p", frames[i]);
            name = addr;
        }
        const char *sep = i == 1 ? "" : " | ";
        for (const char *parts[2] = {sep, name}, **pp = parts; pp != parts + 2; ++pp) {
            size_t k = strlen(*pp);
            // One byte stays free for the terminator: with size 16 and len 10, a part of 9 bytes
            // is cut to 5.
            if (k > size - 1 - len) k = size - 1 - len;
            memcpy(buf + len, *pp, k);
            len += k;
        }
    }
    buf[len] = 0;
    free(names);
    errno = saved;
    return buf;
}
