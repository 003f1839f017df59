// Whether a standard stream is a terminal (tools show progress only there): a
// console handle answers GetConsoleMode, a file or a pipe does not.
#include <windows.h>

#include "support/util/wq_platform.h"

bool wq_is_terminal(int stream) {
    static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    if (stream < 0 || stream > 2) return false;
    HANDLE h = GetStdHandle(which[stream]);
    if (!h || h == INVALID_HANDLE_VALUE) return false;
    DWORD saved = GetLastError();
    DWORD mode = 0;
    bool console = GetFileType(h) == FILE_TYPE_CHAR && GetConsoleMode(h, &mode);
    SetLastError(saved);
    return console;
}
