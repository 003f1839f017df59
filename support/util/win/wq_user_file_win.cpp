// Output files that a user names: created with the system's default security,
// as any file a command-line program writes.
#include <windows.h>

#include <errno.h>

#include <new>
#include <string>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"

struct WQ_User_File {
    HANDLE handle;
};

// An existing file is emptied at once by CREATE_ALWAYS. The result owns the handle until
// wq_user_file_close.
WQ_User_File *wq_user_file_create(const char16_t *path) {
    std::wstring p;
    if (!wqutil::win_path(path, p)) return nullptr;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        wqutil::win_set_errno(GetLastError());
        return nullptr;
    }
    WQ_User_File *f = new (std::nothrow) WQ_User_File();
    // Without the object nothing could close h later; the file itself stays on disk, empty.
    if (!f) {
        CloseHandle(h);
        errno = ENOMEM;
        return nullptr;
    }
    f->handle = h;
    return f;
}

// Fewer than count bytes returned means errno is set; a null f writes nothing.
size_t wq_user_file_write(WQ_User_File *f, const void *buf, size_t count) {
    if (!f) {
        errno = EBADF;
        return 0;
    }
    return wqutil::win_write_all(f->handle, buf, count);
}

// Null counts as success. f is freed even when closing fails, so it must not be used again after
// -1.
int wq_user_file_close(WQ_User_File *f) {
    if (!f) return 0;
    bool ok = CloseHandle(f->handle) != 0;
    if (!ok) wqutil::win_set_errno(GetLastError());
    delete f;
    return ok ? 0 : -1;
}
