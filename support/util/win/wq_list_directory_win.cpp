// Directory listings: names and kinds, without following reparse points.
#include <windows.h>

#include <errno.h>

#include <string>
#include <vector>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"

// Checks that the path names a real directory, then runs a wildcard search and appends each
// entry's name and kind to items. Returns 0 on success, or -1 with errno set. Names gathered
// before a search fails midway stay in items, so the list is complete only after 0.
int wq_list_directory(const char16_t *path, std::vector<wq_dir_item> *items) {
    if (!path || !*path || !items) {
        errno = EINVAL;
        return -1;
    }
    items->clear();
    try {
        std::wstring dir;
        if (!wqutil::win_path(path, dir)) return -1;
        DWORD attrs = GetFileAttributesW(dir.c_str());
        if (attrs == INVALID_FILE_ATTRIBUTES) {
            wqutil::win_set_errno(GetLastError());
            return -1;
        }
        // A link to a directory is not entered, as O_NOFOLLOW refuses it.
        if (!(attrs & FILE_ATTRIBUTE_DIRECTORY) || (attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
            errno = ENOTDIR;
            return -1;
        }
        if (dir.back() != L'\\') dir += L'\\';
        WIN32_FIND_DATAW fd;
        HANDLE h = FindFirstFileExW((dir + L"*").c_str(), FindExInfoBasic, &fd, FindExSearchNameMatch, nullptr, 0);
        if (h == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err == ERROR_FILE_NOT_FOUND) return 0;  // nothing in it
            wqutil::win_set_errno(err);
            return -1;
        }
        int result = 0;
        do {
            // In a do-while, continue jumps to the condition, so FindNextFileW still advances.
            if (wcscmp(fd.cFileName, L".") == 0 || wcscmp(fd.cFileName, L"..") == 0) continue;
            int kind;
            // Tested before the directory bit because a junction carries both; the other order
            // would list it as a directory.
            if (fd.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) {
                kind = WQ_ITEM_OTHER;
            } else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                kind = WQ_ITEM_DIRECTORY;
            } else {
                kind = WQ_ITEM_FILE;
            }
            items->push_back(wq_dir_item{std::u16string(reinterpret_cast<const char16_t *>(fd.cFileName)), kind});
        } while (FindNextFileW(h, &fd));
        // Read before FindClose, which may overwrite it.
        DWORD err = GetLastError();
        if (err != ERROR_NO_MORE_FILES) {
            wqutil::win_set_errno(err);
            result = -1;
        }
        FindClose(h);
        return result;
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
}
