// Closed standard streams get the null device before anything else opens a file.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include "support/util/wq_platform.h"

int wq_closed_standard_streams() {
    const int saved = errno;
    int closed = 0;
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) closed |= 1 << fd;
    }
    errno = saved;
    return closed;
}

int wq_fill_closed_standard_streams() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int got;
        do {
            got = open("/dev/null", O_RDWR);
        } while (got < 0 && errno == EINTR);
        if (got < 0) return -1;
        // The lowest free number is taken, which is fd: every lower one is open.
        if (got != fd) {
            int moved = dup2(got, fd);
            int err = errno;
            close(got);
            if (moved != fd) {
                errno = err;
                return -1;
            }
        }
    }
    return 0;
}
