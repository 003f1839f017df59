// Directory creation and removal on Windows. Removal never enters a reparse point
// (a symbolic link or junction met in the tree is removed as a link, and its
// target is left alone); read-only files are made writable first, since the
// system refuses to delete them otherwise.
#include <windows.h>

#include <errno.h>

#include <string>
#include <vector>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

namespace {

bool is_dir(const std::wstring &p) {
    DWORD a = GetFileAttributesW(p.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

// Length of the part of p that names a volume and is never created: "C:\",
// "\\server\share\", "\\?\C:\", or "\" alone.
size_t root_length(const std::wstring &p) {
    if (p.compare(0, 4, L"\\\\?\\") == 0) {
        if (p.size() >= 7 && p[5] == L':') return 7;
        return 4;
    }
    if (p.size() >= 2 && p[1] == L':') return p.size() >= 3 && p[2] == L'\\' ? 3 : 2;
    if (p.compare(0, 2, L"\\\\") == 0) {
        // \\server\share\ : two names after the leading pair.
        size_t s = p.find(L'\\', 2);
        if (s == std::wstring::npos) return p.size();
        size_t t = p.find(L'\\', s + 1);
        return t == std::wstring::npos ? p.size() : t + 1;
    }
    return p.size() >= 1 && p[0] == L'\\' ? 1 : 0;
}

void remove_file(const std::wstring &p, DWORD attrs) {
    if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
    DeleteFileW(p.c_str());
}

// Empties directory p; entries that cannot be removed stay, and the caller sees
// them when it removes the directory itself.
void empty_dir(const std::wstring &p, int depth) {
    std::vector<std::pair<std::wstring, DWORD>> items;
    {
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileExW((p + L"\\*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) return;
        // Names first, removal after: the directory is not changed under the search.
        do {
            if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
            items.emplace_back(p + L"\\" + fd.cFileName, fd.dwFileAttributes);
        } while (FindNextFileW(h, &fd));
        FindClose(h);
    }
    for (const auto &it : items) {
        const std::wstring &path = it.first;
        DWORD attrs = it.second;
        if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
            // The link itself: a directory link goes with RemoveDirectoryW, which
            // does not enter it.
            if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveDirectoryW(path.c_str());
            } else {
                remove_file(path, attrs);
            }
            continue;
        }
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
            remove_file(path, attrs);
            continue;
        }
        if (depth >= 256) continue;
        empty_dir(path, depth + 1);
        if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(path.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
        RemoveDirectoryW(path.c_str());
    }
}

int delete_tree(std::wstring p) {
    while (p.size() > root_length(p) && p.back() == L'\\') p.pop_back();
    DWORD attrs = GetFileAttributesW(p.c_str());
    if (attrs == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return 0;
        wqutil::win_set_errno(err);
        return -1;
    }
    if (attrs & FILE_ATTRIBUTE_REPARSE_POINT) {
        if (attrs & FILE_ATTRIBUTE_DIRECTORY) {
            RemoveDirectoryW(p.c_str());
        } else {
            remove_file(p, attrs);
        }
    } else if (!(attrs & FILE_ATTRIBUTE_DIRECTORY)) {
        remove_file(p, attrs);
    } else {
        empty_dir(p, 0);
        if (attrs & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(p.c_str(), attrs & ~FILE_ATTRIBUTE_READONLY);
        RemoveDirectoryW(p.c_str());
    }
    if (GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES) {
        errno = ENOTEMPTY;
        return -1;
    }
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return 0;
    wqutil::win_set_errno(err);
    return -1;
}

int make_dirs(std::wstring p) {
    size_t root = root_length(p);
    while (p.size() > root && p.size() > 1 && p.back() == L'\\') p.pop_back();
    if (is_dir(p)) return 0;
    // Each level in turn; another process may create any of them meanwhile.
    for (size_t i = root + 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != L'\\') continue;
        std::wstring level = p.substr(0, i);
        if (!CreateDirectoryW(level.c_str(), nullptr)) {
            DWORD err = GetLastError();
            if (err != ERROR_ALREADY_EXISTS && !is_dir(level)) {
                wqutil::win_set_errno(err);
                return -1;
            }
        }
    }
    if (is_dir(p)) return 0;
    errno = ENOTDIR;
    return -1;
}

// The final path of directory p with links resolved, without the "\\?\" prefix
// that the system puts before it; false when it cannot be named.
bool final_path(const std::wstring &p, std::wstring &out) {
    HANDLE h = CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    std::vector<wchar_t> buf(MAX_PATH + 1);
    DWORD n = GetFinalPathNameByHandleW(h, buf.data(), (DWORD)buf.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= buf.size()) {
        buf.resize(n + 1);
        n = GetFinalPathNameByHandleW(h, buf.data(), (DWORD)buf.size(), FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    CloseHandle(h);
    if (n == 0 || n >= buf.size()) return false;
    out.assign(buf.data(), n);
    if (out.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        out = L"\\\\" + out.substr(8);
    } else if (out.compare(0, 4, L"\\\\?\\") == 0) {
        out = out.substr(4);
    }
    return !out.empty();
}

} // namespace

namespace wqutil {

int sys_make_dirs(const char *utf8_path) {
    std::wstring p;
    if (!win_path_utf8(utf8_path, p)) return -1;
    try {
        return make_dirs(p);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}

bool sys_check_root(const std::string &, Root_Entry_Filter, std::string *, std::string *) {
    // The tree lies in the user's profile, whose ACL keeps other users out; the
    // files' owners are not compared here.
    return true;
}

bool sys_canonical_dir(const std::string &utf8_path, std::u16string &out, std::string *why) {
    std::wstring p;
    if (!win_path_utf8(utf8_path.c_str(), p)) {
        if (why) *why = utf8_path + " can be neither made nor resolved: " + wq_strerror(errno);
        return false;
    }
    // Another process may remove the tree while it is made or resolved (an
    // emptying of the cache does, and a removed directory lingers as long as a
    // handle to it is open): both steps are tried again, a bounded number of
    // times, before the root counts as one that cannot be made.
    std::wstring full;
    bool resolved = false;
    for (int attempt = 0; attempt < 100 && !resolved; ++attempt) {
        if (attempt >= 10) Sleep(1);
        if (make_dirs(p) != 0) continue;
        if (final_path(p, full)) {
            resolved = true;
        } else if (is_dir(p)) {
            // Without a final path (older systems, some file systems) the full
            // path name stands in: absolute, "." and ".." resolved, links not.
            DWORD n = GetFullPathNameW(p.c_str(), 0, nullptr, nullptr);
            if (n == 0) break;
            std::vector<wchar_t> buf(n + 1);
            n = GetFullPathNameW(p.c_str(), (DWORD)buf.size(), buf.data(), nullptr);
            if (n == 0 || n >= buf.size()) break;
            full.assign(buf.data(), n);
            resolved = true;
        }
    }
    if (!resolved) {
        if (why) *why = utf8_path + " can be neither made nor resolved: " + wq_strerror(errno);
        return false;
    }
    while (full.size() > root_length(full) && full.back() == L'\\') full.pop_back();
    out.assign(reinterpret_cast<const char16_t *>(full.c_str()), full.size());
    return true;
}

} // namespace wqutil

int createDirectoryW(const char16_t *path) {
    try {
        std::wstring p;
        if (!wqutil::win_path(path, p)) return -1;
        // A level of a cache tree that is a link is never made through.
        if (!wqutil::win_tree_levels_plain(p + L"\\", nullptr)) return -1;
        return make_dirs(p);
    } catch (...) {
        return -1;
    }
}

int DeleteDirectoryW(const char16_t *path, int /*flags*/) {
    try {
        std::wstring p;
        if (!wqutil::win_path(path, p)) return -1;
        return delete_tree(p);
    } catch (...) {
        return -1;
    }
}
