// System names of the shared objects: "/" + name + "." + uid + "." + the first 16
// hex digits of SHA-256 of the cache root, so that each user and each cache root
// have objects of their own; and the checks every user of such an object makes.
#include <errno.h>
#include <string.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/util/wq_platform.h"
#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

std::string posix_object_name(const char *name, const char16_t *root) {
    char digest[17];
    root_digest16(root, digest);
    std::string s = "/";
    s += name ? name : "";
    s += '.';
    s += std::to_string((unsigned long)getuid());
    s += '.';
    s += digest;
    return s;
}

bool posix_same_object(const std::string &name, int fd) {
    int saved = errno;
    bool same = false;
#if defined(__linux__)
    // An object's only name is the one it was created under (shared-memory
    // objects cannot be linked or renamed through the API), so it still has that
    // name exactly while it has a link at all: one fstat instead of an open.
    (void)name;
    struct stat st;
    same = fstat(fd, &st) == 0 && st.st_nlink > 0;
#else
    int cur = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (cur >= 0) {
        struct stat a, b;
        same = fstat(cur, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
        close(cur);
    }
#endif
    errno = saved;
    return same;
}

int posix_open_private(const std::string &name, int flags, struct stat *st) {
    struct stat own;
    if (!st) st = &own;
    memset(st, 0, sizeof(*st));
    int fd = posix_fd_above_stdio(shm_open(name.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd < 0) return -1;
    if (fstat(fd, st) != 0) {
        const int err = errno;
        memset(st, 0, sizeof(*st));
        close(fd);
        errno = err;
        return -1;
    }
    if (!S_ISREG(st->st_mode) || st->st_uid != geteuid() || (st->st_mode & 077) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

} // namespace wqutil

std::string wq_shared_object_name(const char *name) {
    return wqutil::posix_object_name(name, wqutil::objects_root());
}
