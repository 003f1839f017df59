// Claims of objects for writing: open-file-description read locks on single
// bytes of the cache root directory (wq_platform.h). The root, and nothing
// outside it, so that only this user can open what the locks are on (it is
// 0700): another user cannot take a claim's byte. A root removed whole takes
// the claims of its processes with it (docs/index_mutex.md says what that
// costs); its processes take them again in the root made anew when they arrive
// at its state. Offsets at and above 2^62.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

struct WQ_Claims {
    int fd = -1;
    uint64_t seed = 0;  // the root's path, hashed
};

namespace {

#if !defined(F_OFD_SETLK)
#error "claims need open-file-description locks (F_OFD_SETLK): a per-process lock is dropped by any close() of the file"
#endif
const int k_set = F_OFD_SETLK, k_get = F_OFD_GETLK;

uint64_t fnv(uint64_t h, const unsigned char *p, size_t n) {
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

off_t offset_of(const WQ_Claims *c, const unsigned char id[32]) {
    const uint64_t h = fnv(c->seed, id, 32);
    return (off_t)((1ull << 62) | (h >> 2));  // [2^62, 2^63)
}

int lock(int fd, int cmd, short type, off_t at, short *found = nullptr) {
    struct flock l;
    memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    int r;
    do {
        r = fcntl(fd, cmd, &l);
    } while (r != 0 && errno == EINTR);
    if (found) *found = l.l_type;
    return r;
}

} // namespace

WQ_Claims *wq_claims_open(const char16_t *root) {
    try {
        const std::string r = root ? wq_utf16_to_utf8(root) : std::string();
        int fd;
        do {
            fd = open(r.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        fd = wqutil::posix_fd_above_stdio(fd);
        if (fd >= 0 && wqutil::posix_check_owner(fd) != 0) {
            close(fd);
            fd = -1;
            errno = EACCES;
        }
        if (fd < 0) {
            wq_trace_write(0, ("WQ_Claims: cannot open " + r + ": " + wq_strerror(errno)).c_str(), 0);
            return nullptr;
        }
        WQ_Claims *c = new (std::nothrow) WQ_Claims;
        if (!c) {
            close(fd);
            return nullptr;
        }
        c->fd = fd;
        c->seed = fnv(1469598103934665603ull, reinterpret_cast<const unsigned char *>(r.data()), r.size());
        return c;
    } catch (...) {
        return nullptr;
    }
}

void wq_claims_close(WQ_Claims *c) {
    if (!c) return;
    if (c->fd >= 0) close(c->fd);
    delete c;
}

bool wq_claims_take(WQ_Claims *c, const unsigned char id[32]) {
    if (!c || !id) return false;
    if (lock(c->fd, k_set, F_RDLCK, offset_of(c, id)) == 0) return true;
    wq_trace_write(0, (std::string("WQ_Claims: cannot claim an object: ") + wq_strerror(errno)).c_str(), 0);
    return false;
}

void wq_claims_drop(WQ_Claims *c, const unsigned char id[32]) {
    if (c && id) (void)lock(c->fd, k_set, F_UNLCK, offset_of(c, id));
}

bool wq_claims_held_elsewhere(const WQ_Claims *c, const unsigned char id[32]) {
    if (!c || !id) return false;
    short found = F_UNLCK;
    if (lock(c->fd, k_get, F_WRLCK, offset_of(c, id), &found) != 0) return true;
    return found != F_UNLCK;
}
