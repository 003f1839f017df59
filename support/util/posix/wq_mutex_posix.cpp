// WQ_Mutex on POSIX: one robust, process-shared pthread mutex at the front of a
// file in the cache root, the shared state of that root. Beside the mutex the
// file holds the memory that the cache's processes share (bind_state), so that
// nothing of the cache lives in /dev/shm: the system's IPC clean-up does not
// touch it, nobody else can take its name in the 0700 root, and it goes when the
// cache goes (docs/index_mutex.md).
//
// Exclusion never splits: every process that does index work does it under the
// mutex of the file that the root's name leads to at that moment.
// - A file is published under the name only by a process that is sure no other
//   process works under another one: a maker of a fresh file holds LOCK_EX on
//   the root directory, which every attached process holds LOCK_SH on for as
//   long as it is attached (to any file of the root), and finds the root's mark
//   (a byte of the parent directory, see take_mark) held by nobody, which covers
//   the processes of a root removed whole; a process that finds its file's name
//   removed or taken while it holds the file's mutex copies its state into a new
//   file and publishes that, still holding the old mutex, so that every process
//   of the old file finds the new one under the lock.
// - Under the lock, before the caller does anything, the lock checks that the
//   name still leads to the file it holds (device and inode, no link followed),
//   and that the file still has its size and header; a process that finds it
//   moved goes over to the current file (taking its mutex before it lets go of
//   the old one); one that finds its own file cut or overwritten makes it anew
//   the same way (nothing of its regions taken over; the owner rejoins), or,
//   when it cannot take the mutex, takes the name away and lets go.
// Threads of one process meet a process-local mutex first, so that only one of
// them at a time touches the shared one: a move can then replace the mapping
// under the same address without any thread of the process waiting on it.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"
#include "support/util/wq_trace.h"

// A wait measured on the monotonic clock where the C library can (glibc 2.30).
// ThreadSanitizer does not see pthread_mutex_clocklock take the mutex (it has no
// hook for it) and would then take every hold after a wait for none: its builds
// poll with trylock instead (see wait_until).
#if defined(__SANITIZE_THREAD__)
#define WQ_MUTEX_UNDER_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define WQ_MUTEX_UNDER_TSAN 1
#endif
#endif
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 30)) && \
    !defined(WQ_MUTEX_UNDER_TSAN)
#define WQ_MUTEX_CLOCK CLOCK_MONOTONIC
#define WQ_MUTEX_CLOCKLOCK 1
#else
#define WQ_MUTEX_CLOCK CLOCK_REALTIME
#endif

namespace {

// Opens of known objects read the shared state without the mutex (no system
// call to check the file first). A file cut from outside under them would end
// the process with SIGBUS: the pages of the state's mapping past the fault are
// put in place by private zero pages instead, which such a read takes for a
// state that moved (it goes the locked way), and the next lock finds the file
// cut (whole()) and makes it anew or moves, as for any cut it finds. A fault
// outside the mapping goes to the handler that was there before.
std::atomic<uintptr_t> g_guard_lo{0}, g_guard_hi{0};
std::atomic<bool> g_state_faulted{false};
struct sigaction g_previous_bus;

void on_bus_error(int sig, siginfo_t *info, void *context) {
    const uintptr_t a = (uintptr_t)info->si_addr;
    const uintptr_t lo = g_guard_lo.load(std::memory_order_acquire);
    const uintptr_t hi = g_guard_hi.load(std::memory_order_acquire);
    if (lo != 0 && a >= lo && a < hi) {
        const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
        const uintptr_t from = a / page * page;
        if (mmap((void *)from, hi - from, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED) {
            g_state_faulted.store(true, std::memory_order_release);
            return;   // the read is made again, of zeros
        }
    }
    if ((g_previous_bus.sa_flags & SA_SIGINFO) != 0 && g_previous_bus.sa_sigaction != nullptr) {
        g_previous_bus.sa_sigaction(sig, info, context);
        return;
    }
    if (g_previous_bus.sa_handler == SIG_IGN) return;
    if (g_previous_bus.sa_handler != SIG_DFL && g_previous_bus.sa_handler != nullptr) {
        g_previous_bus.sa_handler(sig);
        return;
    }
    signal(SIGBUS, SIG_DFL);
    raise(SIGBUS);
}

// The mapping [base, base + length) is the one guarded from now on.
void guard_mapping(void *base, size_t length) {
    static const bool installed = [] {
        struct sigaction sa;
        memset(&sa, 0, sizeof(sa));
        sa.sa_sigaction = on_bus_error;
        sa.sa_flags = SA_SIGINFO | SA_NODEFER;
        sigemptyset(&sa.sa_mask);
        return sigaction(SIGBUS, &sa, &g_previous_bus) == 0;
    }();
    (void)installed;
    g_state_faulted.store(false, std::memory_order_release);
    g_guard_hi.store((uintptr_t)base + length, std::memory_order_release);
    g_guard_lo.store((uintptr_t)base, std::memory_order_release);
}

const uint32_t k_magic = 0x46535157;  // "WQSF" in little-endian bytes
const uint32_t k_layout = 1;
// The mutex page; the slots follow it, then the room, each at a multiple of it.
const size_t k_front = 4096;

// The front of the file. Every field is fixed-width; a process of another build
// (another pthread layout, another word size) sees other sizes and refuses it.
struct State_Header {
    uint32_t magic;          // k_magic once set up; stored last, before publication
    uint32_t layout;         // k_layout
    uint64_t file_size;      // the whole file
    uint64_t slot_bytes;     // the slots' region, at k_front
    uint64_t room_bytes;     // the room, at k_front + round_up(slot_bytes)
    uint32_t mutex_bytes;    // sizeof(pthread_mutex_t)
    uint32_t reserved0;
    // The file as its maker published it: its own device and inode and those of
    // the root directory it was published in. A copy of the file (another inode)
    // or a file moved in from elsewhere does not pass for a published one.
    uint64_t self_dev, self_ino;
    uint64_t dir_dev, dir_ino;
    // The file this one was copied from (0 for one made fresh).
    uint64_t pred_dev, pred_ino;
    uint8_t reserved[40];
};
static_assert(sizeof(State_Header) == 128, "state header");

struct Front {
    State_Header header;
    pthread_mutex_t mutex;
};
static_assert(sizeof(Front) <= k_front, "the mutex page");

size_t round_up(size_t n) { return (n + k_front - 1) / k_front * k_front; }

void report(const std::string &text) {
    try {
        wq_trace_write(0, ("WQ_Mutex: " + text).c_str(), 0);
    } catch (...) {
        wq_trace_write(0, "WQ_Mutex: not held", 0);
    }
}

int flock_retry(int fd, int op) {
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

uint64_t monotonic_ms() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (uint64_t)t.tv_sec * 1000u + (uint64_t)t.tv_nsec / 1000000u;
}

std::string octal_mode(mode_t m) {
    char b[16];
    snprintf(b, sizeof b, "0%03o", (unsigned)(m & 07777));
    return b;
}

int init_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    int e = pthread_mutexattr_init(&a);
    if (e != 0) return e;
    e = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (e == 0) e = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    // A second lock by the holder fails (EDEADLK) instead of hanging.
    if (e == 0) e = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    if (e == 0) e = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return e;
}

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// What one look at a file or a step found.
enum Step { k_ready, k_retry, k_failed };
// What a file under the name that is not one to use is (open_current).
enum Found { k_foreign, k_other_layout, k_damaged };

// The layout one binding expects.
struct Shape {
    size_t slot_bytes = 0;
    size_t room_bytes = 0;
    size_t total() const { return k_front + round_up(slot_bytes) + round_up(room_bytes); }
    size_t slots_at() const { return k_front; }
    size_t room_at() const { return k_front + round_up(slot_bytes); }
};

// How a file's header differs from the binding's; empty when it does not.
std::string header_mismatch(const State_Header &h, const Shape &shape, const struct stat &st,
                            const struct stat &dir) {
    char b[160];
    if (h.magic != k_magic || h.layout != k_layout) {
        snprintf(b, sizeof b, "another layout (magic 0x%08x, layout %u)", (unsigned)h.magic, (unsigned)h.layout);
        return b;
    }
    if (h.file_size != shape.total() || h.slot_bytes != shape.slot_bytes || h.room_bytes != shape.room_bytes ||
        h.mutex_bytes != sizeof(pthread_mutex_t)) {
        snprintf(b, sizeof b, "other sizes (file %llu, slots %llu, room %llu, mutex %u)",
                 (unsigned long long)h.file_size, (unsigned long long)h.slot_bytes,
                 (unsigned long long)h.room_bytes, (unsigned)h.mutex_bytes);
        return b;
    }
    if (h.self_dev != (uint64_t)st.st_dev || h.self_ino != (uint64_t)st.st_ino || h.dir_dev != (uint64_t)dir.st_dev ||
        h.dir_ino != (uint64_t)dir.st_ino)
        return "a copy, or a file moved in from elsewhere (its identity is not the one it was published with)";
    return "";
}

bool all_zero(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (c[i]) return false;
    return true;
}

} // namespace

struct WQ_Mutex::Impl {
    explicit Impl(const char *n) : base(n ? n : "") {
        pthread_mutex_init(&front, nullptr);
        pthread_mutex_init(&setup, nullptr);
        gen.store(wq_fork_generation(), std::memory_order_relaxed);
    }
    ~Impl() {
        pthread_mutex_destroy(&front);
        pthread_mutex_destroy(&setup);
    }

    std::string base;
    // Orders the threads of this process before the shared mutex (a pthread
    // mutex, so that a child of a fork can make it anew).
    pthread_mutex_t front;
    // Orders binding and unbinding in this process.
    pthread_mutex_t setup;
    std::atomic<unsigned> gen{0};
    std::atomic<bool> abandoned{false};
    std::atomic<const void *> holder{nullptr};
    static const void *thread_token() {
        static thread_local char token;
        return &token;
    }

    // The binding. Fixed once made; the attachment under it changes only under
    // `front` held.
    bool bound = false;
    bool explicit_bind = false;
    std::u16string root16;
    std::string root;       // UTF-8 path of the root
    std::string file_name;  // leaf name in the root
    std::string path;       // root + "/" + file_name
    Shape shape;
    WQ_Mutex_State_Hooks hooks{};
    WQ_Shared_Segment seg;  // fd, mapping (base stays once mapped)
    // set_default_state: what a lock without bind_state attaches to.
    std::string default_file;
    Shape default_shape;
    WQ_Mutex_State_Hooks default_hooks{};
    int dir_fd = -1;        // the root directory attached in: LOCK_SH while attached
    int mark_fd = -1;       // the root's parent directory: a read lock on the root's mark byte
    struct stat file_st {};  // the attached file's identity
    bool attached = false;  // seg.fd and dir_fd hold a file of the root now
    bool ever_attached = false;  // attached at least once under this binding
    bool rejoined = false;  // attached again after a let-go: hooks.rejoined is due

    bool forked() const { return gen.load(std::memory_order_relaxed) != wq_fork_generation(); }

    Front *front_of() const { return static_cast<Front *>(seg.base); }
    unsigned char *at(size_t off) const { return static_cast<unsigned char *>(seg.base) + off; }

    // ---- setup -------------------------------------------------------------

    // Maps fd over the binding's address (the first time anywhere). Null on failure.
    void *map_file(int fd, void *where) {
        const int flags = MAP_SHARED | (where ? MAP_FIXED : 0);
        void *p = mmap(where, shape.total(), PROT_READ | PROT_WRITE, flags, fd, 0);
        if (p == MAP_FAILED) {
            report("cannot map " + path + ": " + wq_strerror(errno) + "; not held");
            return nullptr;
        }
        return p;
    }

    // Puts private zero pages in place of the attached file: the addresses the
    // owner keeps stay mapped, nothing reaches the file any more.
    void let_go() {
        if (seg.base) {
            void *p = mmap(seg.base, shape.total(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                           -1, 0);
            if (p == MAP_FAILED) {
                // The old file stays mapped, but unattached: lock() attaches before use.
            }
        }
        if (seg.fd >= 0) close(seg.fd);
        if (dir_fd >= 0) close(dir_fd);
        if (mark_fd >= 0) close(mark_fd);
        seg.fd = -1;
        dir_fd = -1;
        mark_fd = -1;
        attached = false;
    }

    // ---- the root's mark ------------------------------------------------------
    // A root removed whole (rm -rf) takes the flocks of its attached processes
    // with it out of reach: a process that makes the root anew would find LOCK_EX
    // on the new directory granted while the old processes still work under the
    // old file. So every attached process also holds a read lock on one byte of
    // the root's parent directory, at an offset named by the root's path; a maker
    // of a fresh file asks whether a write lock there would conflict. (A root
    // whose parent is removed as well is not covered: docs/index_mutex.md.)

    std::string parent_path() const {
        const size_t slash = root.find_last_of('/');
        if (slash == std::string::npos || slash == 0) return "/";
        return root.substr(0, slash);
    }
    off_t mark_offset() const {
        uint64_t h = 1469598103934665603ull;
        for (unsigned char c : root) h = (h ^ c) * 1099511628211ull;
        return (off_t)((h >> 2) | 1u);  // positive, below 2^62
    }
    int open_parent() const {
        int fd;
        do {
            fd = open(parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        return wqutil::posix_fd_above_stdio(fd);
    }
#if defined(F_OFD_SETLK)
    static int lock_cmd(bool query) { return query ? F_OFD_GETLK : F_OFD_SETLK; }
#else
    static int lock_cmd(bool query) { return query ? F_GETLK : F_SETLK; }
#endif
    // REQUIRES: front held. The mark taken for the root attached now (a new
    // descriptor; the caller closes the old one afterwards). -1 and a line when
    // it cannot be had.
    // The one byte of the root's parent directory that marks the root.
    struct flock mark_range(short type) const {
        struct flock l;
        memset(&l, 0, sizeof l);
        l.l_type = type;
        l.l_whence = SEEK_SET;
        l.l_start = mark_offset();
        l.l_len = 1;
        return l;
    }
    int take_mark() {
        const int fd = open_parent();
        struct flock l = mark_range(F_RDLCK);
        int r = -1;
        if (fd >= 0) {
            do {
                r = fcntl(fd, lock_cmd(false), &l);
            } while (r != 0 && errno == EINTR);
        }
        if (r != 0) {
            report("cannot mark the cache root " + root + " in " + parent_path() + ": " + wq_strerror(errno) +
                   "; not held");
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
    // True when no process holds the root's mark: none is attached to this root
    // or to a removed one of the same name. False when that cannot be told.
    bool alone_in_removed_roots() const {
        const int fd = open_parent();
        if (fd < 0) return false;
        struct flock l = mark_range(F_WRLCK);
        int r;
        do {
            r = fcntl(fd, lock_cmd(true), &l);
        } while (r != 0 && errno == EINTR);
        close(fd);
        return r == 0 && l.l_type == F_UNLCK;
    }

    int open_root_dir() {
        int fd;
        do {
            fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        fd = wqutil::posix_fd_above_stdio(fd);
        if (fd >= 0 && wqutil::posix_check_owner(fd) != 0) {
            close(fd);
            errno = EACCES;
            return -1;
        }
        return fd;
    }

    // Makes a file of the binding's layout under a temporary name in `dir`, its
    // memory reserved, its mutex ready and its regions filled by `fill` (a copy
    // of `from`, or the owner's fresh layout); renames it to the name (over
    // `replace_bad` when that is set, else only where no name is) and answers
    // its descriptor, holding LOCK_SH. -1 and a line otherwise; k_retry in *why
    // when someone published first.
    // REQUIRES: the caller is sure that no process works under another file of
    // the root (LOCK_EX on dir, or the mutex of the file whose name went).
    int publish(int dir, const struct stat &dir_st, const Front *from, bool replace_bad, Step *why) {
        *why = k_failed;
        char tmp[96];
        snprintf(tmp, sizeof tmp, "%s.%u.tmp", file_name.c_str(), (unsigned)getpid());
        (void)unlinkat(dir, tmp, 0);  // one of this process's own, left by a failed try
        int fd;
        do {
            fd = openat(dir, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        fd = wqutil::posix_fd_above_stdio(fd);
        if (fd < 0) {
            report("cannot make " + root + "/" + tmp + ": " + wq_strerror(errno) + "; not held");
            return -1;
        }
        struct stat st;
        int e = posix_fallocate(fd, 0, (off_t)shape.total());
        if (e == 0 && fstat(fd, &st) != 0) e = errno;
        void *p = e == 0 ? mmap(nullptr, shape.total(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
        if (e == 0 && p == MAP_FAILED) e = errno;
        if (e != 0) {
            // Reserved, not sparse: a full volume fails here instead of faulting later.
            report("cannot reserve " + std::to_string((unsigned long long)shape.total()) + " bytes for " + path +
                   ": " + wq_strerror(e) + "; not held");
            unlinkat(dir, tmp, 0);
            close(fd);
            return -1;
        }
        Front *f = static_cast<Front *>(p);
        unsigned char *bytes = static_cast<unsigned char *>(p);
        if (from) {
            memcpy(bytes + shape.slots_at(), reinterpret_cast<const unsigned char *>(from) + shape.slots_at(),
                   shape.total() - shape.slots_at());
        }
        e = init_mutex(&f->mutex);
        if (e == 0) {
            // The hooks run as under the mutex: nobody else can reach the file yet.
            if (from && hooks.copied) hooks.copied(bytes + shape.slots_at(), bytes + shape.room_at(), hooks.ctx);
            if (!from && hooks.made) hooks.made(bytes + shape.slots_at(), bytes + shape.room_at(), hooks.ctx);
            State_Header &h = f->header;
            h.layout = k_layout;
            h.file_size = shape.total();
            h.slot_bytes = shape.slot_bytes;
            h.room_bytes = shape.room_bytes;
            h.mutex_bytes = sizeof(pthread_mutex_t);
            h.self_dev = (uint64_t)st.st_dev;
            h.self_ino = (uint64_t)st.st_ino;
            h.dir_dev = (uint64_t)dir_st.st_dev;
            h.dir_ino = (uint64_t)dir_st.st_ino;
            h.pred_dev = from ? from->header.self_dev : 0;
            h.pred_ino = from ? from->header.self_ino : 0;
            __atomic_store_n(&h.magic, k_magic, __ATOMIC_RELEASE);
        }
        munmap(p, shape.total());
        if (e != 0) {
            report("cannot initialise " + path + ": " + wq_strerror(e) + "; not held");
            unlinkat(dir, tmp, 0);
            close(fd);
            return -1;
        }
        flock_retry(fd, LOCK_SH);
        int r;
        if (replace_bad) {
            r = renameat(dir, tmp, dir, file_name.c_str());
        } else {
#if defined(RENAME_NOREPLACE)
            r = renameat2(dir, tmp, dir, file_name.c_str(), RENAME_NOREPLACE);
            if (r != 0 && errno == EINVAL) r = linkat(dir, tmp, dir, file_name.c_str(), 0) == 0 ? unlinkat(dir, tmp, 0) : -1;
#else
            r = linkat(dir, tmp, dir, file_name.c_str(), 0) == 0 ? unlinkat(dir, tmp, 0) : -1;
#endif
        }
        if (r != 0) {
            const int err = errno;
            unlinkat(dir, tmp, 0);
            close(fd);
            if (err == EEXIST) {
                *why = k_retry;
            } else {
                report("cannot publish " + path + ": " + wq_strerror(err) + "; not held");
            }
            return -1;
        }
        *why = k_ready;
        return fd;
    }

    // Opens the file under the name and checks it; k_ready with *fd_out (LOCK_SH
    // held) and its status when it is a published file of this binding.
    // k_retry when the name leads to nothing; k_failed with *bad (why) for a
    // file that is there but not one to use, and what it is in *found:
    // - k_foreign: not this cache's (a link, another owner or mode, bytes that
    //   are no header of ours): refused and left as it is;
    // - k_other_layout: a header of ours with another layout version or other
    //   sizes (another build of the cache): refused at once while any process is
    //   attached to the root, replaced by a process alone in it;
    // - k_damaged: ours but cut, zeroed or copied: replaced by a process alone
    //   in the root, which the attached processes make possible by letting go of
    //   it at their next lock.
    Step open_current(int dir, const struct stat &dir_st, int *fd_out, struct stat *st, std::string *bad,
                      Found *found) {
        *found = k_foreign;
        int fd;
        do {
            fd = openat(dir, file_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        fd = wqutil::posix_fd_above_stdio(fd);
        if (fd < 0) {
            if (errno == ENOENT) return k_retry;
            if (errno == ELOOP) {
                *bad = "is a symbolic link";
            } else {
                *bad = std::string("cannot be opened: ") + wq_strerror(errno);
            }
            return k_failed;
        }
        if (fstat(fd, st) != 0) {
            *bad = std::string("cannot be looked at: ") + wq_strerror(errno);
            close(fd);
            return k_failed;
        }
        if (!S_ISREG(st->st_mode) || !wqutil::posix_own_uid((unsigned)st->st_uid) || (st->st_mode & 077) != 0) {
            *bad = "belongs to uid " + std::to_string((unsigned long)st->st_uid) + " with mode " +
                   octal_mode(st->st_mode) + ", not to this user alone";
            close(fd);
            return k_failed;
        }
        flock_retry(fd, LOCK_SH);
        // Read the front only where it is there: never touch past the end.
        State_Header h{};
        const ssize_t n = pread(fd, &h, sizeof h, 0);
        const size_t got = n > 0 ? (size_t)n : 0;
        const bool ours = got == sizeof h && h.magic == k_magic;
        const bool our_shape = ours && h.layout == k_layout && h.file_size == shape.total() &&
                               h.slot_bytes == shape.slot_bytes && h.room_bytes == shape.room_bytes &&
                               h.mutex_bytes == sizeof(pthread_mutex_t);
        if ((uint64_t)st->st_size != shape.total()) {
            if (our_shape && (uint64_t)st->st_size < shape.total()) {
                *found = k_damaged;
            } else if (ours) {
                *found = k_other_layout;
            } else if (all_zero(&h, got)) {
                *found = k_damaged;
            }
            *bad = "has size " + std::to_string((unsigned long long)st->st_size) + ", not " +
                   std::to_string((unsigned long long)shape.total()) +
                   (*found == k_damaged ? " (cut)" : *found == k_other_layout ? " (another layout)" : "");
            close(fd);
            return k_failed;
        }
        if (got != sizeof h) {
            *bad = std::string("cannot be read: ") + wq_strerror(errno);
            close(fd);
            return k_failed;
        }
        const std::string differs = header_mismatch(h, shape, *st, dir_st);
        if (!differs.empty()) {
            if (all_zero(&h, sizeof h) || our_shape) {
                *found = k_damaged;  // zeroed, or a copy of one of ours
            } else if (ours) {
                *found = k_other_layout;
            }
            *bad = "is " + (all_zero(&h, sizeof h) ? std::string("zeroed") : differs);
            close(fd);
            return k_failed;
        }
        *fd_out = fd;
        return k_ready;
    }

    // One attempt to attach as a process holding nothing of the root yet.
    // REQUIRES: front held, not attached.
    Step attach_once(bool last_try) {
        int dir = open_root_dir();
        if (dir < 0 && errno == ENOENT) {
            // Made anew: a directory of the removed tree kept open would pass for it.
            wqutil::posix_forget_dirs(root);
            (void)createDirectoryW(root16.c_str());
            dir = open_root_dir();
        }
        if (dir < 0) {
            report("cannot open the cache root " + root + ": " + wq_strerror(errno) + "; not held");
            return k_failed;
        }
        struct stat dir_st;
        if (fstat(dir, &dir_st) != 0 || flock_retry(dir, LOCK_SH | LOCK_NB) != 0) {
            close(dir);
            return k_retry;  // a maker holds the root for its setup
        }
        int fd = -1;
        struct stat st;
        std::string bad;
        Found found = k_foreign;
        Step s = open_current(dir, dir_st, &fd, &st, &bad, &found);
        if (s != k_ready) {
            const bool missing = s == k_retry;
            if (!missing && found == k_foreign) {
                report(path + " " + bad + ": refused, not held");
                close(dir);
                return k_failed;
            }
            // Made fresh only by a process alone in the root: LOCK_EX on the root
            // directory is granted only while no process is attached to any file
            // of it, and the root's mark beside it (alone_in_removed_roots) is held
            // by no process attached to a root of this name that was removed.
            flock_retry(dir, LOCK_UN);
            const bool alone = flock_retry(dir, LOCK_EX | LOCK_NB) == 0 && alone_in_removed_roots();
            if (!alone) {
                flock_retry(dir, LOCK_UN);
                close(dir);
                if (found == k_other_layout && !missing) {
                    // A process of another build is attached: it will not let go of it.
                    report(path + " " + bad + " and a process of the root is attached to it: refused, not held");
                    return k_failed;
                }
                if (last_try) {
                    report(path + (missing ? " is missing" : " " + bad) +
                           " while processes of the root are still attached to the one it replaced; they make it "
                           "again at their next index operation; not held");
                }
                return k_retry;
            }
            Step why;
            fd = publish(dir, dir_st, nullptr, !missing, &why);
            flock_retry(dir, LOCK_SH);  // down; a maker that waits retries
            if (fd < 0) {
                close(dir);
                return why == k_retry ? k_retry : k_failed;
            }
            if (!missing) report(path + " " + bad + " and no process was attached: made anew");
            if (fstat(fd, &st) != 0) {
                close(fd);
                close(dir);
                return k_retry;
            }
        }
        void *p = map_file(fd, seg.base);
        if (!p) {
            close(fd);
            close(dir);
            return k_failed;
        }
        seg.base = p;
        seg.length = shape.total();
        seg.fd = fd;
        seg.name = path;
        dir_fd = dir;
        file_st = st;
        attached = true;
        guard_mapping(seg.base, seg.length);
        mark_fd = take_mark();
        if (mark_fd < 0) {
            let_go();
            return k_failed;
        }
        // Alone on the file (every attached process holds LOCK_SH on it): what
        // the last processes left is made fresh, as a segment that nobody held.
        // A failed conversion may lose LOCK_SH, which is taken again.
        if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
            if (hooks.made) hooks.made(at(shape.slots_at()), at(shape.room_at()), hooks.ctx);
        }
        flock_retry(fd, LOCK_SH);
        // Published before our LOCK_SH and replaced since: the current one.
        struct stat now;
        if (fstatat(dir, file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_file(now, st)) {
            let_go();
            return k_retry;
        }
        return k_ready;
    }

    // REQUIRES: front held.
    bool attach() {
        const unsigned timeout = wqutil::lock_wait_ms();
        const uint64_t start = monotonic_ms();
        for (;;) {
            const bool last_try = monotonic_ms() - start >= timeout;
            Step s = k_failed;
            try {
                s = attach_once(last_try);
            } catch (...) {
                report("cannot attach " + path + ": out of memory; not held");
                return false;
            }
            if (s == k_ready) {
                rejoined = ever_attached;
                ever_attached = true;
                return true;
            }
            if (s == k_failed || last_try) {
                if (s == k_retry) report("timed out after " + std::to_string(timeout) + " ms attaching " + path + "; not held");
                return false;
            }
            wq_sleep_ms(1);
        }
    }

    // ---- the lock ------------------------------------------------------------

    static bool deadline_passed(const struct timespec &t) {
        struct timespec now;
        clock_gettime(WQ_MUTEX_CLOCK, &now);
        return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
    }

    static struct timespec deadline() {
        const unsigned ms = wqutil::lock_wait_ms();
        struct timespec t;
        clock_gettime(WQ_MUTEX_CLOCK, &t);
        t.tv_sec += ms / 1000;
        t.tv_nsec += (long)(ms % 1000) * 1000000L;
        if (t.tv_nsec >= 1000000000L) {
            t.tv_sec += 1;
            t.tv_nsec -= 1000000000L;
        }
        return t;
    }

    // Waits for m until t. EBUSY never comes back: ETIMEDOUT instead.
    static int wait_until(pthread_mutex_t *m, const struct timespec &t) {
        int e = pthread_mutex_trylock(m);
#if !defined(WQ_MUTEX_UNDER_TSAN)
        // Index work holds the mutex for microseconds: trying again for about
        // that long costs less than sleeping in the kernel and being woken. The
        // tries are bounded by time, not count (a pause lasts from a few to a
        // hundred cycles, by processor), so that a waiter never burns the core its
        // holder may need for longer than one short hold.
        const int64_t spin_ns = 20000;
        struct timespec from;
        clock_gettime(CLOCK_MONOTONIC, &from);
        for (int spin = 1; e == EBUSY; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#elif defined(__aarch64__)
            __asm__ __volatile__("yield");
#endif
            e = pthread_mutex_trylock(m);
            if (e == EBUSY && spin % 32 == 0) {
                struct timespec now;
                clock_gettime(CLOCK_MONOTONIC, &now);
                if ((int64_t)(now.tv_sec - from.tv_sec) * 1000000000 + (now.tv_nsec - from.tv_nsec) >= spin_ns) break;
            }
        }
#endif
        if (e != EBUSY) return e;
        if (wqutil::lock_wait_ms() == 0) return ETIMEDOUT;
#if defined(WQ_MUTEX_UNDER_TSAN)
        for (;;) {
            e = pthread_mutex_trylock(m);
            if (e != EBUSY) return e;
            if (deadline_passed(t)) return ETIMEDOUT;
            struct timespec pause = {0, 50000};
            nanosleep(&pause, nullptr);
        }
#elif defined(WQ_MUTEX_CLOCKLOCK)
        return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &t);
#else
        return pthread_mutex_timedlock(m, &t);
#endif
    }

    // The answer of a lock of the shared mutex: true when it is held now.
    bool taken(int e) {
        if (e == 0) return true;
        if (e == EOWNERDEAD) {
            // Whatever the dead holder guarded tells by its own marks whether it
            // needs recovery; the mutex itself is sound again.
            const int c = pthread_mutex_consistent(&front_of()->mutex);
            if (c == 0) {
                abandoned.store(true, std::memory_order_relaxed);
                return true;
            }
            pthread_mutex_unlock(&front_of()->mutex);
            report("cannot recover " + path + " from its dead holder: " + wq_strerror(c) + "; not held");
            return false;
        }
        if (e == ETIMEDOUT || e == EBUSY) {
            report("timed out after " + std::to_string(wqutil::lock_wait_ms()) + " ms waiting for " + path +
                   "; not held");
        } else if (e == EDEADLK) {
            report(path + " is held by the calling thread already (not recursive); not held");
        } else if (e == ENOTRECOVERABLE) {
            report(path + " is not recoverable (a holder released it half done); not held");
        } else {
            report("cannot lock " + path + ": " + wq_strerror(e) + "; not held");
        }
        return false;
    }

    // The file held is still whole and of this binding: its size (checked before
    // anything past the mutex page is touched) and its header.
    bool whole(std::string *why) {
        struct stat st;
        if (fstat(seg.fd, &st) != 0) {
            *why = std::string("cannot be looked at: ") + wq_strerror(errno);
            return false;
        }
        if (g_state_faulted.load(std::memory_order_acquire) && (uintptr_t)seg.base == g_guard_lo.load()) {
            // A read found it cut: part of the mapping is private zeros now,
            // whatever length the file has again.
            *why = "was cut (a read met its end)";
            return false;
        }
        if ((uint64_t)st.st_size < shape.total()) {
            *why = "was cut to " + std::to_string((unsigned long long)st.st_size) + " bytes";
            return false;
        }
        struct stat dir_st;
        dir_st.st_dev = (dev_t)front_of()->header.dir_dev;
        dir_st.st_ino = (ino_t)front_of()->header.dir_ino;
        const std::string d = header_mismatch(front_of()->header, shape, file_st, dir_st);
        if (!d.empty()) {
            *why = "was overwritten (" + d + ")";
            return false;
        }
        return true;
    }

    // REQUIRES: front held, attached. Takes the shared mutex of the current file
    // and checks it. True when held and sound.
    // The attached file, found cut or overwritten, is this cache's own (it was
    // checked when attached): its name is taken away while it still leads to
    // it, so that the next process alone in the root makes a fresh one instead
    // of refusing what it finds there. The processes still attached find the
    // name gone or the file damaged at their next lock and let go as well.
    // REQUIRES: front held, attached.
    void drop_own_name() {
        struct stat now;
        if (dir_fd >= 0 && fstatat(dir_fd, file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_file(now, file_st))
            (void)unlinkat(dir_fd, file_name.c_str(), 0);
    }

    bool lock_current(const struct timespec &t) {
        for (int moves = 0;; ++moves) {
            std::string why;
            // Cut below the mutex page: nothing of it may be touched (SIGBUS).
            struct stat st;
            if (fstat(seg.fd, &st) != 0 || (uint64_t)st.st_size < k_front) {
                report(path + " was cut while attached; let go of, not held");
                drop_own_name();
                let_go();
                return false;
            }
            if (!taken(wait_until(&front_of()->mutex, t))) {
                // A held mutex stays waited for; a damaged one is let go of.
                if (!whole(&why)) {
                    report(path + " " + why + " while attached; let go of, not held");
                    drop_own_name();
                    let_go();
                }
                return false;
            }
            bool damaged = false;
            if (!whole(&why)) {
                // Cut (past the mutex page) or overwritten under its processes: the
                // holder of its mutex makes it anew, or goes over to the one that
                // another holder made, as for a removed name; nothing of the old
                // regions is taken over. (A mutex overwritten as well may have let
                // a second holder in: docs/index_mutex.md.)
                report(path + " " + why + " while attached; making it anew");
                damaged = true;
            } else {
                struct stat now;
                const int r = fstatat(AT_FDCWD, path.c_str(), &now, AT_SYMLINK_NOFOLLOW);
                if (r == 0 && same_file(now, file_st)) return true;
            }
            if (moves >= 3) {
                pthread_mutex_unlock(&front_of()->mutex);
                report(path + " keeps moving; not held");
                return false;
            }
            const Step s = move(t, damaged);
            if (s == k_ready) return true;
            if (s == k_failed) return false;
        }
    }

    // REQUIRES: front held; the shared mutex of the attached file held, its name
    // found to lead elsewhere. Goes over to the file the name leads to now, or
    // publishes a copy of this one when the name leads to nothing usable. The old
    // mutex is held until the new one is: no process of the old file works
    // meanwhile, and each finds the new one under the old mutex.
    // k_retry: attached to the current file, nothing held (the caller locks it
    // and checks it again); k_failed: nothing held.
    // `damaged`: the attached file was found cut or overwritten; what is made is
    // fresh, and the owner rejoins (hooks.rejoined) instead of moving its part.
    Step move(const struct timespec &t, bool damaged) {
        Front *old_front = front_of();
        int dir = open_root_dir();
        if (dir < 0 && errno == ENOENT) {
            // Made anew: a directory of the removed tree kept open would pass for it.
            wqutil::posix_forget_dirs(root);
            (void)createDirectoryW(root16.c_str());
            dir = open_root_dir();
        }
        struct stat dir_st;
        if (dir < 0 || fstat(dir, &dir_st) != 0) {
            report("cannot open the cache root " + root + ": " + wq_strerror(errno) + "; not held");
            if (dir >= 0) close(dir);
            pthread_mutex_unlock(&old_front->mutex);
            return k_failed;
        }
        // A maker of a fresh file in a root made anew holds it for its setup.
        bool dir_locked = false;
        while (!(dir_locked = flock_retry(dir, LOCK_SH | LOCK_NB) == 0) && !deadline_passed(t)) wq_sleep_ms(1);
        int fd = -1;
        struct stat st;
        std::string bad;
        Found found = k_foreign;
        memset(&st, 0, sizeof st);
        Step s = dir_locked ? open_current(dir, dir_st, &fd, &st, &bad, &found) : k_failed;
        // The file this process attached to and checked then is the cache's own,
        // whatever its bytes say now.
        if (s == k_failed && st.st_ino != 0 && same_file(st, file_st)) found = k_damaged;
        if (s == k_failed && dir_locked && found != k_damaged) {
            // Not this cache's, or another build's: never replaced, never followed.
            report(path + " " + bad + " while in use: refused, not held");
            close(dir);
            pthread_mutex_unlock(&old_front->mutex);
            return k_failed;
        }
        bool lineage = false;
        bool published = false;
        if (s == k_ready) {
            const State_Header &h = old_front->header;
            State_Header nh{};
            if (pread(fd, &nh, sizeof nh, 0) != (ssize_t)sizeof nh) nh = State_Header{};
            lineage = !damaged && nh.pred_dev == h.self_dev && nh.pred_ino == h.self_ino;
            if (!damaged) report(path + " was replaced while in use; moving to the file its name leads to now");
        } else if (dir_locked) {
            const bool missing = s == k_retry;
            if (!damaged) {
                report(path + (missing ? " was removed" : " " + bad) +
                       " while in use; publishing a copy of the state held");
            }
            Step why;
            fd = publish(dir, dir_st, damaged ? nullptr : old_front, !missing, &why);
            if (fd >= 0 && fstat(fd, &st) == 0) {
                s = k_ready;
                lineage = true;
                published = true;
            } else {
                if (fd >= 0) close(fd);
                fd = -1;
                s = why == k_retry ? k_retry : k_failed;
            }
        }
        if (s != k_ready) {
            if (!dir_locked) report("timed out waiting for a setup in the cache root " + root + "; not held");
            close(dir);
            pthread_mutex_unlock(&old_front->mutex);
            // k_retry: someone published meanwhile; the caller looks again.
            return s == k_retry ? k_retry : k_failed;
        }
        // The new file mapped beside the old one, its mutex taken before the old
        // one is let go of.
        void *np = mmap(nullptr, shape.total(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (np == MAP_FAILED) {
            report("cannot map " + path + ": " + wq_strerror(errno) + "; not held");
            close(fd);
            close(dir);
            pthread_mutex_unlock(&old_front->mutex);
            return k_failed;
        }
        Front *nf = static_cast<Front *>(np);
        const int e = wait_until(&nf->mutex, t);
        if (e != 0 && e != EOWNERDEAD) {
            report("cannot take the mutex of " + path + " after it moved: " + wq_strerror(e) + "; not held");
            munmap(np, shape.total());
            close(fd);
            close(dir);
            pthread_mutex_unlock(&old_front->mutex);
            return k_failed;
        }
        if (e == EOWNERDEAD) {
            pthread_mutex_consistent(&nf->mutex);
            abandoned.store(true, std::memory_order_relaxed);
        }
        // Cut by the holder waited for (its size was checked before): a read of
        // its room would fault in a mapping the guard does not cover. Looked at
        // again from the start, where the cut is found and dealt with.
        struct stat held_st;
        if (fstat(fd, &held_st) != 0 || (uint64_t)held_st.st_size < shape.total()) {
            pthread_mutex_unlock(&nf->mutex);
            munmap(np, shape.total());
            close(fd);
            close(dir);
            pthread_mutex_unlock(&old_front->mutex);
            return k_retry;
        }
        unsigned char *nb = static_cast<unsigned char *>(np);
        // The state's owner moves its own part over while both are mapped.
        WQ_Shared_Segment old_seg = seg;
        seg.fd = fd;  // owner marks are taken in the new file
        // Without its part in the new state (no owner place) this process is not
        // attached to it as an owner: it goes over all the same and comes back
        // to the hook at its next lock (rejoined), answering false until then.
        bool part_taken = true;
        if (hooks.moved && !damaged)
            part_taken = hooks.moved(at(shape.slots_at()), at(shape.room_at()), nb + shape.slots_at(),
                                     nb + shape.room_at(), lineage || published, hooks.ctx);
        // Both are let go of where they were taken: a robust mutex is found by
        // the system at the address it was locked at (the thread's robust list),
        // so a hold must never change its address. The new one is taken again
        // under the binding's address by the caller's next turn, which checks it
        // as any lock does; this process's part is in it already.
        pthread_mutex_unlock(&nf->mutex);
        pthread_mutex_unlock(&old_front->mutex);
        // The new file under the same address: the owner's pointers stay valid.
        // No thread of this process touches the mapping meanwhile (front held).
        void *p = mmap(seg.base, shape.total(), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_FIXED, fd, 0);
        munmap(np, shape.total());
        if (p == MAP_FAILED) {
            report("cannot map " + path + " after it moved: " + wq_strerror(errno) + "; not held");
            seg.fd = old_seg.fd;
            let_go();
            close(fd);
            close(dir);
            return k_failed;
        }
        guard_mapping(seg.base, shape.total());
        close(old_seg.fd);
        if (dir_fd >= 0) close(dir_fd);
        dir_fd = dir;
        file_st = st;
        // The mark of the root attached now, before the old one goes.
        const int mark = take_mark();
        if (mark_fd >= 0) close(mark_fd);
        mark_fd = mark;
        if (mark < 0) {
            let_go();
            return k_failed;
        }
        // Nothing of a damaged state came over: the owner sets itself up in this
        // one once it holds its mutex (lock()).
        if (damaged || !part_taken) rejoined = true;
        return k_retry;
    }

    // ---- unbound use: a file named after the mutex in the configured root ----

    bool ensure_bound() {
        if (bound) {
            if (explicit_bind) return true;
            const char16_t *r = wqutil::objects_root();
            if (r && root16 == r) return true;
            // The configured root changed: this mutex follows it.
            let_go();
            if (seg.base) munmap(seg.base, shape.total());
            seg.base = nullptr;
            bound = false;
        }
        const char16_t *r = wqutil::objects_root();
        if (!r || !*r) {
            report(base + ": no cache root is configured; not held");
            return false;
        }
        if (!default_file.empty())
            return set_binding(r, default_file.c_str(), default_shape.slot_bytes, default_shape.room_bytes,
                               default_hooks) == 0;
        return set_binding(r, base.c_str(), 0, 0, WQ_Mutex_State_Hooks{}) == 0;
    }

    int set_binding(const char16_t *r, const char *name, size_t slots, size_t room, const WQ_Mutex_State_Hooks &h) {
        root16 = r;
        root = wq_utf16_to_utf8(r);
        file_name = name;
        path = root + "/" + file_name;
        shape.slot_bytes = slots;
        shape.room_bytes = room;
        hooks = h;
        bound = true;
        ever_attached = false;
        rejoined = false;
        return 0;
    }
};

WQ_Mutex::WQ_Mutex(const char *name) : m_impl(new (std::nothrow) Impl(name)) {}

WQ_Mutex::~WQ_Mutex() {
    if (!m_impl) return;
    Impl *d = m_impl;
    if (d->forked()) {
        // Copies of the parent's descriptors: closed, never unlocked.
        if (d->seg.fd >= 0) close(d->seg.fd);
        if (d->dir_fd >= 0) close(d->dir_fd);
        if (d->mark_fd >= 0) close(d->mark_fd);
    } else {
        d->let_go();
    }
    if (d->seg.base) munmap(d->seg.base, d->shape.total());
    delete m_impl;
}

int WQ_Mutex::bind_state(const char16_t *root, const char *file_name, size_t slot_bytes, size_t room_bytes,
                         const WQ_Mutex_State_Hooks &hooks) {
    Impl *d = m_impl;
    if (!d) {
        report("not set up (out of memory); not bound");
        return -1;
    }
    if (!root || !*root || !file_name || !*file_name) {
        report("no cache root or file name to bind to; not bound");
        return -1;
    }
    try {
        pthread_mutex_lock(&d->front);
        int r = 0;
        // Bound and attached: the same binding again is kept, another refused.
        // A binding let go of (unbind_state) is made anew with what is asked now.
        if (d->bound && d->explicit_bind && d->attached) {
            if (d->root16 != root || d->file_name != file_name || d->shape.slot_bytes != slot_bytes ||
                d->shape.room_bytes != room_bytes) {
                report(d->path + " is bound already; another binding refused");
                r = -1;
            }
        } else {
            if (d->bound) {
                d->let_go();
                if (d->seg.base) munmap(d->seg.base, d->shape.total());
                d->seg.base = nullptr;
            }
            d->set_binding(root, file_name, slot_bytes, room_bytes, hooks);
            d->explicit_bind = true;
            if (!d->attach()) r = -1;
        }
        // A binding's owner sets itself up after bind_state: nothing to rejoin.
        d->rejoined = false;
        pthread_mutex_unlock(&d->front);
        return r;
    } catch (...) {
        report("cannot bind " + d->base + ": out of memory");
        return -1;
    }
}

void WQ_Mutex::set_default_state(const char *file_name, size_t slot_bytes, size_t room_bytes,
                                 const WQ_Mutex_State_Hooks &hooks) {
    if (!m_impl || !file_name) return;
    try {
        m_impl->default_file = file_name;
        m_impl->default_shape.slot_bytes = slot_bytes;
        m_impl->default_shape.room_bytes = room_bytes;
        m_impl->default_hooks = hooks;
    } catch (...) {
    }
}

void *WQ_Mutex::state_slots() const {
    Impl *d = m_impl;
    return d && d->seg.base && d->shape.slot_bytes ? d->at(d->shape.slots_at()) : nullptr;
}

void *WQ_Mutex::state_room() const {
    Impl *d = m_impl;
    return d && d->seg.base && d->shape.room_bytes ? d->at(d->shape.room_at()) : nullptr;
}

WQ_Shared_Segment *WQ_Mutex::state_segment() const { return m_impl ? &m_impl->seg : nullptr; }

void WQ_Mutex::unbind_state() {
    Impl *d = m_impl;
    if (!d || !d->bound) return;
    // No lock call: closing the descriptors drops the flocks and owner marks.
    // The binding stays: a later lock attaches to the same root and file again.
    pthread_mutex_lock(&d->front);
    d->let_go();
    pthread_mutex_unlock(&d->front);
}

bool WQ_Mutex::lock() {
    Impl *d = m_impl;
    if (!d) {
        report("not set up (out of memory); not held");
        return false;
    }
    try {
        if (d->forked()) {
            if (d->bound) {
                report(d->base + " used in a child process after fork; refused until the child sets it up again, "
                                 "not held");
                return false;
            }
            d->gen.store(wq_fork_generation(), std::memory_order_relaxed);
        }
        if (d->holder.load(std::memory_order_relaxed) == Impl::thread_token()) {
            report(d->base + " is held by the calling thread already (not recursive); not held");
            return false;
        }
        const struct timespec t = Impl::deadline();
        const int fe = Impl::wait_until(&d->front, t);
        if (fe != 0) {
            report("timed out after " + std::to_string(wqutil::lock_wait_ms()) + " ms waiting for " + d->base +
                   " in this process; not held");
            return false;
        }
        bool held = d->ensure_bound() && (d->attached || d->attach()) && d->lock_current(t);
        if (!held) {
            pthread_mutex_unlock(&d->front);
            return false;
        }
        d->holder.store(Impl::thread_token(), std::memory_order_relaxed);
        if (d->rejoined && d->hooks.rejoined) {
            if (!d->hooks.rejoined(d->at(d->shape.slots_at()), d->at(d->shape.room_at()), d->hooks.ctx)) {
                // Not an owner of the state it holds: fails closed, tries again next time.
                d->holder.store(nullptr, std::memory_order_relaxed);
                pthread_mutex_unlock(&d->front_of()->mutex);
                pthread_mutex_unlock(&d->front);
                return false;
            }
        }
        d->rejoined = false;
        return true;
    } catch (...) {
        report("cannot lock " + d->base + "; not held");
        return false;
    }
}

bool WQ_Mutex::try_lock() {
    Impl *d = m_impl;
    if (!d || d->forked()) return false;
    try {
        if (pthread_mutex_trylock(&d->front) != 0) return false;
        if (!d->ensure_bound() || !(d->attached || d->attach())) {
            pthread_mutex_unlock(&d->front);
            return false;
        }
        struct stat st;
        const int e = fstat(d->seg.fd, &st) == 0 && (uint64_t)st.st_size >= d->shape.total()
                          ? pthread_mutex_trylock(&d->front_of()->mutex)
                          : EINVAL;
        if (e == EBUSY || !d->taken(e)) {
            pthread_mutex_unlock(&d->front);
            return false;
        }
        d->holder.store(Impl::thread_token(), std::memory_order_relaxed);
        return true;
    } catch (...) {
        return false;
    }
}

void WQ_Mutex::unlock() {
    Impl *d = m_impl;
    if (!d) return;
    if (d->forked()) {
        report(d->base + " unlocked in a child process after fork: a hold from before the fork is the "
                         "parent's and stays as it is");
        return;
    }
    if (d->holder.load(std::memory_order_relaxed) != Impl::thread_token()) {
        report(d->base + " unlocked by a thread that does not hold it; nothing changed");
        return;
    }
    d->holder.store(nullptr, std::memory_order_relaxed);
    d->abandoned.store(false, std::memory_order_relaxed);
    if (d->attached) pthread_mutex_unlock(&d->front_of()->mutex);
    pthread_mutex_unlock(&d->front);
}

bool WQ_Mutex::taken_from_dead_holder() const {
    return m_impl && m_impl->abandoned.load(std::memory_order_relaxed);
}

bool WQ_Mutex::reset_after_fork() {
    Impl *d = m_impl;
    if (!d || !d->forked()) return false;
    // A thread of the parent may have held them at the fork; that thread is not here.
    pthread_mutex_init(&d->front, nullptr);
    pthread_mutex_init(&d->setup, nullptr);
    const bool had = d->bound;
    // The descriptors are copies that share the parent's open files (and so its
    // flocks and marks): closed, never unlocked.
    if (d->seg.fd >= 0) close(d->seg.fd);
    if (d->dir_fd >= 0) close(d->dir_fd);
    if (d->mark_fd >= 0) close(d->mark_fd);
    if (d->seg.base) munmap(d->seg.base, d->shape.total());
    d->seg = WQ_Shared_Segment();
    d->dir_fd = -1;
    d->mark_fd = -1;
    d->attached = false;
    d->bound = false;
    d->explicit_bind = false;
    d->abandoned.store(false, std::memory_order_relaxed);
    d->holder.store(nullptr, std::memory_order_relaxed);
    d->gen.store(wq_fork_generation(), std::memory_order_relaxed);
    return had;
}
