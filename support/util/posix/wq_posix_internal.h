// Declarations shared by the POSIX files of the utility library.
#ifndef WQ_POSIX_INTERNAL_H
#define WQ_POSIX_INTERNAL_H

#include <errno.h>
#include <pthread.h>
#include <stddef.h>
#include <sys/types.h>

#include <memory>
#include <sys/stat.h>

#include <string>

// One process's attachment to a shared state: the open file (its flock and owner
// marks belong to it) and the mapping. Owned by the WQ_Mutex that holds the
// state; its address stays the same while the state moves to another file.
struct WQ_Shared_Segment {
    int fd = -1;
    std::string name;
    void *base = nullptr;
    size_t length = 0;
};

namespace wqutil {

// Which way posix_move_all moves bytes.
enum class Moving { read, write };

// Repeats `step(done)`, one read or write of the bytes from `done` on, until
// count bytes have moved, a read meets the end of the file or a call fails;
// EINTR is retried. A write that moves nothing fails with EIO. Answers the
// bytes moved.
template <class Step>
size_t posix_move_all(size_t count, Moving moving, Step step) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = step(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (n == 0) {
            if (moving == Moving::write) errno = EIO;
            break;
        }
        done += (size_t)n;
    }
    return done;
}

// "/" + name + "." + uid + "." + root_digest16(root). root is a pointer that
// objects_root() returned.
std::string posix_object_name(const char *name, const char16_t *root);

// shm_open(name, flags, 0600) that accepts only a plain object of this user with
// no access for others: /dev/shm is shared by all users, and an object planted
// there under our name by someone else must not become our lock or our shared
// data. -1 and errno (EACCES for a foreign object) otherwise. *st, when given,
// gets the object's status whenever it could be opened, a refused one included
// (st_mode 0 when it could not).
int posix_open_private(const std::string &name, int flags, struct stat *st = nullptr);

// True when the object named `name` is the one open at fd (same device and inode).
bool posix_same_object(const std::string &name, int fd);

// Every descriptor the library opens passes through here: one that landed on
// 0, 1 or 2 (standard streams closed by the caller) is moved above them
// (F_DUPFD_CLOEXEC) and the low one closed, so that a later write of a standard
// stream never reaches a file or a shared object of the cache. -1 stays -1; -1
// and errno when the move fails (the descriptor is closed then).
int posix_fd_above_stdio(int fd);

// A directory of a cache tree held open: closed when the last user lets go of
// it, so that a descriptor is never closed under a caller that still uses it,
// even when the cache of directories forgets it meanwhile.
struct Dir_Fd {
    int fd;
    explicit Dir_Fd(int d) : fd(d) {}
    ~Dir_Fd();
    Dir_Fd(const Dir_Fd &) = delete;
    Dir_Fd &operator=(const Dir_Fd &) = delete;
};

// Where a path's last component lives, for the *at calls. Under a root
// (tree_root_length), `fd` is the directory that
// holds the component, reached from the root by opening each level with
// O_DIRECTORY | O_NOFOLLOW and checked to belong to this user, so that no link
// in the tree is ever followed and no check-then-open gap remains; `in_tree`
// is then true and `dir` holds the descriptor. Elsewhere `fd` is AT_FDCWD and
// `leaf` the whole path.
//
// The directories of a tree stay open in a cache of this process once walked,
// so that a walk costs no system call the next time. A cached directory is one
// this walk opened and checked, and stays that very directory (a descriptor,
// never a name looked up again), so no link can come in through the cache. One
// that was removed meanwhile shows as ENOENT (or ESTALE) of the call made in
// it: `cached` tells the caller that a fresh walk may find it made anew
// (posix_forget_dir, then walk again). The cache is emptied when the index
// starts a new generation (wq_tree_forget_dirs).
struct Path_At {
    int fd = -1;
    std::string leaf;
    bool in_tree = false;
    bool cached = false;    // the directory came from the cache, not from this walk
    std::string dir_key;    // the directory's path, as the cache knows it
    std::shared_ptr<Dir_Fd> dir;
    Path_At() = default;
    Path_At(const Path_At &) = delete;
    Path_At &operator=(const Path_At &) = delete;
};

// Fills `at` for utf8_path; `make_levels` creates missing levels below the
// root (0700; the root itself by path, as the setting names it). false and
// errno when a level cannot be reached: ELOOP for a link, EACCES for a level
// of another user, EINVAL for a ".." below the root.
bool posix_path_at(const std::string &utf8_path, bool make_levels, Path_At &at);

// True when a call in a cached directory failed in a way that a removed
// directory causes: the directory is forgotten, and the caller walks again.
bool posix_retry_uncached(Path_At &at, int err);

// The directory utf8_path itself, walked as posix_path_at walks; the root of a
// tree is opened without following a link. Null and errno otherwise. Outside a
// tree the descriptor is opened for this call alone.
std::shared_ptr<Dir_Fd> posix_dir(const std::string &utf8_path, bool make_levels, bool *cached = nullptr);

// Opens the directory utf8_path itself for reading (listing), as a descriptor
// of the caller's own (its own position for readdir). -1 and errno otherwise.
int posix_open_dir(const std::string &utf8_path, bool make_levels);

// Forgets every cached directory at or below utf8_path (all of them when it
// is empty).
void posix_forget_dirs(const std::string &utf8_path);

// True when `uid` is this process's effective user. The user is read once and
// again only when `uid` differs, so that the check of each file costs no call.
bool posix_own_uid(unsigned uid);

// The lock file of a cache root: "<root>.lock" beside it, this user's alone
// (0600, no link followed, made when missing). Its byte-range locks are the
// claims of objects being written and the mark of every process attached to
// the root; beside the root, not in it, so that a root removed whole while in
// use (rm -rf) takes none of them out of reach of the processes that make it
// anew, and only this user can open it, so that nobody else can take one.
// -1 (with a level-1 line) when such a file cannot be had there: the caller
// keeps them on the root directory itself, which covers all but a root
// removed whole.
int posix_open_root_lock(const std::string &root);
// The byte of the root lock file that every attached process holds a read lock
// on; the claims lie at 2^62 and above.
const off_t posix_root_mark_at = 0;

// flock(2), tried again when a signal cut it short. 0, or -1 and errno.
int posix_flock(int fd, int op);
// An open-file-description lock call (cmd F_OFD_SETLK or F_OFD_GETLK) of `type`
// on the one byte at `at`, tried again when a signal cut it short; *found, when
// asked, is the type the call left (F_UNLCK: nobody else holds one). 0, or -1
// and errno.
int posix_byte_lock(int fd, int cmd, short type, off_t at, short *found = nullptr);

// The index mutex as this build makes it: robust, process-shared, error-checking.
// 0 or the error number.
int posix_robust_mutex_init(pthread_mutex_t *m);
// Waits for m until t (CLOCK_MONOTONIC): a bounded spin, then a sleep; the
// answer of a lock (EBUSY never: ETIMEDOUT).
int mutex_wait_until(pthread_mutex_t *m, const struct timespec &t);
// False when the mutex's bytes are not of the kind posix_robust_mutex_init makes
// (overwritten from outside): a lock of it would fail for good or not be robust.
bool posix_robust_mutex_kind_ok(const pthread_mutex_t *m);

// 0 when the descriptor is this user's; -1 with errno EACCES otherwise.
int posix_check_owner(int fd);

} // namespace wqutil

#endif
