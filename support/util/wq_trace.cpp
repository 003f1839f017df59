// Trace output: settings read once from the environment, one sink shared by the
// process, and the latest level-0 text. Every function may be called from any
// thread, also during static construction and destruction.
#include "support/util/wq_trace.h"

#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <new>

#include "support/util/wq_util_internal.h"

namespace {

struct Trace_State {
    std::atomic<int> level{0};
    std::atomic<int> file_line{0};

    std::mutex sink_mutex;  // guards sink, hook and hook_ctx; serialises lines
    intptr_t sink = 0;
    wq_trace_hook hook = nullptr;
    void *hook_ctx = nullptr;

    std::mutex last_mutex;  // guards last
    char last[2048] = {0};
};

int parse_int(const char *s, int fallback) {
    if (!s || !*s) return fallback;
    char *end = nullptr;
    long v = strtol(s, &end, 10);
    if (end == s) return fallback;
    if (v > 1000000) v = 1000000;
    if (v < -1000000) v = -1000000;
    return (int)v;
}

Trace_State *make_state() {
    // Never destroyed: lines may still be written while other globals are torn down.
    alignas(Trace_State) static unsigned char storage[sizeof(Trace_State)];
    Trace_State *s = new (storage) Trace_State();
    s->level.store(parse_int(wqutil::sys_getenv("WQCACHE_TRACE_LEVEL"), 0));
    s->file_line.store(parse_int(wqutil::sys_getenv("WQCACHE_TRACE_FILE_LINE"), 0) != 0 ? 1 : 0);
    const char *file = wqutil::sys_getenv("WQCACHE_TRACE_FILE");
    s->sink = (file && *file) ? wqutil::sys_trace_open(file) : wqutil::sys_trace_stderr();
    return s;
}

Trace_State &state() {
    static Trace_State *s = make_state();
    return *s;
}

void copy_terminated(char *dst, size_t size, const char *src) {
    if (!dst || size == 0) return;
    size_t n = src ? strlen(src) : 0;
    if (n >= size) n = size - 1;
    if (n) memcpy(dst, src, n);
    dst[n] = 0;
}

} // namespace

int wq_trace_level() { return state().level.load(std::memory_order_relaxed); }

int wq_get_trace_file_line() { return state().file_line.load(std::memory_order_relaxed); }

void wq_trace_write(int level, const char *text, int /*flags*/) {
    Trace_State &s = state();
    if (!text) text = "";
    wq_trace_hook hook;
    void *ctx;
    {
        std::lock_guard<std::mutex> g(s.sink_mutex);
        hook = s.hook;
        ctx = s.hook_ctx;
    }
    if (hook) {  // called outside the lock: a hook may trace itself
        hook(level, text, ctx);
        return;
    }

    char prefix[96];
    wqutil::sys_trace_prefix(prefix, sizeof(prefix), level);
    size_t np = strlen(prefix), nt = strlen(text);
    // The whole line goes out in one write so that lines of several processes
    // appending to one file never interleave.
    char small[1024];
    char *line = small;
    size_t total = np + nt + 1;
    if (total > sizeof(small)) {
        line = (char *)malloc(total);
        if (!line) {  // no room for a copy: cut the text to the local buffer
            line = small;
            nt = sizeof(small) - np - 1;
            total = sizeof(small);
        }
    }
    memcpy(line, prefix, np);
    memcpy(line + np, text, nt);
    line[np + nt] = '\n';
    {
        std::lock_guard<std::mutex> g(s.sink_mutex);
        wqutil::sys_trace_write(s.sink, line, total);
    }
    if (line != small) free(line);
}

void wq_trace_input_error_msg(int level, const char *text) {
    if (level != 0) return;
    Trace_State &s = state();
    std::lock_guard<std::mutex> g(s.last_mutex);
    copy_terminated(s.last, sizeof(s.last), text);
}

void wq_last_input_error_msg(char *buf, size_t size) {
    Trace_State &s = state();
    std::lock_guard<std::mutex> g(s.last_mutex);
    copy_terminated(buf, size, s.last);
}

void wq_set_trace_level(int level) { state().level.store(level); }

void wq_set_trace_file_line(int on) { state().file_line.store(on ? 1 : 0); }

void wq_set_trace_file(const char *utf8_path) {
    Trace_State &s = state();
    intptr_t next = (utf8_path && *utf8_path) ? wqutil::sys_trace_open(utf8_path) : wqutil::sys_trace_stderr();
    intptr_t old;
    {
        std::lock_guard<std::mutex> g(s.sink_mutex);
        old = s.sink;
        s.sink = next;
    }
    wqutil::sys_trace_close(old);
}

void wq_set_trace_hook(wq_trace_hook hook, void *ctx) {
    Trace_State &s = state();
    std::lock_guard<std::mutex> g(s.sink_mutex);
    s.hook = hook;
    s.hook_ctx = ctx;
}
