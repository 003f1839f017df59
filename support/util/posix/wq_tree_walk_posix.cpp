// The walk from a cache root down to a name in its tree. Each level is opened
// relative to the one above it with O_DIRECTORY | O_NOFOLLOW and must belong to
// this user, so a symbolic link planted anywhere below the root, or swapped in
// while the library works, is never followed, and what is checked is what is
// then used (the descriptor, not the name again).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

int posix_fd_above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(fd);
    errno = err;
    return moved;
}

int posix_check_owner(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (st.st_uid != geteuid()) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

Path_At::~Path_At() {
    if (fd >= 0) close(fd);
}

namespace {

int open_dir_nofollow(int dfd, const char *name) {
    int fd;
    do {
        fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    fd = posix_fd_above_stdio(fd);
    if (fd >= 0 && posix_check_owner(fd) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int open_root(const std::string &root, bool make) {
    int fd = open_dir_nofollow(AT_FDCWD, root.c_str());
    if (fd < 0 && errno == ENOENT && make) {
        // Removed under us (the user emptied the cache's parent): made again by
        // the path the setting resolved to; what lies above the root is the user's.
        if (sys_make_dirs(root.c_str()) != 0) return -1;
        fd = open_dir_nofollow(AT_FDCWD, root.c_str());
    }
    return fd;
}

int open_level(int dfd, const std::string &name, bool make) {
    int fd = open_dir_nofollow(dfd, name.c_str());
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(dfd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        fd = open_dir_nofollow(dfd, name.c_str());
    }
    return fd;
}

// Opens the root and each component of `rel` (the part below it, separators
// between components) but the last `keep_last` ones; the last is given in *leaf.
int walk(const std::string &root, const std::string &rel, bool make, bool keep_last, std::string *leaf) {
    int fd = open_root(root, make);
    if (fd < 0) return -1;
    size_t i = 0;
    std::string comp;
    for (;;) {
        while (i < rel.size() && rel[i] == '/') ++i;
        if (i >= rel.size()) break;
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        comp.assign(rel, i, j - i);
        i = j;
        if (comp == ".") continue;
        if (comp == "..") {
            close(fd);
            errno = EINVAL;
            return -1;
        }
        size_t k = i;
        while (k < rel.size() && rel[k] == '/') ++k;
        if (keep_last && k >= rel.size()) {
            *leaf = comp;
            return fd;
        }
        const int next = open_level(fd, comp, make);
        const int err = errno;
        close(fd);
        if (next < 0) {
            errno = err;
            return -1;
        }
        fd = next;
    }
    if (keep_last) {
        // The root itself: nothing below it to name.
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

} // namespace

bool posix_path_at(const std::string &utf8_path, bool make_levels, Path_At &at) {
    const size_t root_len = tree_root_length(utf8_path);
    if (root_len == 0) {
        at.fd = AT_FDCWD;
        at.leaf = utf8_path;
        at.in_tree = false;
        return true;
    }
    at.in_tree = true;
    const int fd = walk(utf8_path.substr(0, root_len), utf8_path.substr(root_len), make_levels, true, &at.leaf);
    if (fd < 0) return false;
    at.fd = fd;
    return true;
}

int posix_open_dir(const std::string &utf8_path, bool make_levels) {
    const size_t root_len = tree_root_length(utf8_path);
    if (root_len == 0) {
        int fd;
        do {
            fd = open(utf8_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return posix_fd_above_stdio(fd);
    }
    return walk(utf8_path.substr(0, root_len), utf8_path.substr(root_len), make_levels, false, nullptr);
}

} // namespace wqutil
