// Claims of objects for writing: open-file-description read locks on single
// bytes of the root's lock file (posix_open_root_lock: "<root>.lock", 0600,
// this user's alone), so that another user cannot take a claim's byte, and a
// root removed whole (rm -rf) while its processes work does not take their
// claims out of reach of the processes that make it anew. Where no such file
// can be had, the root directory itself (0700) holds them. Offsets at and
// above 2^62.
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
    // The root's lock file, open for writing: a claim is a write lock, which
    // one call takes only where nobody else holds one. On the root directory
    // (read only) a claim is a read lock, asked about first.
    bool exclusive = false;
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
    return wqutil::posix_byte_lock(fd, cmd, type, at, found);
}

} // namespace

WQ_Claims *wq_claims_open(const char16_t *root) {
    try {
        const std::string r = root ? wq_utf16_to_utf8(root) : std::string();
        // Beside the root, where a root removed whole does not take them; on the
        // root itself where no lock file of this user's alone can be had there.
        int fd = wqutil::posix_open_root_lock(r);
        const bool exclusive = fd >= 0;
        if (fd < 0) {
            do {
                fd = open(r.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            fd = wqutil::posix_fd_above_stdio(fd);
            if (fd >= 0 && wqutil::posix_check_owner(fd) != 0) {
                close(fd);
                fd = -1;
                errno = EACCES;
            }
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
        c->exclusive = exclusive;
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

int wq_claims_take(WQ_Claims *c, const unsigned char id[32]) {
    if (!c || !id) return -1;
    if (!c->exclusive && wq_claims_held_elsewhere(c, id)) return 0;
    if (lock(c->fd, k_set, c->exclusive ? F_WRLCK : F_RDLCK, offset_of(c, id)) == 0) return 1;
    if (errno == EAGAIN || errno == EACCES) return 0;
    wq_trace_write(0, (std::string("WQ_Claims: cannot claim an object: ") + wq_strerror(errno)).c_str(), 0);
    return -1;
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
