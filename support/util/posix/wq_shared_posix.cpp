// Named shared memory on POSIX. Every attached process holds flock(LOCK_SH) on
// the object, so a process that can take LOCK_EX|LOCK_NB knows it is alone: at
// attach it then clears the object (whatever a crashed process left), at detach
// it removes the name. A killed process loses its flock with its descriptors, so
// it never keeps the object alive. Attach and detach run under the index mutex,
// which orders them across processes.
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"

struct WQ_Shared_Segment {
    int fd = -1;
    std::string name;
    void *base = nullptr;  // one mapping: the slots, then the room at a page boundary
    size_t length = 0;
};

namespace {

int flock_retry(int fd, int op) {
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

int ftruncate_retry(int fd, off_t len) {
    int r;
    do {
        r = ftruncate(fd, len);
    } while (r != 0 && errno == EINTR);
    return r;
}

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
        seg->name = wqutil::posix_object_name(name, wqcfg_get_cache_dir_unicode());
        seg->fd = wqutil::posix_open_private(seg->name, O_RDWR | O_CREAT);
        if (seg->fd < 0) {
            int err = errno;
            delete seg;
            errno = err;
            return nullptr;
        }

        bool alone = flock_retry(seg->fd, LOCK_EX | LOCK_NB) == 0;
        if (alone) {
            // Nothing of an earlier user survives: shrink to nothing, then grow zeroed.
            if (ftruncate_retry(seg->fd, 0) == 0) ftruncate_retry(seg->fd, (off_t)total);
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

void wq_shared_detach(WQ_Shared_Segment *seg) {
    if (!seg) return;
    int saved = errno;
    if (seg->base) munmap(seg->base, seg->length);
    if (seg->fd >= 0) {
        // The last one out removes the name; a failed try costs our LOCK_SH, which
        // closing drops anyway.
        if (flock_retry(seg->fd, LOCK_EX | LOCK_NB) == 0 && wqutil::posix_same_object(seg->name, seg->fd))
            shm_unlink(seg->name.c_str());
        close(seg->fd);
    }
    delete seg;
    errno = saved;
}
