// POSIX files, errors, time and processes of the platform layer. Every call
// retries on EINTR and finishes partial reads and writes. A path in a cache tree
// is reached through the no-follow walk of wq_tree_walk_posix.cpp; its last
// component is never followed either, and only this user's regular files are
// opened there.
#include <errno.h>
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <new>
#include <vector>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

struct WQ_FILE {
    WQ_FILE(int f, int64_t size) : fd(f), size_at_open(size) {}
    int fd;
    int64_t size_at_open;   // what the open's own check found; -1 when it did not look
    // An unnamed file's directory as its open walked to it, and the path asked
    // for: its link to that very name needs no second walk.
    std::shared_ptr<wqutil::Dir_Fd> dir;
    std::string path;
    std::string leaf;
};

namespace {

// UTF-8 form of a path; false (errno set) when it cannot be had.
bool to_utf8(const char16_t *path, std::string &out) {
    if (!path || !*path) {
        errno = ENOENT;
        return false;
    }
    try {
        out = wq_utf16_to_utf8(path);
        return true;
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
}

// Opens the file that `at` names (see wq_fopen); -1 and errno otherwise.
int open_at(const wqutil::Path_At &at, const std::string &p, int flags, int64_t *size) {
    *size = -1;
    int fd;
    if (!at.in_tree) {
        do {
            fd = open(p.c_str(), flags | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        return wqutil::posix_fd_above_stdio(fd);
    }
    if (flags & O_CREAT) {
        // A new file under the name, never one found there (or one a link
        // found there leads to): the create is exclusive, and whatever had the
        // name is removed before the one retry, so a name planted between the
        // two fails the open.
        flags = (flags & ~O_TRUNC) | O_EXCL;
    }
    // O_NONBLOCK: a FIFO planted under the name must not hold the open; it is
    // refused below, and regular files do not heed the flag.
    for (int attempt = 0;; ++attempt) {
        do {
            fd = openat(at.fd, at.leaf.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        if (fd >= 0 || !(flags & O_CREAT) || errno != EEXIST || attempt > 0) break;
        if (unlinkat(at.fd, at.leaf.c_str(), 0) != 0 && errno != ENOENT) {
            // A directory under the name: the open fails as it would have.
            if (errno == EISDIR || errno == EPERM) errno = EEXIST;
            return -1;
        }
    }
    fd = wqutil::posix_fd_above_stdio(fd);
    if (fd < 0) return -1;
    // A file just made is this user's plain file; one found is checked (another
    // user may have planted it while the root was open to others, and still
    // hold it open).
    if (flags & O_CREAT) return fd;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    } else if (!wqutil::posix_own_uid((unsigned)st.st_uid)) {
        err = EACCES;   // planted by another user, who may still hold it open
    }
    if (err != 0) {
        close(fd);
        errno = err;
        return -1;
    }
    *size = (int64_t)st.st_size;
    return fd;
}

} // namespace

// ---- errors ----------------------------------------------------------------

int wq_errno() { return errno; }

void wq_set_errno(int err) { errno = err; }

const char *wq_strerror(int err) {
    thread_local char buf[256];
    int saved = errno;
    buf[0] = 0;
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
    const char *r = strerror_r(err, buf, sizeof(buf));
    if (r != buf) {
        strncpy(buf, r ? r : "", sizeof(buf) - 1);
        buf[sizeof(buf) - 1] = 0;
    }
#else
    if (strerror_r(err, buf, sizeof(buf)) != 0) snprintf(buf, sizeof(buf), "error %d", err);
#endif
    errno = saved;
    return buf;
}

// ---- files -----------------------------------------------------------------

WQ_FILE *wq_fopen(const char16_t *path, const char *mode) {
    std::string p;
    if (!to_utf8(path, p)) return nullptr;
    int flags;
    if (!mode) {
        errno = EINVAL;
        return nullptr;
    }
    if (strcmp(mode, "rb") == 0) {
        flags = O_RDONLY;
    } else if (strcmp(mode, "r+b") == 0 || strcmp(mode, "rb+") == 0) {
        flags = O_RDWR;
    } else if (strcmp(mode, "wb") == 0) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
    } else if (strcmp(mode, "w+b") == 0 || strcmp(mode, "wb+") == 0) {
        flags = O_RDWR | O_CREAT | O_TRUNC;
    } else {
        errno = EINVAL;
        return nullptr;
    }
    // A new file's levels are made when missing, and a directory removed since
    // it was cached is walked again, once.
    const bool creating = (flags & O_CREAT) != 0;
    int fd = -1;
    int64_t size = -1;
    for (int attempt = 0;; ++attempt) {
        wqutil::Path_At at;
        if (!wqutil::posix_path_at(p, creating, at)) return nullptr;
        fd = open_at(at, p, flags, &size);
        if (fd >= 0) break;
        if (attempt > 0 || !wqutil::posix_retry_uncached(at, errno)) return nullptr;
    }
    WQ_FILE *f = new (std::nothrow) WQ_FILE{fd, size};
    if (!f) {
        close(fd);
        errno = ENOMEM;
    }
    return f;
}

int wq_fclose(WQ_FILE *f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    // Not retried on EINTR: Linux releases the descriptor in any case.
    int r = close(f->fd);
    delete f;
    return r == 0 ? 0 : -1;
}

int wq_fseek(WQ_FILE *f, int64_t offset, int whence) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    return lseek(f->fd, (off_t)offset, whence) < 0 ? -1 : 0;
}

int64_t wq_ftell(WQ_FILE *f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    off_t r = lseek(f->fd, 0, SEEK_CUR);
    return r < 0 ? -1 : (int64_t)r;
}

size_t wq_fread(void *buf, size_t count, WQ_FILE *f) {
    if (!f || (!buf && count)) {
        errno = EINVAL;
        return 0;
    }
    return wqutil::posix_move_all(count, wqutil::Moving::read, [&](size_t done) {
        return read(f->fd, (char *)buf + done, count - done);
    });
}

size_t wq_fwrite(const void *buf, size_t count, WQ_FILE *f) {
    if (!f || (!buf && count)) {
        errno = EINVAL;
        return 0;
    }
    return wqutil::posix_move_all(count, wqutil::Moving::write, [&](size_t done) {
        return write(f->fd, (const char *)buf + done, count - done);
    });
}

int wq_ftruncate(WQ_FILE *f, int64_t length) {
    if (!f || length < 0) {
        errno = EINVAL;
        return -1;
    }
    int r;
    do {
        r = ftruncate(f->fd, (off_t)length);
    } while (r < 0 && errno == EINTR);
    return r == 0 ? 0 : -1;
}

int64_t wq_fsize(WQ_FILE *f) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(f->fd, &st) != 0) return -1;
    return (int64_t)st.st_size;
}

size_t wq_fpread(WQ_FILE *f, void *buf, size_t count, int64_t offset) {
    if (!f || (!buf && count) || offset < 0) {
        errno = EINVAL;
        return 0;
    }
    return wqutil::posix_move_all(count, wqutil::Moving::read, [&](size_t done) {
        return pread(f->fd, (char *)buf + done, count - done, (off_t)(offset + (int64_t)done));
    });
}

size_t wq_fpwrite(WQ_FILE *f, const void *buf, size_t count, int64_t offset) {
    if (!f || (!buf && count) || offset < 0) {
        errno = EINVAL;
        return 0;
    }
    return wqutil::posix_move_all(count, wqutil::Moving::write, [&](size_t done) {
        return pwrite(f->fd, (const char *)buf + done, count - done, (off_t)(offset + (int64_t)done));
    });
}

int64_t wq_fsize_at_open(WQ_FILE *f) { return f ? f->size_at_open : -1; }

int wq_fstate(WQ_FILE *f, int64_t *size, bool *linked) {
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (fstat(f->fd, &st) != 0) return -1;
    if (size) *size = (int64_t)st.st_size;
    if (linked) *linked = st.st_nlink > 0;
    return 0;
}

namespace {

// The status of the plain file at path (no link followed in the cache's tree);
// -1 (errno set) for anything else.
int stat_regular(const char16_t *path, struct stat *st) {
    std::string p;
    if (!to_utf8(path, p)) return -1;
    for (int attempt = 0;; ++attempt) {
        wqutil::Path_At at;
        if (!wqutil::posix_path_at(p, false, at)) return -1;
        if (fstatat(at.fd, at.leaf.c_str(), st, at.in_tree ? AT_SYMLINK_NOFOLLOW : 0) != 0) {
            if (attempt == 0 && wqutil::posix_retry_uncached(at, errno)) continue;
            return -1;
        }
        if (!S_ISREG(st->st_mode)) {
            errno = S_ISDIR(st->st_mode) ? EISDIR : EINVAL;
            return -1;
        }
        return 0;
    }
}

} // namespace

int wq_stat_size(const char16_t *path, int64_t *size) {
    struct stat st;
    if (stat_regular(path, &st) != 0) return -1;
    if (size) *size = (int64_t)st.st_size;
    return 0;
}

int wq_stat_mtime(const char16_t *path, int64_t *seconds) {
    struct stat st;
    if (stat_regular(path, &st) != 0) return -1;
    if (seconds) *seconds = (int64_t)st.st_mtime;
    return 0;
}

namespace {

// unlinkat of `p` with `flags`, walked again once when its cached directory was removed.
int unlink_path(const std::string &p, int flags) {
    for (int attempt = 0;; ++attempt) {
        wqutil::Path_At at;
        if (!wqutil::posix_path_at(p, false, at)) return -1;
        if (unlinkat(at.fd, at.leaf.c_str(), flags) == 0) return 0;
        if (attempt > 0 || !wqutil::posix_retry_uncached(at, errno)) return -1;
    }
}

} // namespace

int wq_remove_file(const char16_t *path) {
    std::string p;
    if (!to_utf8(path, p)) return -1;
    return unlink_path(p, 0);
}

int wq_remove_directory(const char16_t *path) {
    std::string p;
    if (!to_utf8(path, p)) return -1;
    const int r = unlink_path(p, AT_REMOVEDIR);
    const int err = errno;
    if (r == 0) wqutil::posix_forget_dirs(p);
    errno = err;
    return r;
}

int wq_rename_file(const char16_t *from, const char16_t *to) {
    std::string a, b;
    if (!to_utf8(from, a) || !to_utf8(to, b)) return -1;
    for (int attempt = 0;; ++attempt) {
        wqutil::Path_At at_a, at_b;
        if (!wqutil::posix_path_at(a, false, at_a) || !wqutil::posix_path_at(b, false, at_b)) return -1;
        if (renameat(at_a.fd, at_a.leaf.c_str(), at_b.fd, at_b.leaf.c_str()) == 0) return 0;
        const int err = errno;
        // Both directories are asked: either may be the one removed.
        const bool again_a = wqutil::posix_retry_uncached(at_a, err);
        const bool again_b = wqutil::posix_retry_uncached(at_b, err);
        const bool again = again_a || again_b;
        if (attempt > 0 || !again) return -1;
    }
}

namespace {

// Set by a refusal of the system (remembered for the process: the cache's files
// lie on one file system) or by a test.
std::atomic<bool> g_unnamed_refused{false};
std::atomic<bool> g_unnamed_refused_by_test{false};

// The error of a placing that found `leaf` taken in `dfd`: EISDIR for a
// directory, as an open of the name would say, EEXIST for anything else.
int taken_errno(int dfd, const std::string &leaf) {
    struct stat st;
    if (fstatat(dfd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) return EISDIR;
    return EEXIST;
}

// The directory a path outside a tree lies in.
std::string directory_of(const std::string &p) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// An unnamed file is named through its /proc link (linkat with AT_EMPTY_PATH
// asks for a capability): without /proc there are no unnamed files.
bool proc_fd_links() {
    static const bool s_links = faccessat(AT_FDCWD, "/proc/self/fd", X_OK, 0) == 0;
    return s_links;
}

} // namespace

WQ_FILE *wq_fopen_unnamed(const char16_t *path, bool *refused) {
    *refused = false;
    std::string p;
    if (!to_utf8(path, p)) return nullptr;
#ifdef O_TMPFILE
    if (!g_unnamed_refused.load(std::memory_order_relaxed) &&
        !g_unnamed_refused_by_test.load(std::memory_order_relaxed) && proc_fd_links()) {
        int fd = -1;
        wqutil::Path_At kept;
        for (int attempt = 0;; ++attempt) {
            wqutil::Path_At at;
            if (!wqutil::posix_path_at(p, true, at)) return nullptr;
            const std::string outside = at.in_tree ? std::string() : directory_of(p);
            do {
                fd = openat(at.fd, at.in_tree ? "." : outside.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            } while (fd < 0 && errno == EINTR);
            if (fd >= 0) {
                if (at.in_tree && at.dir) {
                    kept.dir = at.dir;
                    kept.leaf = at.leaf;
                }
                break;
            }
            const int err = errno;
            // Old kernels take O_TMPFILE for O_DIRECTORY; some file systems have none.
            if (err == EOPNOTSUPP || err == EISDIR || err == EINVAL) {
                g_unnamed_refused.store(true, std::memory_order_relaxed);
                break;
            }
            if (attempt > 0 || !wqutil::posix_retry_uncached(at, err)) return nullptr;
        }
        if (fd >= 0) {
            fd = wqutil::posix_fd_above_stdio(fd);
            if (fd < 0) return nullptr;
            WQ_FILE *f = new (std::nothrow) WQ_FILE{fd, -1};
            if (!f) {
                close(fd);
                errno = ENOMEM;
                return nullptr;
            }
            if (kept.dir) {
                f->dir = kept.dir;
                f->path = p;
                f->leaf = kept.leaf;
            }
            return f;
        }
    }
#endif
    *refused = true;
    return nullptr;
}

int wq_flink(WQ_FILE *f, const char16_t *path) {
    std::string p;
    if (!f) {
        errno = EINVAL;
        return -1;
    }
    if (!to_utf8(path, p)) return -1;
    char link[40];
    snprintf(link, sizeof link, "/proc/self/fd/%d", f->fd);
    // The descriptor itself where the process may link by it (it needs the
    // capability to look files up by handle), which spares the walk of
    // /proc; else its /proc name. Which one works is remembered.
    static std::atomic<bool> s_by_descriptor{true};
    // The directory the unnamed open walked to, for the same path: no walk.
    if (f->dir && f->path == p) {
        const int dir = f->dir->fd;
        int r = -1;
        if (s_by_descriptor.load(std::memory_order_relaxed)) {
            r = linkat(f->fd, "", dir, f->leaf.c_str(), AT_EMPTY_PATH);
            if (r != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) {
                s_by_descriptor.store(false, std::memory_order_relaxed);
                r = linkat(AT_FDCWD, link, dir, f->leaf.c_str(), AT_SYMLINK_FOLLOW);
            }
        } else {
            r = linkat(AT_FDCWD, link, dir, f->leaf.c_str(), AT_SYMLINK_FOLLOW);
        }
        if (r == 0) return 0;
        if (errno == EEXIST) {
            errno = taken_errno(dir, f->leaf);
            return -1;
        }
        // A directory removed meanwhile: the walk below finds it again.
    }
    for (int attempt = 0;; ++attempt) {
        wqutil::Path_At at;
        if (!wqutil::posix_path_at(p, true, at)) return -1;
        if (s_by_descriptor.load(std::memory_order_relaxed)) {
            if (linkat(f->fd, "", at.fd, at.leaf.c_str(), AT_EMPTY_PATH) == 0) return 0;
            if (errno != ENOENT && errno != EPERM && errno != EINVAL) {
                if (errno == EEXIST) {
                    errno = taken_errno(at.fd, at.leaf);
                    return -1;
                }
            } else {
                s_by_descriptor.store(false, std::memory_order_relaxed);
            }
        }
        if (linkat(AT_FDCWD, link, at.fd, at.leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
        const int err = errno;
        if (err == EEXIST) {
            errno = taken_errno(at.fd, at.leaf);
            return -1;
        }
        if (attempt > 0 || !wqutil::posix_retry_uncached(at, err)) return -1;
    }
}

int wq_rename_new(const char16_t *from, const char16_t *to) {
    std::string a, b;
    if (!to_utf8(from, a) || !to_utf8(to, b)) return -1;
    for (int attempt = 0;; ++attempt) {
        wqutil::Path_At at_a, at_b;
        if (!wqutil::posix_path_at(a, false, at_a) || !wqutil::posix_path_at(b, false, at_b)) return -1;
        int r = renameat2(at_a.fd, at_a.leaf.c_str(), at_b.fd, at_b.leaf.c_str(), RENAME_NOREPLACE);
        if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // A file system without the flag: a second link, which a taken name
            // refuses as well, then the first name goes.
            r = linkat(at_a.fd, at_a.leaf.c_str(), at_b.fd, at_b.leaf.c_str(), 0);
            if (r == 0) (void)unlinkat(at_a.fd, at_a.leaf.c_str(), 0);
        }
        if (r == 0) return 0;
        const int err = errno;
        if (err == EEXIST) {
            errno = taken_errno(at_b.fd, at_b.leaf);
            return -1;
        }
        const bool again_a = wqutil::posix_retry_uncached(at_a, err);
        const bool again_b = wqutil::posix_retry_uncached(at_b, err);
        if (attempt > 0 || !(again_a || again_b)) return -1;
    }
}

void wq_refuse_unnamed_files(bool refuse) { g_unnamed_refused_by_test.store(refuse, std::memory_order_relaxed); }

bool wq_open_files_replaceable() { return true; }

void wq_tree_forget_dirs() {
    const int saved = errno;
    wqutil::posix_forget_dirs(std::string());
    errno = saved;
}

int wq_disk_free_bytes(const char16_t *path, uint64_t *free_bytes) {
    // Read at every call, so that a test can move the limit while it runs.
    const char *fake = getenv("WQCACHE_TEST_FREE_BYTES");
    if (fake && *fake >= '0' && *fake <= '9') {
        char *end = nullptr;
        errno = 0;
        unsigned long long v = strtoull(fake, &end, 10);
        if (errno == 0 && end && *end == 0) {
            if (free_bytes) *free_bytes = (uint64_t)v;
            return 0;
        }
    }
    std::string p;
    if (!to_utf8(path, p)) return -1;
    struct statvfs sv;
    if (statvfs(p.c_str(), &sv) != 0) return -1;
    if (free_bytes) *free_bytes = (uint64_t)sv.f_bfree * (uint64_t)sv.f_frsize;
    return 0;
}

bool wq_shared_state_in_root() { return true; }

int wq_dir_writable(const char16_t *path) {
    std::string p;
    if (!to_utf8(path, p)) return -1;
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return -1;
    struct statvfs sv;
    if (statvfs(p.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0) return 0;
    return access(p.c_str(), W_OK | X_OK) == 0 ? 1 : 0;
}

// ---- time, processes --------------------------------------------------------

int64_t wq_time_now() { return (int64_t)time(nullptr); }

uint64_t wq_monotonic_us() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint32_t wq_current_pid() { return (uint32_t)getpid(); }

bool wq_process_alive(uint32_t pid) {
    // pid 0 and values beyond pid_t would address process groups, not a process.
    if (pid == 0 || pid > (uint32_t)0x7FFFFFFF) return false;
    int saved = errno;
    bool alive = kill((pid_t)pid, 0) == 0 || errno == EPERM;
    errno = saved;
    return alive;
}

void wq_sleep_ms(unsigned ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// ---- internal seams ---------------------------------------------------------

namespace wqutil {

const char *sys_getenv(const char *name) { return getenv(name); }

bool sys_is_absolute(const std::string &utf8_path) { return !utf8_path.empty() && utf8_path[0] == '/'; }

std::string sys_home_dir() {
    const char *home = getenv("HOME");
    if (home && *home) return home;
    long n = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(n > 0 ? (size_t)n : 16384);
    struct passwd pw, *res = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir)
        return res->pw_dir;
    return std::string();
}

} // namespace wqutil

const unsigned char *wq_fmap_read(WQ_FILE *f, uint64_t size) {
    if (!f || size == 0 || size > (uint64_t)SIZE_MAX) {
        errno = EINVAL;
        return nullptr;
    }
    void *p = mmap(nullptr, (size_t)size, PROT_READ, MAP_PRIVATE, f->fd, 0);
    if (p == MAP_FAILED) return nullptr;
    // Read once from start to end: the pages may come ahead and go behind.
    (void)madvise(p, (size_t)size, MADV_SEQUENTIAL);
    return (const unsigned char *)p;
}

void wq_funmap(const unsigned char *data, uint64_t size) {
    if (data && size) (void)munmap(const_cast<unsigned char *>(data), (size_t)size);
}
