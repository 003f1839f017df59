// Windows files, errors and time of the platform layer. Files are opened by
// UTF-16 path without a sharing restriction (FILE_SHARE_READ | WRITE | DELETE),
// so that other processes may read, write, rename over or delete them meanwhile,
// as on POSIX. Windows error codes are turned into errno values.
#include <windows.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

// Wraps Win32 handles in unbuffered file objects and adds path, removal, rename, disk space, time
// and process helpers around them. wq_fopen widens the path, checks the levels of a cache tree for
// links, opens the handle and hands out an object that wq_fclose frees. Reads and writes go to the
// system in chunks, and failures become errno values through win_set_errno. Sequential writes,
// positioned writes and truncation share one process-wide size limit. File removal and rename try
// the by-handle calls with POSIX semantics first and then the older functions.
struct WQ_FILE {
    HANDLE h;
    int64_t size_at_open;   // what the open's own check found; -1 when it did not look
};

namespace wqutil {

// Callers pass GetLastError() before another system call can replace it. Several codes share one
// errno: a sharing violation and a pending delete both arrive as EACCES, so a caller cannot tell
// them from a refused permission. A code without a case becomes EIO.
void win_set_errno(unsigned long win_error) {
    int e;
    switch (win_error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_NO_MORE_FILES:
        e = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_DELETE_PENDING:
        e = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        e = EEXIST;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        e = ENOMEM;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        e = ENOSPC;
        break;
    case ERROR_DIR_NOT_EMPTY:
        e = ENOTEMPTY;
        break;
    case ERROR_INVALID_HANDLE:
        e = EBADF;
        break;
    case ERROR_INVALID_PARAMETER:
    case ERROR_NEGATIVE_SEEK:
        e = EINVAL;
        break;
    case ERROR_TOO_MANY_OPEN_FILES:
        e = EMFILE;
        break;
    case ERROR_DIRECTORY:
        e = ENOTDIR;
        break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
        e = EPIPE;
        break;
    default:
        e = EIO;
        break;
    }
    errno = e;
}

bool win_path(const char16_t *path, std::wstring &out) {
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    try {
        // Both character types hold 16-bit units on Windows, so the text is copied unit for unit.
        out.assign(reinterpret_cast<const wchar_t *>(path));
        // win_tree_levels_plain ends a level only at a backslash, so forward slashes must be gone
        // before it sees the path, or the levels between them would go unchecked.
        for (wchar_t &c : out)
            if (c == L'/') c = L'\\';
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

bool win_path_utf8(const char *utf8_path, std::wstring &out) {
    if (!utf8_path || !*utf8_path) {
        errno = ENOENT;
        return false;
    }
    try {
        std::u16string u = wq_utf8_to_utf16(utf8_path);
        return win_path(u.c_str(), out);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

// Unlike the two functions above, this keeps slashes as they are and lets a failed allocation
// reach the caller as an exception.
std::wstring win_wide(const std::string &utf8) {
    std::u16string u = wq_utf8_to_utf16(utf8.c_str());
    return std::wstring(reinterpret_cast<const wchar_t *>(u.c_str()), u.size());
}

// Asks about each level from the tree's root down to the parent of p, and refuses with ELOOP if
// one is a reparse point. With the root C:\cache and p C:\cache\ab\f, the prefixes end at 8 and 11
// units, so C:\cache and C:\cache\ab are looked at; 13 is the end and stops the loop. A caller
// that wants the last name checked too appends a backslash. A path outside a tree passes, with
// *in_tree false.
bool win_tree_levels_plain(const std::wstring &p, bool *in_tree) {
    if (in_tree) *in_tree = false;
    std::string utf8;
    try {
        std::u16string u(reinterpret_cast<const char16_t *>(p.c_str()), p.size());
        utf8 = wq_utf16_to_utf8(u.c_str());
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    const size_t root_len = tree_root_length(utf8);
    if (root_len == 0) return true;
    if (in_tree) *in_tree = true;
    // The root's own length in units: the UTF-8 prefix converted back.
    const size_t root_units = wq_utf8_to_utf16(utf8.substr(0, root_len).c_str()).size();
    // Counting starts in UTF-16 units because the UTF-8 length cannot index p: an "é" is two bytes
    // there but one unit here.
    for (size_t i = root_units; i <= p.size(); ++i) {
        if (i != root_units && i != p.size() && p[i] != L'\\') continue;
        if (i == p.size()) break;   // the last component: checked on its handle
        const std::wstring level = p.substr(0, i);
        if (level.empty()) continue;
        const DWORD a = GetFileAttributesW(level.c_str());
        // A level that cannot be queried, such as one not made yet, is let through; the caller's
        // own operation then meets it.
        if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = ELOOP;
            return false;
        }
    }
    return true;
}

size_t win_write_all(void *handle, const void *buf, size_t count) {
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done;
        // WriteFile takes its length as a DWORD, which a large size_t would not fit. At most 1 GiB
        // goes per call, so 2.5 GiB are written as 1, 1 and 0.5 GiB.
        const DWORD chunk = want > 0x40000000u ? 0x40000000u : (DWORD)want;
        DWORD put = 0;
        if (!WriteFile((HANDLE)handle, (const char *)buf + done, chunk, &put, nullptr)) {
            win_set_errno(GetLastError());
            break;
        }
        // A call that succeeds but moves nothing would otherwise keep this loop running for ever.
        if (put == 0) {
            errno = EIO;
            break;
        }
        done += put;
    }
    return done;
}

} // namespace wqutil

namespace {

// The by-handle classes and flags of Windows 10 1607 and later, named here since
// the build targets older headers. The system answers ERROR_INVALID_PARAMETER (or
// another refusal) where they are unknown, and the callers fall back.
const FILE_INFO_BY_HANDLE_CLASS k_disposition_info_ex = (FILE_INFO_BY_HANDLE_CLASS)21;
const FILE_INFO_BY_HANDLE_CLASS k_rename_info_ex = (FILE_INFO_BY_HANDLE_CLASS)22;
const DWORD k_disposition_delete_posix = 0x1 | 0x2;  // DELETE | POSIX_SEMANTICS
const DWORD k_rename_replace_posix = 0x1 | 0x2;      // REPLACE_IF_EXISTS | POSIX_SEMANTICS

// A directory cannot be opened this way, since that takes FILE_FLAG_BACKUP_SEMANTICS. posix_delete
// and posix_rename then return false, and their callers turn to the older functions.
HANDLE open_for_delete(const std::wstring &p) {
    // FILE_FLAG_OPEN_REPARSE_POINT: a link is acted on itself, never its target.
    return CreateFileW(p.c_str(), DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

// Removes the name at once even while others have the file open (their handles
// stay valid), so that a new file of that name can be made right away, as on
// POSIX. False when the system cannot do that; the caller then uses DeleteFileW.
bool posix_delete(const std::wstring &p) {
    HANDLE h = open_for_delete(p);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD flags = k_disposition_delete_posix;
    BOOL ok = SetFileInformationByHandle(h, k_disposition_info_ex, &flags, sizeof(flags));
    // With POSIX semantics the name disappears when this handle closes, so it is free again before
    // the function returns.
    CloseHandle(h);
    return ok != FALSE;
}

// Renames from over to, also while others have `to` open, as rename(2) does.
bool posix_rename(const std::wstring &from, const std::wstring &to) {
    struct Rename_Info {  // the layout of FILE_RENAME_INFO with its Flags member
        DWORD flags;
        HANDLE root;
        DWORD name_bytes;
        WCHAR name[1];
    };
    // The target must be a full path: the system resolves it without a root handle.
    DWORD n = GetFullPathNameW(to.c_str(), 0, nullptr, nullptr);
    if (n == 0) return false;
    std::vector<wchar_t> full(n + 1);
    // The first call counts the terminator and this one does not: for C:\a\b they give 7 and 6. A
    // result that no longer fits, as when the current directory changed in between, is given up.
    n = GetFullPathNameW(to.c_str(), (DWORD)full.size(), full.data(), nullptr);
    if (n == 0 || n >= full.size()) return false;
    // The structure already holds one name unit, so the zeroed buffer has room for a terminator
    // after the n units copied. name_bytes leaves the terminator out and counts bytes: six units
    // give 12.
    size_t bytes = sizeof(Rename_Info) + n * sizeof(WCHAR);
    std::vector<unsigned char> buf(bytes, 0);
    Rename_Info *info = reinterpret_cast<Rename_Info *>(buf.data());
    info->flags = k_rename_replace_posix;
    info->root = nullptr;
    info->name_bytes = n * sizeof(WCHAR);
    memcpy(info->name, full.data(), n * sizeof(WCHAR));
    HANDLE h = open_for_delete(from);
    if (h == INVALID_HANDLE_VALUE) return false;
    BOOL ok = SetFileInformationByHandle(h, k_rename_info_ex, info, (DWORD)bytes);
    CloseHandle(h);
    return ok != FALSE;
}

} // namespace

// The size no file may grow past through wq_fwrite or wq_ftruncate of this
// process (wq_limit_file_size); no limit at first.
std::atomic<uint64_t> g_file_size_limit{UINT64_MAX};

// ---- errors ----------------------------------------------------------------

int wq_errno() { return errno; }

void wq_set_errno(int err) { errno = err; }

const char *wq_strerror(int err) {
    // Each thread has its own buffer, so a message holds until the same thread calls again; a
    // caller that needs two at once must copy the first.
    thread_local char buf[256];
    int saved = errno;
    buf[0] = 0;
    if (strerror_s(buf, sizeof(buf), err) != 0 || !buf[0]) snprintf(buf, sizeof(buf), "error %d", err);
    errno = saved;
    return buf;
}

// ---- files -----------------------------------------------------------------

WQ_FILE *wq_fopen(const char16_t *path, const char *mode) {
    std::wstring p;
    if (!wqutil::win_path(path, p)) return nullptr;
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    // Only the spellings below are taken. Text and append modes get EINVAL here, before anything
    // on disk is touched.
    DWORD access, disposition;
    if (strcmp(mode, "rb") == 0) {
        access = GENERIC_READ;
        disposition = OPEN_EXISTING;
    } else if (strcmp(mode, "r+b") == 0 || strcmp(mode, "rb+") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = OPEN_EXISTING;
    } else if (strcmp(mode, "wb") == 0) {
        access = GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    } else if (strcmp(mode, "w+b") == 0 || strcmp(mode, "wb+") == 0) {
        access = GENERIC_READ | GENERIC_WRITE;
        disposition = CREATE_ALWAYS;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    bool in_tree = false;
    if (!wqutil::win_tree_levels_plain(p, &in_tree)) return nullptr;
    DWORD flags = FILE_ATTRIBUTE_NORMAL;
    if (in_tree) {
        // The name itself is opened, never what a link there points to; a new
        // file replaces whatever had the name (CREATE_NEW after the removal).
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
        if (disposition == CREATE_ALWAYS) {
            if (!posix_delete(p) && !DeleteFileW(p.c_str())) {
                const DWORD e = GetLastError();
                if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) {
                    wqutil::win_set_errno(e);
                    return nullptr;
                }
            }
            // If another process makes the name again after the removal, CREATE_NEW fails with
            // EEXIST instead of opening that process's file.
            disposition = CREATE_NEW;
        }
    }
    HANDLE h = CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           disposition, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        wqutil::win_set_errno(GetLastError());
        return nullptr;
    }
    int64_t size = -1;
    if (in_tree) {
        BY_HANDLE_FILE_INFORMATION info;
        // The walk above left out the last component, so it is checked here. Asking the open
        // handle rather than the name means that the object checked is the one used, even if the
        // name changes meanwhile.
        if (!GetFileInformationByHandle(h, &info) ||
            (info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
            CloseHandle(h);
            errno = ELOOP;
            return nullptr;
        }
        // The size comes in two 32-bit halves: high 1 and low 5 make 4294967301. The cast before
        // the shift is needed, since a DWORD has no room for it.
        size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    }
    // From here the object owns the handle. If it cannot be allocated, nobody else would close the
    // handle, so that is done at once.
    WQ_FILE *f = new (std::nothrow) WQ_FILE{h, size};
    if (!f) {
        CloseHandle(h);
        errno = ENOMEM;
    }
    return f;
}

int wq_fclose(WQ_FILE *f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    BOOL ok = CloseHandle(f->h);
    if (!ok) wqutil::win_set_errno(GetLastError());
    // The object is freed even when closing failed, so f must not be used or closed again after
    // either result.
    delete f;
    return ok ? 0 : -1;
}

int wq_fseek(WQ_FILE *f, int64_t offset, int whence) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    DWORD method;
    switch (whence) {
    case SEEK_SET: method = FILE_BEGIN; break;
    case SEEK_CUR: method = FILE_CURRENT; break;
    case SEEK_END: method = FILE_END; break;
    default: errno = EINVAL; return -1;
    }
    LARGE_INTEGER dist;
    dist.QuadPart = offset;
    // A position past the end of the file is accepted; one before its start is refused and arrives
    // as EINVAL.
    if (!SetFilePointerEx(f->h, dist, nullptr, method)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    return 0;
}

int64_t wq_ftell(WQ_FILE *f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    LARGE_INTEGER zero, pos;
    zero.QuadPart = 0;
    // A move by zero from the current place changes nothing and reports where the pointer stands.
    if (!SetFilePointerEx(f->h, zero, &pos, FILE_CURRENT)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    return (int64_t)pos.QuadPart;
}

size_t wq_fread(void *buf, size_t count, WQ_FILE *f) {
    if (!f || (!buf && count)) {
        errno = EINVAL;
        return 0;
    }
    size_t done = 0;
    while (done < count) {
        size_t want = count - done;
        DWORD chunk = want > 0x40000000u ? 0x40000000u : (DWORD)want;
        DWORD got = 0;
        if (!ReadFile(f->h, (char *)buf + done, chunk, &got, nullptr)) {
            wqutil::win_set_errno(GetLastError());
            break;
        }
        // errno is left alone here and set only by a failure, so a caller that must tell the two
        // apart on a short count clears errno first.
        if (got == 0) break;  // end of file
        done += got;
    }
    return done;
}

size_t wq_fwrite(const void *buf, size_t count, WQ_FILE *f) {
    if (!f || (!buf && count)) {
        errno = EINVAL;
        return 0;
    }
    // Under a size limit a write stops at it, as under RLIMIT_FSIZE: what fits is
    // written, and the rest fails with EFBIG.
    size_t allowed = count;
    const uint64_t limit = g_file_size_limit.load(std::memory_order_relaxed);
    if (limit != UINT64_MAX && count) {
        LARGE_INTEGER zero, pos;
        zero.QuadPart = 0;
        if (!SetFilePointerEx(f->h, zero, &pos, FILE_CURRENT)) {
            wqutil::win_set_errno(GetLastError());
            return 0;
        }
        const uint64_t at = (uint64_t)pos.QuadPart;
        if (at >= limit) {
            errno = EFBIG;
            return 0;
        }
        // With a limit of 100, a position of 90 and a count of 30, allowed becomes 10: those bytes
        // are written, 10 is returned and errno is EFBIG. Since at is below limit here, the
        // subtraction cannot wrap, while at + count could.
        if (count > limit - at) allowed = (size_t)(limit - at);
    }
    const size_t done = wqutil::win_write_all(f->h, buf, allowed);
    // When the write itself stopped short of allowed, the errno from win_write_all is kept.
    if (done == allowed && allowed < count) errno = EFBIG;
    return done;
}

int wq_ftruncate(WQ_FILE *f, int64_t length) {
    if (!f || length < 0) {
        errno = EINVAL;
        return -1;
    }
    // The new length alone decides, not whether the file shrinks: under a limit of 100, cutting a
    // file of 300 bytes to 200 is refused too.
    if ((uint64_t)length > g_file_size_limit.load(std::memory_order_relaxed)) {
        errno = EFBIG;
        return -1;
    }
    // SetEndOfFile cuts or extends at the file pointer; the caller's position is kept,
    // as ftruncate keeps it.
    LARGE_INTEGER zero, here, to;
    zero.QuadPart = 0;
    to.QuadPart = length;
    if (!SetFilePointerEx(f->h, zero, &here, FILE_CURRENT) || !SetFilePointerEx(f->h, to, nullptr, FILE_BEGIN)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    BOOL ok = SetEndOfFile(f->h);
    // Taken before the pointer is moved back, as that call may replace the last error.
    DWORD err = GetLastError();
    SetFilePointerEx(f->h, here, nullptr, FILE_BEGIN);
    if (!ok) {
        wqutil::win_set_errno(err);
        return -1;
    }
    return 0;
}

int64_t wq_fsize(WQ_FILE *f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    LARGE_INTEGER size;
    if (!GetFileSizeEx(f->h, &size)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    return (int64_t)size.QuadPart;
}

namespace {

// One positioned transfer of at most 1 GiB; the bytes done, 0 and errno on failure.
DWORD positioned(HANDLE h, void *rbuf, const void *wbuf, DWORD chunk, int64_t offset) {
    OVERLAPPED ov;
    memset(&ov, 0, sizeof(ov));
    // The offset is handed over in two halves: 0x100000010 gives Offset 0x10 and OffsetHigh 1. The
    // handles from wq_fopen are not opened for overlapped use, so the call waits until the
    // transfer is done. The system also moves the file pointer, so wq_fread or wq_fwrite must not
    // count on the position from before a positioned call.
    ov.Offset = (DWORD)((uint64_t)offset & 0xFFFFFFFFu);
    ov.OffsetHigh = (DWORD)((uint64_t)offset >> 32);
    DWORD n = 0;
    // The caller gives exactly one of the two buffers, and that picks the direction.
    const BOOL ok = rbuf ? ReadFile(h, rbuf, chunk, &n, &ov) : WriteFile(h, wbuf, chunk, &n, &ov);
    if (!ok) {
        const DWORD e = GetLastError();
        // Reading at or past the end is not a failure and leaves errno as it was; win_set_errno
        // would have made it EIO.
        if (e != ERROR_HANDLE_EOF) wqutil::win_set_errno(e);
        return 0;
    }
    return n;
}

} // namespace

size_t wq_fpread(WQ_FILE *f, void *buf, size_t count, int64_t offset) {
    if (!f || (!buf && count) || offset < 0) {
        errno = EINVAL;
        return 0;
    }
    size_t done = 0;
    while (done < count) {
        const size_t want = count - done;
        const DWORD chunk = want > 0x40000000u ? 0x40000000u : (DWORD)want;
        const DWORD got = positioned(f->h, (char *)buf + done, nullptr, chunk, offset + (int64_t)done);
        // Zero stands for the end of the file or a failure; either way the bytes read so far are
        // still counted.
        if (got == 0) break;
        done += got;
    }
    return done;
}

size_t wq_fpwrite(WQ_FILE *f, const void *buf, size_t count, int64_t offset) {
    if (!f || (!buf && count) || offset < 0) {
        errno = EINVAL;
        return 0;
    }
    size_t allowed = count;
    const uint64_t limit = g_file_size_limit.load(std::memory_order_relaxed);
    if (limit != UINT64_MAX && count) {
        if ((uint64_t)offset >= limit) {
            errno = EFBIG;
            return 0;
        }
        // offset is below limit here, so the subtraction cannot wrap: limit 100, offset 96 and
        // count 10 leave 4 bytes.
        if (count > limit - (uint64_t)offset) allowed = (size_t)(limit - (uint64_t)offset);
    }
    size_t done = 0;
    while (done < allowed) {
        const size_t want = allowed - done;
        const DWORD chunk = want > 0x40000000u ? 0x40000000u : (DWORD)want;
        const DWORD put = positioned(f->h, nullptr, (const char *)buf + done, chunk, offset + (int64_t)done);
        if (put == 0) {
            if (errno == 0) errno = EIO;
            break;
        }
        done += put;
    }
    if (done == allowed && allowed < count) errno = EFBIG;
    return done;
}

// This is the size seen when the file was opened and does not follow later writes; it is -1 for a
// file outside a cache tree. wq_fsize asks for the present size.
int64_t wq_fsize_at_open(WQ_FILE *f) { return f ? f->size_at_open : -1; }

// Both answers come from one query on the handle. A link count of zero means that the file no
// longer has a name, though the handle still works. Either pointer may be null.
int wq_fstate(WQ_FILE *f, int64_t *size, bool *linked) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(f->h, &info)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    if (size) *size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
    if (linked) *linked = info.nNumberOfLinks > 0;
    return 0;
}

// A file held open here cannot be renamed over everywhere (older systems, other
// file systems, wine): the cache reopens its index file for each operation.
bool wq_open_files_replaceable() { return false; }

// Windows keeps no directories open between calls.
void wq_tree_forget_dirs() {}

namespace {

// The attributes of what path names, which is not a directory; -1 (errno set)
// otherwise. `p` gets the path as Windows takes it.
int file_attributes(const char16_t *path, std::wstring &p, WIN32_FILE_ATTRIBUTE_DATA &data) {
    if (!wqutil::win_path(path, p)) return -1;
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        errno = EISDIR;
        return -1;
    }
    return 0;
}

} // namespace

int wq_stat_mtime(const char16_t *path, int64_t *seconds) {
    std::wstring p;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (file_attributes(path, p, data) != 0) return -1;
    // 100-ns intervals since 1601 to seconds since 1970.
    const uint64_t t = ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
    if (seconds) *seconds = (int64_t)(t / 10000000ull) - 11644473600ll;
    return 0;
}

int wq_stat_size(const char16_t *path, int64_t *size) {
    std::wstring p;
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (file_attributes(path, p, data) != 0) return -1;
    if (data.dwFileAttributes & (FILE_ATTRIBUTE_DEVICE | FILE_ATTRIBUTE_REPARSE_POINT)) {
        // A link is looked at through its target, as stat does.
        HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        if (h == INVALID_HANDLE_VALUE) {
            wqutil::win_set_errno(GetLastError());
            return -1;
        }
        BY_HANDLE_FILE_INFORMATION info;
        BOOL ok = GetFileInformationByHandle(h, &info);
        DWORD err = GetLastError();
        CloseHandle(h);
        if (!ok) {
            wqutil::win_set_errno(err);
            return -1;
        }
        if (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            errno = EISDIR;
            return -1;
        }
        if (size) *size = (int64_t)(((uint64_t)info.nFileSizeHigh << 32) | info.nFileSizeLow);
        return 0;
    }
    if (size) *size = (int64_t)(((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow);
    return 0;
}

int wq_remove_directory(const char16_t *path) {
    std::wstring p;
    if (!wqutil::win_path(path, p)) return -1;
    if (!wqutil::win_tree_levels_plain(p, nullptr)) return -1;
    // Only an empty directory goes; one with entries comes back as ENOTEMPTY. A directory link is
    // removed itself and its target stays.
    if (!RemoveDirectoryW(p.c_str())) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    return 0;
}

int wq_remove_file(const char16_t *path) {
    std::wstring p;
    if (!wqutil::win_path(path, p)) return -1;
    if (!wqutil::win_tree_levels_plain(p, nullptr)) return -1;
    DWORD attrs = GetFileAttributesW(p.c_str());
    // Asked first so that a directory gets EISDIR rather than the EACCES that DeleteFileW would
    // lead to. A missing file passes this test and gets ENOENT further down.
    if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        errno = EISDIR;
        return -1;
    }
    if (posix_delete(p)) return 0;
    if (!DeleteFileW(p.c_str())) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    return 0;
}

int wq_rename_file(const char16_t *from, const char16_t *to) {
    std::wstring a, b;
    if (!wqutil::win_path(from, a) || !wqutil::win_path(to, b)) return -1;
    if (posix_rename(a, b)) return 0;
    // Without MOVEFILE_COPY_ALLOWED a move to another volume is refused rather than done as a
    // copy. That error has no case in win_set_errno, so it arrives as EIO.
    if (!MoveFileExW(a.c_str(), b.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    return 0;
}

// Windows makes no unnamed file that can be named later: the caller writes
// under a name of its own and renames it with wq_rename_new.
WQ_FILE *wq_fopen_unnamed(const char16_t *, bool *refused) {
    *refused = true;
    return nullptr;
}

int wq_flink(WQ_FILE *, const char16_t *) {
    errno = ENOTSUP;
    return -1;
}

int wq_rename_new(const char16_t *from, const char16_t *to) {
    std::wstring a, b;
    if (!wqutil::win_path(from, a) || !wqutil::win_path(to, b)) return -1;
    if (!wqutil::win_tree_levels_plain(b, nullptr)) return -1;
    // Without MOVEFILE_REPLACE_EXISTING a taken name fails the move.
    if (MoveFileExW(a.c_str(), b.c_str(), 0)) return 0;
    const DWORD e = GetLastError();
    const DWORD attrs = GetFileAttributesW(b.c_str());
    if (attrs != INVALID_FILE_ATTRIBUTES) {
        errno = (attrs & FILE_ATTRIBUTE_DIRECTORY) ? EISDIR : EEXIST;
        return -1;
    }
    wqutil::win_set_errno(e);
    return -1;
}

void wq_refuse_unnamed_files(bool) {}

int wq_limit_file_size(uint64_t bytes) {
    // Holds from the next write or truncation on and cuts no existing file; UINT64_MAX lifts the
    // limit again.
    g_file_size_limit.store(bytes, std::memory_order_relaxed);
    return 0;
}

WQ_FILE *wq_fopen_undeletable(const char16_t *path) {
    std::wstring p;
    if (!wqutil::win_path(path, p)) return nullptr;
    HANDLE h = CreateFileW(p.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        wqutil::win_set_errno(GetLastError());
        return nullptr;
    }
    WQ_FILE *f = new (std::nothrow) WQ_FILE{h, -1};
    if (!f) {
        CloseHandle(h);
        errno = ENOMEM;
    }
    return f;
}

bool wq_shared_state_in_root() { return false; }

int wq_dir_writable(const char16_t *path) {
    std::wstring p;
    if (!path || !wqutil::win_path(path, p)) return -1;
    const DWORD a = GetFileAttributesW(p.c_str());
    if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY) == 0) return -1;
    return 1;   // a directory's read-only attribute does not keep files out of it
}

int wq_disk_free_bytes(const char16_t *path, uint64_t *free_bytes) {
    // Read at every call, so that a test can move the limit while it runs.
    const char *fake = wqutil::sys_getenv("WQCACHE_TEST_FREE_BYTES");
    // strtoull would also accept leading blanks and a sign, and turn "-1" into a huge number, so
    // the first character must be a digit.
    if (fake && *fake >= '0' && *fake <= '9') {
        char *end = nullptr;
        // strtoull tells an overflow only through errno, which must therefore be zero beforehand.
        // "500" is taken as it stands; "500k" leaves end at the k, and the real disk is asked.
        errno = 0;
        unsigned long long v = strtoull(fake, &end, 10);
        if (errno == 0 && end && *end == 0) {
            if (free_bytes) *free_bytes = (uint64_t)v;
            return 0;
        }
    }
    std::wstring p;
    if (!wqutil::win_path(path, p)) return -1;
    ULARGE_INTEGER avail, total, total_free;
    if (!GetDiskFreeSpaceExW(p.c_str(), &avail, &total, &total_free)) {
        wqutil::win_set_errno(GetLastError());
        return -1;
    }
    // The free space of the whole volume; avail can be smaller where the user has a quota.
    if (free_bytes) *free_bytes = (uint64_t)total_free.QuadPart;
    return 0;
}

// ---- time, processes --------------------------------------------------------

int64_t wq_time_now() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    // The fraction of a second is dropped by the division: a count of 116444736000000000 gives
    // 11644473600 seconds and so 0, the start of 1970.
    uint64_t t = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
    // 100 ns units since 1601-01-01; 11644473600 s lie between 1601 and 1970.
    return (int64_t)(t / 10000000ULL) - 11644473600LL;
}

uint64_t wq_monotonic_us() {
    LARGE_INTEGER freq, now;
    QueryPerformanceFrequency(&freq);
    QueryPerformanceCounter(&now);
    const uint64_t f = (uint64_t)freq.QuadPart, n = (uint64_t)now.QuadPart;
    return n / f * 1000000u + n % f * 1000000u / f;
}

uint32_t wq_current_pid() { return (uint32_t)GetCurrentProcessId(); }

// Leaves both the last error and errno as it found them, so it can be called in the middle of
// error handling.
bool wq_process_alive(uint32_t pid) {
    if (pid == 0) return false;
    DWORD saved_error = GetLastError();
    int saved = errno;
    bool alive;
    // SYNCHRONIZE is needed for the wait below. Where it is denied, a handle without it is asked
    // for; the wait on that one fails, and the exit code decides.
    HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, (DWORD)pid);
    if (!h && GetLastError() == ERROR_ACCESS_DENIED)
        h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, (DWORD)pid);
    if (!h) {
        // No such process answers ERROR_INVALID_PARAMETER; any other refusal means
        // that something by that id is there.
        alive = GetLastError() != ERROR_INVALID_PARAMETER;
    } else {
        DWORD code = 0;
        // A timeout of zero only asks. A process object is signalled once the process has ended,
        // even while open handles keep the object itself around.
        DWORD w = WaitForSingleObject(h, 0);
        if (w == WAIT_OBJECT_0) {
            alive = false;
        } else if (w == WAIT_TIMEOUT) {
            alive = true;
        } else {
            // STILL_ACTIVE is 259, which a finished process may also have returned, so the exit
            // code serves only when the wait gave no answer. If it cannot be read, the process
            // counts as alive.
            alive = !GetExitCodeProcess(h, &code) || code == STILL_ACTIVE;
        }
        CloseHandle(h);
    }
    SetLastError(saved_error);
    errno = saved;
    return alive;
}

// Zero gives up only the rest of the time slice, while 0xFFFFFFFF is INFINITE and does not return.
void wq_sleep_ms(unsigned ms) { Sleep(ms); }

// ---- internal seams ---------------------------------------------------------

namespace wqutil {

// "C:file" and "\dir" are not absolute here, since they depend on the current directory or drive.
bool sys_is_absolute(const std::string &p) {
    // "C:\..." or "C:/...", or a UNC path "\\server\share".
    if (p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
        (p[2] == '\\' || p[2] == '/'))
        return true;
    return p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
}

std::string sys_home_dir() {
    const char *home = sys_getenv("USERPROFILE");
    // An unset and an empty variable look the same to the caller: both give an empty string,
    // meaning no home directory.
    if (home && *home) return home;
    return std::string();
}

} // namespace wqutil

const unsigned char *wq_fmap_read(WQ_FILE *f, uint64_t size) {
    if (!f || size == 0 || size > (uint64_t)SIZE_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    HANDLE m = CreateFileMappingW(f->h, nullptr, PAGE_READONLY, (DWORD)(size >> 32), (DWORD)size, nullptr);
    if (!m) {
        wqutil::win_set_errno(GetLastError());
        return nullptr;
    }
    void *p = MapViewOfFile(m, FILE_MAP_READ, 0, 0, (SIZE_T)size);
    const DWORD err = GetLastError();
    // The view keeps the mapping object alive.
    CloseHandle(m);
    if (!p) {
        wqutil::win_set_errno(err);
        return nullptr;
    }
    return (const unsigned char *)p;
}

void wq_funmap(const unsigned char *data, uint64_t) {
    if (data) (void)UnmapViewOfFile(data);
}
