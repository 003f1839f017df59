// The trace sink on Windows: a file opened for appending (FILE_APPEND_DATA makes
// each write land at the end, so several processes may share the file), else
// standard error. Each line is one write under a lock on the file that every
// process writing to it takes: an append alone is not atomic everywhere (under
// wine, lines of two processes interleave without it).
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_trace.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

// Standard error is looked up at each write (it may change); this value stands for it.
static const intptr_t k_stderr_sink = -2;

intptr_t sys_trace_stderr() { return k_stderr_sink; }

intptr_t sys_trace_open(const char *utf8_path) {
    int saved = errno;
    DWORD saved_error = GetLastError();
    std::wstring p;
    HANDLE h = INVALID_HANDLE_VALUE;
    if (win_path_utf8(utf8_path, p)) {
        // FILE_READ_DATA: a byte-range lock needs read or write access, and write
        // access (FILE_WRITE_DATA) would let a write land elsewhere than at the end.
        h = CreateFileW(p.c_str(), FILE_APPEND_DATA | FILE_READ_DATA,
                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    SetLastError(saved_error);
    errno = saved;
    return h != INVALID_HANDLE_VALUE ? (intptr_t)h : k_stderr_sink;
}

void sys_trace_close(intptr_t sink) {
    if (sink != k_stderr_sink && sink != 0 && sink != (intptr_t)INVALID_HANDLE_VALUE) CloseHandle((HANDLE)sink);
}

namespace {

// The byte that the writers of one trace file lock: far past any end the file
// reaches, so that the lock never covers bytes a write goes to.
const DWORD k_line_lock_offset_high = 0x7fffffff;

// Takes the line lock of a trace file, waiting at most about two seconds: a
// holder keeps it for one write, and the system drops it when a holder dies.
// False when it could not be had; the line then goes out unlocked rather than
// being lost or waiting without a bound.
bool lock_line(HANDLE h) {
    for (int attempt = 0; attempt < 2000; ++attempt) {
        OVERLAPPED ov = {};
        ov.OffsetHigh = k_line_lock_offset_high;
        if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) return true;
        if (GetLastError() != ERROR_LOCK_VIOLATION && GetLastError() != ERROR_IO_PENDING) return false;
        Sleep(attempt < 10 ? 0 : 1);
    }
    return false;
}

void unlock_line(HANDLE h) {
    OVERLAPPED ov = {};
    ov.OffsetHigh = k_line_lock_offset_high;
    UnlockFileEx(h, 0, 1, 0, &ov);
}

} // namespace

// REQUIRES: the process's sink lock held (one line at a time per process).
void sys_trace_write(intptr_t sink, const char *data, size_t n) {
    // Tracing must not disturb the caller's error numbers.
    int saved = errno;
    DWORD saved_error = GetLastError();
    const bool is_file = sink != k_stderr_sink;
    HANDLE h = is_file ? (HANDLE)sink : GetStdHandle(STD_ERROR_HANDLE);
    const bool locked = is_file && h && h != INVALID_HANDLE_VALUE && lock_line(h);
    size_t done = 0;
    while (h && h != INVALID_HANDLE_VALUE && done < n) {
        DWORD put = 0;
        size_t want = n - done;
        if (!WriteFile(h, data + done, want > 0x10000000u ? 0x10000000u : (DWORD)want, &put, nullptr) || put == 0)
            break;
        done += put;
    }
    if (locked) unlock_line(h);
    SetLastError(saved_error);
    errno = saved;
}

void sys_trace_prefix(char *buf, size_t size, int level) {
    if (!buf || size == 0) return;
    SYSTEMTIME st;
    GetSystemTime(&st);
    int n = snprintf(buf, size, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ [%lu] %d ", st.wYear, st.wMonth, st.wDay,
                     st.wHour, st.wMinute, st.wSecond, st.wMilliseconds, (unsigned long)GetCurrentProcessId(), level);
    if (n < 0) buf[0] = 0;
}

} // namespace wqutil

char *show_callstack(char *buf, size_t size) {
    if (!buf || size == 0) return buf;
    buf[0] = 0;
    int saved = errno;
    DWORD saved_error = GetLastError();
    void *frames[64];
    // Frame 0 would be this function itself.
    USHORT n = CaptureStackBackTrace(1, 64, frames, nullptr);
    size_t len = 0;
    for (USHORT i = 0; i < n && len + 1 < size; ++i) {
        // "module+0xoffset": enough to find the line with the module's debug data.
        char text[MAX_PATH + 64];
        HMODULE mod = nullptr;
        char name[MAX_PATH];
        name[0] = 0;
        if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                               (LPCWSTR)frames[i], &mod) &&
            GetModuleFileNameA(mod, name, sizeof(name)) > 0) {
            const char *base = strrchr(name, '\\');
            snprintf(text, sizeof(text), "%s+0x%llx", base ? base + 1 : name,
                     (unsigned long long)((uintptr_t)frames[i] - (uintptr_t)mod));
        } else {
            snprintf(text, sizeof(text), "%p", frames[i]);
        }
        const char *parts[2] = {i == 0 ? "" : " | ", text};
        for (const char *part : parts) {
            size_t k = strlen(part);
            if (k > size - 1 - len) k = size - 1 - len;
            memcpy(buf + len, part, k);
            len += k;
        }
    }
    buf[len] = 0;
    SetLastError(saved_error);
    errno = saved;
    return buf;
}
