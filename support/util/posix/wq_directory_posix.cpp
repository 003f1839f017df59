// Directory creation and removal. Removal works on directory descriptors
// (openat/unlinkat with O_NOFOLLOW), so a symbolic link met anywhere in the tree,
// or swapped in while it is being removed, is removed as a link and its target
// is never entered.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/util/posix/wq_posix_internal.h"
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
        int rfd = wqutil::posix_fd_above_stdio(fcntl(dfd, F_DUPFD_CLOEXEC, 3));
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
        int sub = wqutil::posix_fd_above_stdio(openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
        int fd = wqutil::posix_fd_above_stdio(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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
        if (mkdir(level.c_str(), 0700) != 0) {
            const int err = errno;
            if (!is_dir(level.c_str())) {
                errno = err == EEXIST ? ENOTDIR : err;
                return -1;
            }
        }
    }
    if (is_dir(p.c_str())) return 0;
    errno = ENOTDIR;
    return -1;
}

bool sys_canonical_dir(const std::string &utf8_path, std::u16string &out, std::string *why) {
    // Another process may remove the tree while it is made or resolved (an
    // emptying of the cache does): both steps are tried again, a bounded number
    // of times, before the root counts as one that cannot be made.
    char *real = nullptr;
    int err = 0;
    for (int attempt = 0; attempt < 100 && real == nullptr; ++attempt) {
        if (sys_make_dirs(utf8_path.c_str()) != 0) {
            err = errno;
            continue;
        }
        real = realpath(utf8_path.c_str(), nullptr);
        if (real == nullptr) err = errno;
    }
    if (!real) {
        if (why) *why = utf8_path + " can be neither made nor resolved: " + wq_strerror(err);
        return false;
    }
    if (!utf8_valid(real)) {
        // A link above the root leads to a name that is not UTF-8.
        if (why) *why = utf8_path + " resolves to a path that is not valid UTF-8";
        free(real);
        return false;
    }
    try {
        out = wq_utf8_to_utf16(real);
    } catch (...) {
        free(real);
        if (why) *why = utf8_path + " can be neither made nor resolved: " + wq_strerror(ENOMEM);
        return false;
    }
    free(real);
    return true;
}

namespace {

std::string owner_text(uid_t uid) {
    std::string text = "uid " + std::to_string((unsigned long)uid);
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? (size_t)n : 16384);
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(uid, &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name)
        text += std::string(" (") + res->pw_name + ")";
    return text;
}

// Names in the directory open at dfd (which stays open).
bool names_in(int dfd, std::vector<std::string> &names) {
    int rfd = posix_fd_above_stdio(fcntl(dfd, F_DUPFD_CLOEXEC, 3));
    DIR *d = rfd >= 0 ? fdopendir(rfd) : nullptr;
    if (!d) {
        if (rfd >= 0) close(rfd);
        return false;
    }
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    closedir(d);
    return true;
}

// The entries that `picked` names in the directory open at dfd (depth 0: the
// root; 1: its directory `parent`), and in the picked directories of the root
// theirs. False and *why at the first one of another user.
bool picked_are_own(int dfd, const std::string &path, int depth, const std::string &parent,
                    Root_Entry_Filter picked, std::string *why) {
    std::vector<std::string> names;
    if (!names_in(dfd, names)) return true;   // nothing to list: nothing foreign in it
    const uid_t me = geteuid();
    for (const std::string &n : names) {
        if (!picked(depth, parent, n)) continue;
        struct stat st;
        if (fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const std::string sub = path + "/" + n;
        if (st.st_uid != me) {
            *why = sub + " belongs to " + owner_text(st.st_uid) + ", not to this user";
            return false;
        }
        if (depth == 0 && S_ISDIR(st.st_mode)) {
            int sfd = posix_fd_above_stdio(openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (sfd < 0) continue;
            const bool own = picked_are_own(sfd, sub, 1, n, picked, why);
            close(sfd);
            if (!own) return false;
        }
    }
    return true;
}

} // namespace

bool sys_check_root(const std::string &utf8_root, Root_Entry_Filter picked, std::string *why, std::string *notice) {
    std::string reason;
    int fd;
    do {
        fd = open(utf8_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    fd = posix_fd_above_stdio(fd);
    if (fd < 0) {
        const int err = errno;
        if (why) *why = utf8_root + " cannot be opened: " + wq_strerror(err);
        errno = err;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        if (why) *why = utf8_root + " cannot be examined: " + wq_strerror(errno);
        close(fd);
        return false;
    }
    if (st.st_uid != geteuid()) {
        // Its owner could read, replace or redirect everything in it.
        if (why) *why = utf8_root + " belongs to " + owner_text(st.st_uid) + ", not to this user";
        close(fd);
        return false;
    }
    if ((st.st_mode & 022) != 0) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
        if (fchmod(fd, 0700) != 0) {
            if (why) *why = utf8_root + " is writable by others (mode " + mode + ") and cannot be tightened: " +
                            wq_strerror(errno);
            close(fd);
            return false;
        }
        if (notice) *notice = utf8_root + " was writable by others (mode " + mode + "): tightened to 0700";
    }
    const bool own = picked_are_own(fd, utf8_root, 0, std::string(), picked, &reason);
    close(fd);
    if (!own) {
        if (why) *why = reason;
        return false;
    }
    return true;
}

} // namespace wqutil

int createDirectoryW(const char16_t *path) {
    try {
        if (!path || !*path) return -1;
        const std::string p = wq_utf16_to_utf8(path);
        if (wqutil::tree_root_length(p) != 0) {
            // Under a root: each level made and opened from the one above it,
            // once; a level walked before is known (and kept) open already.
            return wqutil::posix_dir(p, true) ? 0 : -1;
        }
        return wqutil::sys_make_dirs(p.c_str());
    } catch (...) {
        return -1;
    }
}

int DeleteDirectoryW(const char16_t *path, int /*flags*/) {
    try {
        if (!path || !*path) return -1;
        const std::string p = wq_utf16_to_utf8(path);
        const int r = delete_tree(p.c_str());
        const int err = errno;
        wqutil::posix_forget_dirs(p);
        errno = err;
        return r;
    } catch (...) {
        return -1;
    }
}
