// The shared state file of a root on POSIX (wq_state_file_posix.h says how a
// process arrives and how a holder finds the file still the root's).
#include "support/util/posix/wq_state_file_posix.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

namespace {

const uint32_t k_magic = 0x46535157;    // "WQSF" in little-endian bytes
const uint32_t k_layout = 2;            // 2: the retired word, no lineage
const uint32_t k_retired = 0x44455452;  // "RTED": the file was retired under its mutex
// The mutex page; the slots follow it, then the room, each at a multiple of it.
const size_t k_front = 4096;

// The front of the file. Every field is fixed-width; a process of another build
// (another pthread layout, another word size) sees other sizes and refuses it.
struct State_Header {
    uint32_t magic;        // k_magic once set up; stored last
    uint32_t layout;       // k_layout
    uint64_t file_size;    // the whole file
    uint64_t slot_bytes;   // the slots' region, at k_front
    uint64_t room_bytes;   // the room, after the slots
    uint32_t mutex_bytes;  // sizeof(pthread_mutex_t)
    uint32_t room_layout;  // the owner's layout version of its regions
    // The file as its maker made it: its own device and inode and those of the
    // root it was made in. A copy (another inode), or a file moved in from
    // elsewhere, does not pass for one of the root's.
    uint64_t self_dev, self_ino;
    uint64_t dir_dev, dir_ino;
    uint32_t retired;      // 0, or k_retired once its processes must leave it
    uint8_t reserved[52];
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

int flock_retry(int fd, int op) { return posix_flock(fd, op); }

bool same_file(const struct stat &a, const struct stat &b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool deadline_passed(const struct timespec &t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}

std::string octal_mode(mode_t m) {
    char b[16];
    snprintf(b, sizeof b, "0%03o", (unsigned)(m & 07777));
    return b;
}

bool all_zero(const void *p, size_t n) {
    const unsigned char *c = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (c[i]) return false;
    return true;
}

// What a file's header is to a binding.
enum Kind { k_sound, k_foreign, k_other_build, k_damaged, k_retired_file };

Kind classify(const State_Header &h, size_t got, const State_Shape &shape, const struct stat &st,
              const struct stat &dir, std::string *why) {
    char b[200];
    const std::string size = "has size " + std::to_string((unsigned long long)st.st_size) + ", not " +
                             std::to_string((unsigned long long)shape.total());
    if (all_zero(&h, got)) {
        *why = st.st_size == 0 ? "is empty" : "is zeroed";
        return k_damaged;
    }
    if (got < sizeof h || h.magic != k_magic) {
        // Bytes that are no header of ours: not the cache's to replace.
        if ((uint64_t)st.st_size != shape.total()) {
            *why = size;
        } else {
            snprintf(b, sizeof b, "is another layout (magic 0x%08x, layout %u)", (unsigned)h.magic, (unsigned)h.layout);
            *why = b;
        }
        return k_foreign;
    }
    if (h.layout != k_layout || h.mutex_bytes != sizeof(pthread_mutex_t) || h.slot_bytes != shape.slot_bytes ||
        h.room_bytes != shape.room_bytes || h.room_layout != shape.room_layout || h.file_size != shape.total()) {
        if (h.file_size != (uint64_t)st.st_size || h.file_size == shape.total()) {
            snprintf(b, sizeof b, "is another layout (layout %u.%u, file %llu, slots %llu, room %llu, mutex %u)",
                     (unsigned)h.layout, (unsigned)h.room_layout, (unsigned long long)h.file_size,
                     (unsigned long long)h.slot_bytes, (unsigned long long)h.room_bytes, (unsigned)h.mutex_bytes);
            *why = b;
        } else {
            *why = size + " (another layout)";
        }
        return k_other_build;
    }
    if ((uint64_t)st.st_size < shape.total()) {
        *why = "was cut to " + std::to_string((unsigned long long)st.st_size) + " bytes";
        return k_damaged;
    }
    if (h.self_dev != (uint64_t)st.st_dev || h.self_ino != (uint64_t)st.st_ino || h.dir_dev != (uint64_t)dir.st_dev ||
        h.dir_ino != (uint64_t)dir.st_ino) {
        *why = "is a copy, or a file moved in from elsewhere";
        return k_damaged;
    }
    if (h.retired == k_retired) {
        *why = "was retired";
        return k_retired_file;
    }
    if (h.retired != 0) {
        *why = "holds a damaged header";
        return k_damaged;
    }
    return k_sound;
}

// A descriptor closed on every way out unless released.
struct Owned_Fd {
    int fd;
    explicit Owned_Fd(int f) : fd(f) {}
    ~Owned_Fd() {
        if (fd >= 0) close(fd);
    }
    int release() {
        const int f = fd;
        fd = -1;
        return f;
    }
    Owned_Fd(const Owned_Fd &) = delete;
    Owned_Fd &operator=(const Owned_Fd &) = delete;
};

// No process of this root's name holds the mark (none is attached, also to a
// root of the name that was removed). Without a lock file: true.
bool mark_free(int mark) {
    if (mark < 0) return true;
    short found = F_WRLCK;
    return posix_byte_lock(mark, F_OFD_GETLK, F_WRLCK, posix_root_mark_at, &found) == 0 && found == F_UNLCK;
}

bool hold_mark(int mark) {
    return mark < 0 || posix_byte_lock(mark, F_OFD_SETLK, F_RDLCK, posix_root_mark_at) == 0;
}

// ---- the guard against a file cut under the hits ------------------------------
// Opens of known objects read the shared state without the mutex and without a
// system call. A file cut from outside under them would end the process with
// SIGBUS: the pages of the mapping from the fault on are replaced by private
// zero pages, which such a read takes for a state that moved (it goes the locked
// way), and the next lock finds the file cut by its size. A fault outside the
// mapping goes to the handler that was there before (public header: Signals).
std::atomic<uintptr_t> g_guard_lo{0}, g_guard_hi{0};
struct sigaction g_previous_bus;

void on_bus_error(int sig, siginfo_t *info, void *context) {
    const uintptr_t a = (uintptr_t)info->si_addr;
    const uintptr_t lo = g_guard_lo.load(std::memory_order_acquire);
    const uintptr_t hi = g_guard_hi.load(std::memory_order_acquire);
    if (lo != 0 && a >= lo && a < hi) {
        const uintptr_t page = (uintptr_t)sysconf(_SC_PAGESIZE);
        const uintptr_t from = a / page * page;
        if (mmap((void *)from, hi - from, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
            MAP_FAILED)
            return;  // the read is made again, of zeros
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
    g_guard_hi.store((uintptr_t)base + length, std::memory_order_release);
    g_guard_lo.store((uintptr_t)base, std::memory_order_release);
}

} // namespace

int posix_open_root_lock(const std::string &root) {
    const std::string path = root + ".lock";
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    fd = posix_fd_above_stdio(fd);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !posix_own_uid((unsigned)st.st_uid) ||
                    (st.st_mode & 077) != 0)) {
        close(fd);
        fd = -1;
        errno = EACCES;
    }
    if (fd < 0 && wq_trace_level() >= 1) {
        try {
            wq_trace_write(1, ("WQ_Mutex: no lock file of this user's alone at " + path + " (" + wq_strerror(errno) +
                               "): the root's own directory keeps the locks; a root removed whole while in use "
                               "is not covered")
                                  .c_str(),
                           0);
        } catch (...) {
        }
    }
    return fd;
}

size_t State_Shape::total() const { return k_front + round_up(slot_bytes) + round_up(room_bytes); }
size_t State_Shape::slots_at() const { return k_front; }
size_t State_Shape::room_at() const { return k_front + round_up(slot_bytes); }

State_File::~State_File() {
    let_go();
    if (m_seg.base) munmap(m_seg.base, m_shape.total());
}

void State_File::bind(const std::u16string &root16, const char *file_name, const State_Shape &shape) {
    let_go();
    if (m_seg.base) munmap(m_seg.base, m_shape.total());
    m_seg.base = nullptr;
    m_root16 = root16;
    m_root = wq_utf16_to_utf8(root16.c_str());
    m_file_name = file_name;
    m_path = m_root + "/" + m_file_name;
    m_shape = shape;
    m_bound = true;
    m_private = false;
    m_locks_checked = false;
}

void State_File::bind_private(const State_Shape &shape) {
    bind(u"", "", shape);
    m_private = true;
    m_path = "the private state of a read-only cache root";
}

pthread_mutex_t *State_File::mutex() const {
    return m_attached ? &static_cast<Front *>(m_seg.base)->mutex : nullptr;
}

void *State_File::slots() const {
    return m_seg.base && m_shape.slot_bytes ? static_cast<unsigned char *>(m_seg.base) + m_shape.slots_at() : nullptr;
}

void *State_File::room() const {
    return m_seg.base && m_shape.room_bytes ? static_cast<unsigned char *>(m_seg.base) + m_shape.room_at() : nullptr;
}

pthread_mutex_t *State_File::mutex_at() const { return &static_cast<Front *>(m_seg.base)->mutex; }

bool State_File::retired() const {
    if (!m_attached) return true;
    const Front *f = static_cast<const Front *>(m_seg.base);
    return __atomic_load_n(&f->header.retired, __ATOMIC_ACQUIRE) != 0;
}

int State_File::open_root_dir(bool make) {
    int fd;
    do {
        fd = open(m_root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == ENOENT && make) {
        // Made anew: a directory of the removed tree kept open would pass for it.
        posix_forget_dirs(m_root);
        (void)createDirectoryW(m_root16.c_str());
        return open_root_dir(false);
    }
    fd = posix_fd_above_stdio(fd);
    if (fd >= 0 && posix_check_owner(fd) != 0) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// The claims of objects and the owner marks are byte-range locks, and the root
// is held by flock: a file system that has neither (some network and FUSE
// mounts) cannot keep two writers of one object apart, and is refused.
bool State_File::byte_locks_work(int dir) {
    if (m_locks_checked) return true;
    if (posix_byte_lock(dir, F_OFD_GETLK, F_WRLCK, 1) != 0) {
        report("the file system of the cache root " + m_root + " has no byte-range locks (" + wq_strerror(errno) +
               "): the cache cannot keep two writers of one object apart there; refused, not held");
        return false;
    }
    m_locks_checked = true;
    return true;
}

bool State_File::map(int fd) {
    const int flags = MAP_SHARED | (m_seg.base ? MAP_FIXED : 0);
    void *p = mmap(m_seg.base, m_shape.total(), PROT_READ | PROT_WRITE, flags, fd, 0);
    if (p == MAP_FAILED) {
        report("cannot map " + m_path + ": " + wq_strerror(errno) + "; not held");
        return false;
    }
    m_seg.base = p;
    m_seg.length = m_shape.total();
    guard_mapping(p, m_shape.total());
    return true;
}

// Makes `fd` a fresh file of this binding: every byte zero but the header and
// the mutex, its memory reserved (a full volume fails here, not with SIGBUS
// later). REQUIRES: nobody else maps the file (the maker is alone, or the file
// is not published yet).
bool State_File::make_in_place(int fd, const struct stat &st, const struct stat &dir_st) {
    int e = ftruncate(fd, 0) == 0 ? 0 : errno;
    if (e == 0) e = posix_fallocate(fd, 0, (off_t)m_shape.total());
    void *p = e == 0 ? mmap(nullptr, m_shape.total(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0) : MAP_FAILED;
    if (e == 0 && p == MAP_FAILED) e = errno;
    if (e != 0) {
        report("cannot reserve " + std::to_string((unsigned long long)m_shape.total()) + " bytes for " + m_path +
               ": " + wq_strerror(e) + "; not held");
        return false;
    }
    Front *f = static_cast<Front *>(p);
    e = posix_robust_mutex_init(&f->mutex);
    if (e == 0) {
        State_Header &h = f->header;
        h.layout = k_layout;
        h.file_size = m_shape.total();
        h.slot_bytes = m_shape.slot_bytes;
        h.room_bytes = m_shape.room_bytes;
        h.mutex_bytes = sizeof(pthread_mutex_t);
        h.room_layout = m_shape.room_layout;
        h.self_dev = (uint64_t)st.st_dev;
        h.self_ino = (uint64_t)st.st_ino;
        h.dir_dev = (uint64_t)dir_st.st_dev;
        h.dir_ino = (uint64_t)dir_st.st_ino;
        __atomic_store_n(&h.magic, k_magic, __ATOMIC_RELEASE);
    }
    munmap(p, m_shape.total());
    if (e != 0) report("cannot initialise " + m_path + ": " + wq_strerror(e) + "; not held");
    return e == 0;
}

// A fresh file under a temporary name, linked to the name only where none is
// (another publisher first is as good). REQUIRES: the mutex of the file that
// this one replaces held by the caller, so that no process works meanwhile.
bool State_File::publish_fresh(int dir, const struct stat &dir_st) {
    char tmp[128];
    snprintf(tmp, sizeof tmp, "%s.%u.tmp", m_file_name.c_str(), (unsigned)getpid());
    (void)unlinkat(dir, tmp, 0);  // this process's own, left by a failed try
    int fd;
    do {
        fd = openat(dir, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    fd = posix_fd_above_stdio(fd);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0) {
        report("cannot make " + m_root + "/" + tmp + ": " + wq_strerror(errno));
        if (fd >= 0) close(fd);
        return false;
    }
    bool ok = make_in_place(fd, st, dir_st);
    if (ok) {
        int r = renameat2(dir, tmp, dir, m_file_name.c_str(), RENAME_NOREPLACE);
        if (r != 0 && errno == EINVAL) r = linkat(dir, tmp, dir, m_file_name.c_str(), 0);
        ok = r == 0 || errno == EEXIST;
        if (!ok) report("cannot publish " + m_path + ": " + wq_strerror(errno));
    }
    (void)unlinkat(dir, tmp, 0);
    close(fd);
    return ok;
}

int State_File::open_state(int dir) {
    int fd;
    do {
        fd = openat(dir, m_file_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return posix_fd_above_stdio(fd);
}

bool State_File::replace_damaged(int dir, const struct stat &dir_st, int fd, const struct stat &st,
                                 const struct timespec &deadline) {
    Front *f = nullptr;
    if ((uint64_t)st.st_size >= k_front) {
        void *p = mmap(nullptr, k_front, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (p != MAP_FAILED) f = static_cast<Front *>(p);
    }
    // A mutex of another kind (overwritten) orders nobody any more.
    bool held = false;
    if (f && posix_robust_mutex_kind_ok(&f->mutex)) {
        const int e = mutex_wait_until(&f->mutex, deadline);
        held = e == 0 || (e == EOWNERDEAD && pthread_mutex_consistent(&f->mutex) == 0);
        if (!held && e == EOWNERDEAD) pthread_mutex_unlock(&f->mutex);
        if (!held && (e == ETIMEDOUT || e == EBUSY)) {
            munmap(f, k_front);
            return false;
        }
    }
    struct stat now;
    if (fstatat(dir, m_file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, st)) {
        if (f && f->header.magic == k_magic) __atomic_store_n(&f->header.retired, k_retired, __ATOMIC_RELEASE);
        (void)unlinkat(dir, m_file_name.c_str(), 0);
        report(m_path + " damaged and not made again by the processes on it: made anew");
        (void)publish_fresh(dir, dir_st);
    }
    if (held) pthread_mutex_unlock(&f->mutex);
    if (f) munmap(f, k_front);
    return true;
}

// Takes the root's flock, exclusive where no other process is attached to the
// root (nor holds the root's mark), else shared; then the mark.
State_File::Step State_File::lock_root(int dir, int mark, bool *alone, std::string *why) {
    *alone = flock_retry(dir, LOCK_EX | LOCK_NB) == 0;
    if (*alone && !mark_free(mark)) {
        *alone = false;
        flock_retry(dir, LOCK_UN);
    }
    if (!*alone && flock_retry(dir, LOCK_SH | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) {
            report("cannot lock the cache root " + m_root + " (" + wq_strerror(err) +
                   "): its file system has no whole-file locks; refused, not held");
            return k_failed;
        }
        *why = "the cache root " + m_root + " is held exclusively (by a process setting its state up, or by one "
               "outside the cache)";
        return k_retry;
    }
    if (!hold_mark(mark)) {
        report("cannot mark the cache root " + m_root + " as in use: " + wq_strerror(errno) + "; not held");
        return k_failed;
    }
    return k_ready;
}

// What the file opened as `fd` (-1: the open failed with `open_err`) is to this
// binding; k_foreign for anything not of the cache, which is never touched.
int State_File::look_at(int fd, int open_err, const struct stat &dir_st, struct stat *st, std::string *bad) {
    if (fd < 0) {
        *bad = open_err == ELOOP ? "is a symbolic link" : std::string("cannot be opened: ") + wq_strerror(open_err);
        return open_err == ENOENT ? k_damaged : k_foreign;
    }
    if (fstat(fd, st) != 0) {
        *bad = std::string("cannot be looked at: ") + wq_strerror(errno);
        return k_foreign;
    }
    if (!S_ISREG(st->st_mode) || !posix_own_uid((unsigned)st->st_uid) || (st->st_mode & 077) != 0) {
        *bad = "belongs to uid " + std::to_string((unsigned long)st->st_uid) + " with mode " +
               octal_mode(st->st_mode) + ", not to this user alone";
        return k_foreign;
    }
    State_Header h;
    memset(&h, 0, sizeof h);
    const ssize_t n = pread(fd, &h, sizeof h, 0);
    return classify(h, n > 0 ? (size_t)n : 0, m_shape, *st, dir_st, bad);
}

// Alone: a sound file keeps all but its mutex, which is made anew (whatever a
// dead holder or bytes from outside left in it: nobody maps it); any other of
// the cache's is made anew in place.
bool State_File::set_up_alone(int fd, int kind, const struct stat &st, const struct stat &dir_st,
                              const std::string &bad) {
    if (kind == k_sound) {
        Front f;
        if (pread(fd, &f, sizeof f, 0) == (ssize_t)sizeof f && posix_robust_mutex_init(&f.mutex) == 0 &&
            pwrite(fd, &f.mutex, sizeof f.mutex, offsetof(Front, mutex)) == (ssize_t)sizeof f.mutex)
            return true;
    }
    if (!make_in_place(fd, st, dir_st)) return false;
    if (bad != "is empty") report(m_path + " " + bad + " and no process was attached: made anew");
    return true;
}

State_File::Step State_File::arrive_once(const struct timespec &deadline, std::string *why) {
    Owned_Fd dir(open_root_dir(true));
    if (dir.fd < 0) {
        report("cannot open the cache root " + m_root + ": " + wq_strerror(errno) + "; not held");
        return k_failed;
    }
    struct stat dir_st;
    if (fstat(dir.fd, &dir_st) != 0 || !byte_locks_work(dir.fd)) return k_failed;
    // The root's mark covers a root removed whole: its old processes hold it
    // still, while their flocks are on a directory nobody reaches any more.
    Owned_Fd mark(posix_open_root_lock(m_root));
    bool alone = false;
    const Step locked = lock_root(dir.fd, mark.fd, &alone, why);
    if (locked != k_ready) return locked;

    Owned_Fd fd(open_state(dir.fd));
    if (fd.fd < 0 && errno == ENOENT && alone) {
        // Made whole under a temporary name first: a maker that cannot reserve
        // its room (a full volume) leaves nothing under the name.
        if (!publish_fresh(dir.fd, dir_st)) return k_failed;
        fd.fd = open_state(dir.fd);
    }
    const int open_err = errno;
    struct stat st;
    std::string bad;
    const int kind = look_at(fd.fd, open_err, dir_st, &st, &bad);
    if (kind == k_foreign) {
        report(m_path + " " + bad + ": refused, not held");
        return k_failed;
    }
    if (!alone && fd.fd >= 0 && (kind == k_damaged || kind == k_retired_file)) {
        // The cache's own file, damaged or retired and not replaced: its mutex
        // (where it is sound) orders this process with the ones still on it,
        // as their own check would, and a fresh file takes the name.
        *why = m_path + " " + bad + " and its mutex is held";
        return replace_damaged(dir.fd, dir_st, fd.fd, st, deadline) ? k_again : k_retry;
    }
    if (!alone && kind != k_sound) {
        if (kind == k_other_build) {
            report(m_path + " " + bad + " and a process of the root is attached to it: refused, not held");
            return k_failed;
        }
        *why = m_path + (fd.fd < 0 ? std::string(" is missing") : " " + bad) +
               " while processes of the root are attached; they make it again at their next index operation";
        return k_retry;
    }
    if (alone) {
        if (!set_up_alone(fd.fd, kind, st, dir_st, bad)) return k_failed;
        flock_retry(dir.fd, LOCK_SH);  // down: arrivals that wait go on
    }
    if (!map(fd.fd)) return k_failed;
    m_seg.fd = fd.release();
    m_seg.name = m_path;
    m_dir_fd = dir.release();
    m_mark_fd = mark.release();
    m_st = st;
    m_attached = true;
    m_alone = alone;
    ++m_serial;
    return k_ready;
}

bool State_File::arrive(const struct timespec &deadline) {
    if (m_attached) return true;
    if (m_private) {
        if (!m_seg.base) {
            void *p = mmap(nullptr, m_shape.total(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) {
                report("cannot make " + m_path + ": " + wq_strerror(errno) + "; not held");
                return false;
            }
            m_seg.base = p;
            m_seg.length = m_shape.total();
        }
        if (posix_robust_mutex_init(mutex_at()) != 0) return false;
        m_attached = true;
        m_alone = true;
        ++m_serial;
        return true;
    }
    std::string why;
    for (;;) {
        Step s = k_failed;
        try {
            s = arrive_once(deadline, &why);
        } catch (...) {
            report("cannot attach " + m_path + ": out of memory; not held");
            return false;
        }
        if (s == k_ready) return true;
        if (s == k_failed) return false;
        if (s == k_again && !deadline_passed(deadline)) continue;
        if (deadline_passed(deadline)) {
            report("timed out after " + std::to_string(lock_wait_ms()) + " ms attaching " + m_path + ": " + why +
                   "; not held");
            return false;
        }
        wq_sleep_ms(1);
    }
}

bool State_File::mutex_sound() {
    // A file cut below its mutex page reads as zeros here (the guard), which is
    // no kind this build makes: no status call is needed before the lock.
    if (!posix_robust_mutex_kind_ok(mutex())) {
        report(m_path + " holds a damaged mutex (its kind was overwritten, or the file was cut); let go of, "
               "not held");
        return false;
    }
    return true;
}

bool State_File::still_current(bool *refused) {
    *refused = false;
    if (m_private) return true;
    Front *f = static_cast<Front *>(m_seg.base);
    if (__atomic_load_n(&f->header.retired, __ATOMIC_ACQUIRE) == k_retired) return false;
    // One status call by name: the identity of the file it leads to and its size.
    struct stat now;
    const bool named = fstatat(AT_FDCWD, m_path.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    struct stat dir_st;
    dir_st.st_dev = (dev_t)f->header.dir_dev;
    dir_st.st_ino = (ino_t)f->header.dir_ino;
    std::string why;
    if (named && same_file(now, m_st)) {
        if (classify(f->header, sizeof f->header, m_shape, now, dir_st, &why) == k_sound) return true;
    } else {
        why = named ? "was replaced" : "was removed";
    }
    // This holder retires the file it holds: whoever takes its mutex next leaves.
    __atomic_store_n(&f->header.retired, k_retired, __ATOMIC_RELEASE);
    const int dir = open_root_dir(true);
    struct stat cur_dir;
    if (dir < 0 || fstat(dir, &cur_dir) != 0) {
        report(m_path + " " + why + " while in use and its root cannot be opened: " + wq_strerror(errno));
        if (dir >= 0) close(dir);
        return false;
    }
    // What the name leads to now, if anything: a sound file is arrived at, one of
    // the cache's that is damaged (this one, a copy) gives its name to a fresh
    // one, anything else is refused.
    int fd;
    do {
        fd = openat(dir, m_file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    fd = posix_fd_above_stdio(fd);
    bool publish = fd < 0 && errno == ENOENT;
    if (fd < 0 && !publish) {
        report(m_path + " " + (errno == ELOOP ? std::string("is a symbolic link") : wq_strerror(errno)) +
               " while in use: refused, not held");
        *refused = true;
    } else if (fd >= 0) {
        struct stat st;
        State_Header h;
        memset(&h, 0, sizeof h);
        std::string bad;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !posix_own_uid((unsigned)st.st_uid) ||
            (st.st_mode & 077) != 0) {
            report(m_path + " is not this user's alone while in use: refused, not held");
            *refused = true;
        } else {
            const ssize_t n = pread(fd, &h, sizeof h, 0);
            Kind k = classify(h, n > 0 ? (size_t)n : 0, m_shape, st, cur_dir, &bad);
            // The file this process checked when it arrived is the cache's own,
            // whatever its bytes say now.
            if (same_file(st, m_st)) k = k_damaged;
            if (k == k_other_build || k == k_foreign) {
                report(m_path + " " + bad + " while in use: refused, not held");
                *refused = true;
            } else if (k != k_sound) {
                // Ours, damaged: its name goes, while it still leads to it.
                struct stat again;
                if (fstatat(dir, m_file_name.c_str(), &again, AT_SYMLINK_NOFOLLOW) == 0 && same_file(again, st))
                    (void)unlinkat(dir, m_file_name.c_str(), 0);
                publish = true;
            }
        }
        close(fd);
    }
    report(m_path + " " + why + " while in use; retired" + (publish ? ", and made anew" : ""));
    if (publish) (void)publish_fresh(dir, cur_dir);
    close(dir);
    return false;
}

void State_File::retire() {
    if (m_private || !m_attached || m_dir_fd < 0) return;
    Front *f = static_cast<Front *>(m_seg.base);
    __atomic_store_n(&f->header.retired, k_retired, __ATOMIC_RELEASE);
    struct stat now, dir_st;
    if (fstatat(m_dir_fd, m_file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, m_st))
        (void)unlinkat(m_dir_fd, m_file_name.c_str(), 0);
    if (fstat(m_dir_fd, &dir_st) == 0) (void)publish_fresh(m_dir_fd, dir_st);
}

void State_File::let_go(bool damaged) {
    if (m_private) {
        m_attached = false;   // its memory stays: the next arrival makes the mutex again
        return;
    }
    // Its mutex cannot order anybody any more: the file is retired (the
    // processes still on it find that or the damage at their next lock) and a
    // fresh one takes its name, so that nobody waits for the idle ones.
    if (damaged) retire();
    // Private zeros at the same address: the owner's pointers stay mapped.
    if (m_seg.base)
        (void)mmap(m_seg.base, m_shape.total(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (m_seg.fd >= 0) close(m_seg.fd);
    if (m_dir_fd >= 0) close(m_dir_fd);
    if (m_mark_fd >= 0) close(m_mark_fd);
    m_seg.fd = -1;
    m_dir_fd = -1;
    m_mark_fd = -1;
    m_attached = false;
}

void State_File::forget_after_fork() {
    // Copies of the parent's descriptors: closed, never unlocked (the locks
    // belong to the open files both share).
    if (m_seg.fd >= 0) close(m_seg.fd);
    if (m_dir_fd >= 0) close(m_dir_fd);
    if (m_mark_fd >= 0) close(m_mark_fd);
    if (m_seg.base) munmap(m_seg.base, m_shape.total());
    m_seg = WQ_Shared_Segment();
    m_dir_fd = -1;
    m_mark_fd = -1;
    m_attached = false;
    m_bound = false;
}

} // namespace wqutil
