// Directory creation and removal. Removal works on directory descriptors
// (openat/unlinkat with O_NOFOLLOW), so a symbolic link met anywhere in the tree,
// or swapped in while it is being removed, is removed as a link and its target
// is never entered.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

namespace {

bool is_dir(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Empties the directory open at dfd (which it closes); entries that cannot be
// removed stay, and the caller sees them when it removes the directory itself.
void empty_dir_at(int dfd, int depth) {
    std::vector<std::string> names;
    {
        int rfd = dup(dfd);
        DIR *d = rfd >= 0 ? fdopendir(rfd) : nullptr;
        if (!d) {
            if (rfd >= 0) close(rfd);
            close(dfd);
            return;
        }
        // Names first, removal after: the directory is not changed under readdir.
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            names.emplace_back(e->d_name);
        }
        closedir(d);
    }
    for (const std::string &n : names) {
        struct stat st;
        if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode)) {
            unlinkat(dfd, n.c_str(), 0);
            continue;
        }
        if (depth >= 256) continue;  // deeper trees are left (descriptor budget)
        int sub = openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) empty_dir_at(sub, depth + 1);
        unlinkat(dfd, n.c_str(), AT_REMOVEDIR);
    }
    close(dfd);
}

int delete_tree(const char *path) {
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT ? 0 : -1;
    if (!S_ISDIR(st.st_mode)) {
        unlink(path);  // a file or a link: removed itself, never a link's target
    } else {
        int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) empty_dir_at(fd, 0);
        rmdir(path);
    }
    if (lstat(path, &st) == 0) return -1;
    return errno == ENOENT ? 0 : -1;
}

} // namespace

namespace wqutil {

int sys_make_dirs(const char *utf8_path) {
    if (!utf8_path || !*utf8_path) {
        errno = ENOENT;
        return -1;
    }
    std::string p(utf8_path);
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    if (is_dir(p.c_str())) return 0;
    // Each level in turn; another process may create any of them meanwhile.
    for (size_t i = 1; i <= p.size(); ++i) {
        if (i != p.size() && p[i] != '/') continue;
        std::string level = p.substr(0, i);
        if (mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
            if (!is_dir(level.c_str())) return -1;
        }
    }
    if (is_dir(p.c_str())) return 0;
    errno = ENOTDIR;
    return -1;
}

bool sys_canonical_dir(const std::string &utf8_path, std::u16string &out) {
    // Another process may remove the tree while it is made or resolved (an
    // emptying of the cache does): both steps are tried again, a bounded number
    // of times, before the root counts as one that cannot be made.
    char *real = nullptr;
    for (int attempt = 0; attempt < 100 && real == nullptr; ++attempt) {
        if (sys_make_dirs(utf8_path.c_str()) == 0) real = realpath(utf8_path.c_str(), nullptr);
    }
    if (!real) return false;
    try {
        out = wq_utf8_to_utf16(real);
    } catch (...) {
        free(real);
        return false;
    }
    free(real);
    return true;
}

} // namespace wqutil

int createDirectoryW(const char16_t *path) {
    try {
        if (!path || !*path) return -1;
        return wqutil::sys_make_dirs(wq_utf16_to_utf8(path).c_str());
    } catch (...) {
        return -1;
    }
}

int DeleteDirectoryW(const char16_t *path, int /*flags*/) {
    try {
        if (!path || !*path) return -1;
        return delete_tree(wq_utf16_to_utf8(path).c_str());
    } catch (...) {
        return -1;
    }
}
