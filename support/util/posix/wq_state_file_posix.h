// The shared state file of a cache root on POSIX: the file "wqcache.shm" (or a
// mutex's own file) in the root, mapped shared, the index mutex at its front
// and the regions of its owner behind it. This part knows the file's header,
// how a process arrives at the file and how a holder of its mutex finds it
// still the root's; the mutex itself is wq_robust_mutex_posix.h, and what the
// regions hold is their owner's (it sees a change of file through serial()).
//
// Two ways to arrive: every attached process holds flock(LOCK_SH) on the root
// directory (0700, this user's only) and a read lock on the root's mark in its
// lock file beside it (posix_open_root_lock), which a root removed whole does
// not take away.
// - Alone (LOCK_EX on the root granted, the mark free): nobody else works on
//   this root, nor on a removed one of its name. A
//   sound file is kept as it is (what outlives processes stays in its regions),
//   its mutex made anew; a damaged one, or one of another build, is made anew in
//   place.
// - Not alone: the process attaches to the file the name leads to and trusts its
//   header; a file missing, damaged or retired is waited for (the processes of
//   the root make it again at their next lock), up to the lock timeout.
// Under the mutex, the holder checks that the root's name still leads to the
// file it holds, whole (one status call). A file found removed, replaced, cut or
// overwritten is retired under its own mutex (its header says so, and every
// process still on it leaves at its next lock), a fresh file is published under
// the name where it leads to nothing usable, and the holder arrives again. No
// state is copied from one file into another.
#ifndef WQ_STATE_FILE_POSIX_H
#define WQ_STATE_FILE_POSIX_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <string>

#include "support/util/posix/wq_posix_internal.h"

#include <fcntl.h>
#if !defined(F_OFD_SETLK)
#error "the cache needs open-file-description locks (F_OFD_SETLK): per-process record locks are dropped by any close() of the same file, which would silently free the claims of objects being written"
#endif

namespace wqutil {

// The regions one binding expects behind the mutex page.
struct State_Shape {
    size_t slot_bytes = 0;
    size_t room_bytes = 0;
    uint32_t room_layout = 0;   // the owner's layout version of its regions
    size_t total() const;
    size_t slots_at() const;
    size_t room_at() const;
};

class State_File {
public:
    State_File() = default;
    ~State_File();
    State_File(const State_File &) = delete;
    State_File &operator=(const State_File &) = delete;

    // Names the file: `file_name` in the root `root16`, of `shape`. Lets go of
    // whatever was attached before. REQUIRES: the caller's process lock held.
    void bind(const std::u16string &root16, const char *file_name, const State_Shape &shape);
    // Private memory of `shape` in place of a file: for a root this process may
    // only read. Every arrival is alone, every check passes.
    void bind_private(const State_Shape &shape);
    bool bound() const { return m_bound; }
    bool attached() const { return m_attached; }
    const std::u16string &root16() const { return m_root16; }
    const std::string &path() const { return m_path; }
    const State_Shape &shape() const { return m_shape; }

    // Arrives at the file (alone or not, as above) unless attached; false with a
    // level-0 line when it could not by `deadline` (CLOCK_MONOTONIC).
    // REQUIRES: the process lock held.
    bool arrive(const struct timespec &deadline);
    // The mutex of the attached file; null while not attached.
    pthread_mutex_t *mutex() const;
    // Whether the mutex page can be touched: the file is at least that long and
    // the mutex's kind is the one this build makes. A line says why not.
    bool mutex_sound();
    // REQUIRES: the attached file's mutex held. True when the root's name still
    // leads to it and it is whole and not retired. Otherwise retires it where
    // it is the finder's to retire, publishes a fresh file where the name leads
    // to nothing usable, and answers false (the caller unlocks and arrives
    // again). *refused: the name leads to a file that is not the cache's.
    bool still_current(bool *refused);
    // Lets go of the attached file: its mapping is replaced by private zeros at
    // the same address, its descriptors are closed (which drops its locks).
    // `damaged` (its mutex found overwritten, or the file cut below it): the
    // file is retired first and a fresh one published under the name.
    void let_go(bool damaged = false);
    // REQUIRES: the attached file's mutex held. Retires it and publishes a fresh
    // one under the name (its regions were found overwritten by their owner).
    void retire();
    // In a child of a fork: forgets the inherited attachment without a lock call.
    void forget_after_fork();

    void *slots() const;
    void *room() const;
    WQ_Shared_Segment *segment() { return &m_seg; }
    // Moves on at every arrival at a file: the owner of the regions compares it
    // with the one it set itself up under.
    uint64_t serial() const { return m_serial; }
    // The last arrival was alone: the owner may make regions it cannot use anew.
    bool arrived_alone() const { return m_alone; }
    // True once the attached file's header says it was retired. An atomic load:
    // callable without the mutex (its page stays mapped while attached).
    bool retired() const;

private:
    enum Step { k_ready, k_retry, k_again, k_failed };
    Step arrive_once(const struct timespec &deadline, std::string *why);
    Step lock_root(int dir, int mark, bool *alone, std::string *why);
    int look_at(int fd, int open_err, const struct stat &dir_st, struct stat *st, std::string *bad);
    bool set_up_alone(int fd, int kind, const struct stat &st, const struct stat &dir_st, const std::string &bad);
    // A not-alone arrival that finds the cache's own file damaged or retired
    // under the name: takes its mutex (where it is sound) as the processes on
    // it would, retires it and publishes a fresh one. False when the mutex
    // stayed held until `deadline`.
    bool replace_damaged(int dir, const struct stat &dir_st, int fd, const struct stat &st,
                         const struct timespec &deadline);
    int open_root_dir(bool make);
    int open_state(int dir);
    pthread_mutex_t *mutex_at() const;
    bool byte_locks_work(int dir);
    bool make_in_place(int fd, const struct stat &st, const struct stat &dir_st);
    bool publish_fresh(int dir, const struct stat &dir_st);
    bool map(int fd);

    bool m_bound = false;
    bool m_attached = false;
    bool m_locks_checked = false;
    std::u16string m_root16;
    std::string m_root, m_file_name, m_path;
    State_Shape m_shape;
    WQ_Shared_Segment m_seg;   // fd, mapping (its address stays once mapped)
    int m_dir_fd = -1;         // the root directory: LOCK_SH while attached
    int m_mark_fd = -1;        // the root's lock file: a read lock on its mark while attached
    struct stat m_st {};       // the attached file's identity
    uint64_t m_serial = 0;
    bool m_alone = false;
    bool m_private = false;
};

} // namespace wqutil

#endif
