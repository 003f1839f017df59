// The file-size limit of a process, for tests that fill the disk of one process,
// and the open that keeps a file from being deleted, which POSIX has not.
#include <errno.h>
#include <signal.h>
#include <sys/resource.h>

#include "support/util/wq_platform.h"

int wq_limit_file_size(uint64_t bytes) {
    // Past the limit the kernel sends SIGXFSZ, which would end the process; ignored,
    // the write fails with EFBIG as a full disk fails with ENOSPC.
    if (signal(SIGXFSZ, SIG_IGN) == SIG_ERR) return -1;
    struct rlimit rl;
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return -1;
    // Only the soft limit moves, so that a later call can raise it again.
    rl.rlim_cur = (rl.rlim_max != RLIM_INFINITY && (rlim_t)bytes > rl.rlim_max) ? rl.rlim_max : (rlim_t)bytes;
    return setrlimit(RLIMIT_FSIZE, &rl) == 0 ? 0 : -1;
}

WQ_FILE *wq_fopen_undeletable(const char16_t *) {
    // An open file's name can always be unlinked here.
    errno = ENOTSUP;
    return nullptr;
}
