// Output files that a user names: the user's umask decides their permissions,
// as for any file a command-line program writes.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_platform.h"

struct WQ_User_File {
    int fd;
};

WQ_User_File *wq_user_file_create(const char16_t *path) {
    if (!path || !*path) {
        errno = ENOENT;
        return nullptr;
    }
    std::string p;
    try {
        p = wq_utf16_to_utf8(path);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
    WQ_User_File *f = new (std::nothrow) WQ_User_File();
    if (!f) {
        errno = ENOMEM;
        return nullptr;
    }
    do {
        f->fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    } while (f->fd < 0 && errno == EINTR);
    if (f->fd < 0) {
        int err = errno;
        delete f;
        errno = err;
        return nullptr;
    }
    return f;
}

size_t wq_user_file_write(WQ_User_File *f, const void *buf, size_t count) {
    if (!f) {
        errno = EBADF;
        return 0;
    }
    return wqutil::posix_move_all(count, wqutil::Moving::write, [&](size_t done) {
        return write(f->fd, (const char *)buf + done, count - done);
    });
}

int wq_user_file_close(WQ_User_File *f) {
    if (!f) return 0;
    // Not retried on EINTR: the descriptor is gone either way.
    int r = close(f->fd);
    int err = errno;
    delete f;
    errno = err;
    return r == 0 ? 0 : -1;
}
