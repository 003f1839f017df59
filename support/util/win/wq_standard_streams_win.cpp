// Closed standard streams get the null device before anything else opens a file:
// the system's standard handle and the C runtime's stream both.
#include <windows.h>

#include <errno.h>
#include <io.h>
#include <stdio.h>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"

namespace {

bool handle_missing(DWORD which) {
    HANDLE h = GetStdHandle(which);
    return h == nullptr || h == INVALID_HANDLE_VALUE;
}

// The descriptor is tested first, because _fileno gives a negative value for a stream tied to no
// file and _get_osfhandle must not be handed one.
bool stream_missing(FILE *f) {
    int fd = _fileno(f);
    return fd < 0 || _get_osfhandle(fd) == (intptr_t)INVALID_HANDLE_VALUE;
}

} // namespace

// Returns a bit mask, bit i for stream i, and changes nothing: with input and error closed it is 1
// | 4 = 5, and 0 means all three are open.
int wq_closed_standard_streams() {
    static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    FILE *const streams[3] = {stdin, stdout, stderr};
    DWORD saved = GetLastError();
    int closed = 0;
    for (int i = 0; i < 3; ++i) {
        if (handle_missing(which[i]) || stream_missing(streams[i])) closed |= 1 << i;
    }
    SetLastError(saved);
    return closed;
}

// Returns 0 once no stream is missing, or -1 at the first failure; streams filled before that stay
// filled.
int wq_fill_closed_standard_streams() {
    static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    FILE *const streams[3] = {stdin, stdout, stderr};
    static const char *const modes[3] = {"rb", "wb", "wb"};
    DWORD saved = GetLastError();
    for (int i = 0; i < 3; ++i) {
        if (handle_missing(which[i])) {
            // Read and write access together let the same call serve input and output. On success
            // the handle stays open, as it is now the process's standard handle.
            HANDLE h = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                wqutil::win_set_errno(GetLastError());
                return -1;
            }
            if (!SetStdHandle(which[i], h)) {
                wqutil::win_set_errno(GetLastError());
                CloseHandle(h);
                return -1;
            }
        }
        // Tested apart from the handle, since either can be missing alone; freopen would close a
        // stream that still works.
        if (stream_missing(streams[i]) && !freopen("NUL", modes[i], streams[i])) return -1;
    }
    SetLastError(saved);
    return 0;
}
