// Named shared memory on POSIX. Every attached process holds flock(LOCK_SH) on
// the object, so a process that can take LOCK_EX|LOCK_NB knows it is alone: at
// attach it then makes the object anew (whatever a crashed process left), at
// detach it removes the name. A killed process loses its flock with its
// descriptors, so it never keeps the object alive. Attach and detach run under
// the index mutex, which orders them across processes.
//
// Owner marks are open-file-description locks (F_OFD_SETLK) on byte k of the
// object (the root's state file, or a named segment): they belong to the
// attachment's descriptor, so the kernel drops them when the process ends,
// before it is reaped, and they are independent of the flock above. A process
// id is never taken for a mark: where a lock cannot be asked about, the mark
// counts as alive. (The named segments of this file are the previous version's
// and the tests'; the cache's own state is the file, wq_state_file_posix.h.)
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"
#include "support/util/wq_trace.h"

namespace {

int flock_retry(int fd, int op) { return wqutil::posix_flock(fd, op); }

int ftruncate_retry(int fd, off_t len) {
    int r;
    do {
        r = ftruncate(fd, len);
    } while (r != 0 && errno == EINTR);
    return r;
}

void trace0(const std::string &line) {
    if (wq_trace_level() < 0) return;
    wq_trace_write(0, line.c_str(), 0);
}

std::string user_of(uid_t uid) {
    std::string s = "uid " + std::to_string((unsigned long)uid);
    struct passwd pw, *found = nullptr;
    char buf[1024];
    if (getpwuid_r(uid, &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_name)
        s += std::string(" (") + found->pw_name + ")";
    return s;
}

// Says why the object under `name` was refused: whose it is and its mode.
void trace_refused(const std::string &name, int err) {
    struct stat st;
    bool known = false;
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd >= 0) {
        known = fstat(fd, &st) == 0;
        close(fd);
    }
#if defined(__linux__)
    if (!known) known = stat(("/dev/shm" + name).c_str(), &st) == 0;
#endif
    if (err == EACCES && known) {
        char mode[8];
        snprintf(mode, sizeof(mode), "%04o", (unsigned)(st.st_mode & 07777));
        trace0("WQ_Shared: shared object " + name + " belongs to " + user_of(st.st_uid) + " with mode " + mode +
               ", not to this user (" + user_of(geteuid()) + ") alone: refused");
    } else {
        trace0("WQ_Shared: cannot open shared object " + name + ": " + strerror(err));
    }
}

#if !defined(F_OFD_SETLK)
#error "owner marks need open-file-description locks (F_OFD_SETLK)"
#endif
} // namespace

WQ_Shared_Segment *wq_shared_attach(const char *name, size_t slot_bytes, size_t room_bytes, bool *created,
                                    void **slots, void **room) {
    if (created) *created = false;
    if (slots) *slots = nullptr;
    if (room) *room = nullptr;
    try {
        size_t page = (size_t)sysconf(_SC_PAGESIZE);
        size_t room_offset = (slot_bytes + page - 1) / page * page;
        size_t total = room_offset + room_bytes;

        WQ_Shared_Segment *seg = new (std::nothrow) WQ_Shared_Segment();
        if (!seg) return nullptr;
        seg->name = wqutil::posix_object_name(name, wqutil::objects_root());
        seg->fd = wqutil::posix_open_private(seg->name, O_RDWR | O_CREAT);
        if (seg->fd < 0) {
            int err = errno;
            trace_refused(seg->name, err);
            delete seg;
            errno = err;
            return nullptr;
        }

        bool alone = flock_retry(seg->fd, LOCK_EX | LOCK_NB) == 0;
        if (alone) {
            // Nothing of an earlier user survives: shrink to nothing, then reserve
            // every page, so that no later touch of the memory can fault for want of
            // room (a sparse object raises SIGBUS when its file system is full).
            int err = ftruncate_retry(seg->fd, 0) == 0 ? 0 : errno;
            if (err == 0) err = posix_fallocate(seg->fd, 0, (off_t)total);
            if (err != 0) {
                trace0("WQ_Shared: cannot reserve " + std::to_string((unsigned long long)total) +
                       " bytes for shared object " + seg->name + ": " + strerror(err));
                if (wqutil::posix_same_object(seg->name, seg->fd)) shm_unlink(seg->name.c_str());
                close(seg->fd);
                delete seg;
                errno = err;
                return nullptr;
            }
            if (created) *created = true;
        }
        // From LOCK_EX the downgrade cannot conflict; otherwise only holders of
        // LOCK_SH are there (a LOCK_EX is taken only under the index mutex).
        flock_retry(seg->fd, LOCK_SH);

        struct stat st;
        if (fstat(seg->fd, &st) == 0 && (uint64_t)st.st_size >= (uint64_t)total && total > 0) {
            void *p = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, seg->fd, 0);
            if (p != MAP_FAILED) {
                seg->base = p;
                seg->length = total;
                if (slots) *slots = p;
                if (room) *room = room_bytes ? (unsigned char *)p + room_offset : nullptr;
            }
        }
        return seg;
    } catch (...) {
        return nullptr;
    }
}

int wq_shared_retire(const char *name, const char16_t *root) {
    try {
        const std::string n = wqutil::posix_object_name(name, root);
        const int fd = wqutil::posix_open_private(n, O_RDWR);
        if (fd < 0) return 0;  // none, or not this user's alone: nothing of ours
        if (flock_retry(fd, LOCK_EX | LOCK_NB) != 0) {
            close(fd);
            return 1;  // a process of the previous version is attached to it
        }
        if (wqutil::posix_same_object(n, fd)) shm_unlink(n.c_str());
        close(fd);
        return 0;
    } catch (...) {
        return -1;
    }
}

void wq_shared_detach(WQ_Shared_Segment *seg, bool may_remove) {
    if (!seg) return;
    int saved = errno;
    if (seg->base) munmap(seg->base, seg->length);
    if (seg->fd >= 0) {
        // The last one out removes the name; a failed try costs our LOCK_SH, which
        // closing drops anyway. Closing drops the owner marks too.
        if (may_remove && flock_retry(seg->fd, LOCK_EX | LOCK_NB) == 0 &&
            wqutil::posix_same_object(seg->name, seg->fd))
            shm_unlink(seg->name.c_str());
        close(seg->fd);
    }
    delete seg;
    errno = saved;
}

bool wq_shared_take_mark(WQ_Shared_Segment *seg, uint32_t k, const wq_shared_mark *, wq_shared_mark *mine) {
    if (!seg || seg->fd < 0 || !mine || k >= wq_shared_mark_limit) return false;
    const int saved = errno;
    const bool taken = wqutil::posix_byte_lock(seg->fd, F_OFD_SETLK, F_WRLCK, (off_t)k) == 0;
    errno = saved;
    if (!taken) return false;
    mine->pid = (uint32_t)getpid();
    mine->reserved = 0;
    mine->start = 0;
    return true;
}

void wq_shared_drop_mark(WQ_Shared_Segment *seg, uint32_t k) {
    if (!seg || seg->fd < 0 || k >= wq_shared_mark_limit) return;
    const int saved = errno;
    wqutil::posix_byte_lock(seg->fd, F_OFD_SETLK, F_UNLCK, (off_t)k);
    errno = saved;
}

bool wq_shared_mark_alive(WQ_Shared_Segment *seg, uint32_t k, const wq_shared_mark *mark) {
    if (!mark) return false;
    if (!seg || seg->fd < 0 || k >= wq_shared_mark_limit) return true;  // cannot be told
    const int saved = errno;
    short found = F_WRLCK;
    // Only another description's lock conflicts; a failed question counts as alive.
    const bool alive = wqutil::posix_byte_lock(seg->fd, F_OFD_GETLK, F_WRLCK, (off_t)k, &found) != 0 ||
                       found != F_UNLCK;
    errno = saved;
    return alive;
}
