// WQ_Mutex on POSIX: one robust, process-shared pthread mutex in a small
// shared-memory object of the user and the cache root. The same mutex orders the
// threads of this process and those of every other process; taking and releasing
// it makes no system call while nobody waits. A holder that dies hands it to the
// next locker (EOWNERDEAD), which makes it consistent and holds it.
//
// The object's own setup and teardown run before a mutex exists and after it is
// gone, so they take flock on the object instead (docs/index_mutex.md): LOCK_EX
// to create or initialise it, LOCK_SH held by every attached process for as long
// as it is attached, and the last process to detach, the only one that gets
// LOCK_EX|LOCK_NB, removes the name. After each flock the object locked must still
// be the one the name leads to, or the attempt starts over on the current one.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

// A wait measured on the monotonic clock where the C library can (glibc 2.30).
// ThreadSanitizer does not see pthread_mutex_clocklock take the mutex (it has no
// hook for it) and would then take every hold after a wait for none: its builds
// poll with trylock instead (see wait_for).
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

const uint32_t k_magic = 0x584d5157;  // "WQMX" in little-endian bytes
const uint32_t k_layout = 1;

// The object's whole contents. A process of another build (another pthread
// layout, another word size) sees another size and refuses it.
struct Mutex_Object {
    uint32_t magic;   // k_magic once initialised; stored last, with release order
    uint32_t layout;  // k_layout
    uint64_t size;    // sizeof(Mutex_Object)
    pthread_mutex_t mutex;
};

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

// What one look at the object found.
enum Setup_Step { k_ready, k_retry, k_failed };

struct Attachment {
    const char16_t *root;  // the configured root it was made for (by address)
    std::string name;      // system name of the object
    int fd;                // holds LOCK_SH while attached
    Mutex_Object *obj;
    Attachment *next;      // immutable once published
    // Set when its name was found removed from outside (never by a teardown,
    // which leaves an object that anyone is attached to): not used again.
    std::atomic<bool> retired{false};
};

int init_mutex(pthread_mutex_t *m) {
    pthread_mutexattr_t a;
    int e = pthread_mutexattr_init(&a);
    if (e != 0) return e;
    e = pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
    if (e == 0) e = pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
    // A second lock by the holder fails (EDEADLK) instead of hanging, and an
    // unlock by another thread is refused (EPERM).
    if (e == 0) e = pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
    if (e == 0) e = pthread_mutex_init(m, &a);
    pthread_mutexattr_destroy(&a);
    return e;
}

std::string layout_text(const struct stat &st, const Mutex_Object *o) {
    std::string t = "size " + std::to_string((unsigned long long)st.st_size);
    if (o) {
        char b[80];
        snprintf(b, sizeof b, ", magic 0x%08x, layout %u", (unsigned)o->magic, (unsigned)o->layout);
        t += b;
    }
    return t;
}

// Maps an object whose size is right; null and a line when it cannot be mapped.
Mutex_Object *map_object(const std::string &name, int fd) {
    void *p = mmap(nullptr, sizeof(Mutex_Object), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p == MAP_FAILED) {
        report("cannot map " + name + ": " + wq_strerror(errno) + "; not held");
        return nullptr;
    }
    return static_cast<Mutex_Object *>(p);
}

bool header_ok(const Mutex_Object *o) {
    return __atomic_load_n(&o->magic, __ATOMIC_ACQUIRE) == k_magic && o->layout == k_layout &&
           o->size == sizeof(Mutex_Object);
}

// REQUIRES: LOCK_EX on fd, so that no other process is attached or in setup.
// Makes the object ready: reserves its memory and initialises it when nobody ever
// finished that, keeps a ready one as it is (a dead holder's mutex stays robust).
Setup_Step set_up_alone(const std::string &name, int fd, const struct stat &st, Mutex_Object **out) {
    if (st.st_size == 0) {
        // Reserved, not sparse: a full /dev/shm fails here instead of faulting later.
        int e = posix_fallocate(fd, 0, sizeof(Mutex_Object));
        if (e != 0) {
            report("cannot reserve memory for " + name + ": " + wq_strerror(e) + "; not held");
            shm_unlink(name.c_str());  // empty and unused: nobody else is attached
            return k_failed;
        }
    } else if (st.st_size != (off_t)sizeof(Mutex_Object)) {
        report(name + " has another layout (" + layout_text(st, nullptr) + "); not used, not held");
        return k_failed;
    }
    Mutex_Object *o = map_object(name, fd);
    if (!o) return k_failed;
    if (!header_ok(o)) {
        if (o->magic != 0) {
            struct stat now = st;
            now.st_size = sizeof(Mutex_Object);
            report(name + " has another layout (" + layout_text(now, o) + "); not used, not held");
            munmap(o, sizeof(Mutex_Object));
            return k_failed;
        }
        // Never initialised, or its initialiser died before the end.
        memset(static_cast<void *>(o), 0, sizeof(Mutex_Object));
        int e = init_mutex(&o->mutex);
        if (e != 0) {
            report("cannot initialise " + name + ": " + wq_strerror(e) + "; not held");
            munmap(o, sizeof(Mutex_Object));
            return k_failed;
        }
        o->layout = k_layout;
        o->size = sizeof(Mutex_Object);
        __atomic_store_n(&o->magic, k_magic, __ATOMIC_RELEASE);
    }
    *out = o;
    return k_ready;
}

// REQUIRES: LOCK_SH on fd. Accepts a ready object; one that is not ready yet is
// retried (its initialiser holds or held LOCK_EX).
Setup_Step check_shared(const std::string &name, int fd, const struct stat &st, Mutex_Object **out) {
    if (st.st_size == 0) return k_retry;
    if (st.st_size != (off_t)sizeof(Mutex_Object)) {
        report(name + " has another layout (" + layout_text(st, nullptr) + "); not used, not held");
        return k_failed;
    }
    Mutex_Object *o = map_object(name, fd);
    if (!o) return k_failed;
    if (header_ok(o)) {
        *out = o;
        return k_ready;
    }
    const bool unfinished = o->magic == 0;
    if (!unfinished) report(name + " has another layout (" + layout_text(st, o) + "); not used, not held");
    munmap(o, sizeof(Mutex_Object));
    return unfinished ? k_retry : k_failed;
}

// Opens the object of this user only; a line naming the owner otherwise.
int open_private(const std::string &name, struct stat *st) {
    const int fd = wqutil::posix_open_private(name, O_RDWR | O_CREAT, st);
    if (fd >= 0) return fd;
    if (errno == EACCES && st->st_mode != 0) {
        // Anyone may create names in /dev/shm: an object planted under ours must
        // not become our lock.
        report("cannot open " + name + ": it belongs to uid " + std::to_string((unsigned long)st->st_uid) +
               " with mode " + octal_mode(st->st_mode) + ", not to this user alone; refused, not held");
    } else {
        report("cannot open " + name + ": " + wq_strerror(errno) + "; not held");
    }
    return -1;
}

// One attempt to attach; k_retry when a setup or teardown of another process was
// in the way or the name moved to another object meanwhile.
Setup_Step attach_once(const std::string &name, int *fd_out, Mutex_Object **obj) {
    struct stat st;
    int fd = open_private(name, &st);
    if (fd < 0) return k_failed;
    Setup_Step step = k_retry;
    if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
        if (fstat(fd, &st) == 0 && st.st_nlink > 0) step = set_up_alone(name, fd, st, obj);
        if (step == k_ready) {
            // Down to the lock every attached process holds. Should the change let
            // another process in between, what follows finds out.
            if (flock_retry(fd, LOCK_SH | LOCK_NB) != 0) step = k_retry;
        }
    } else if (errno == EWOULDBLOCK) {
        if (flock_retry(fd, LOCK_SH | LOCK_NB) == 0) {
            if (fstat(fd, &st) == 0 && st.st_nlink > 0) step = check_shared(name, fd, st, obj);
        }
    } else {
        report("cannot lock " + name + ": " + wq_strerror(errno) + "; not held");
        step = k_failed;
    }
    if (step == k_ready) {
        // Removed by a last detacher before our LOCK_SH was granted: that object is
        // gone for everyone else.
        if (fstat(fd, &st) == 0 && st.st_nlink > 0) {
            *fd_out = fd;
            return k_ready;
        }
        munmap(*obj, sizeof(Mutex_Object));
        *obj = nullptr;
        step = k_retry;
    }
    close(fd);
    return step;
}

// Null, with a line, when the object cannot be attached within the lock timeout.
Attachment *attach(const char16_t *root, const std::string &name) {
    const unsigned timeout = wqcfg_get_lock_timeout_ms();
    const uint64_t start = monotonic_ms();
    for (;;) {
        int fd = -1;
        Mutex_Object *obj = nullptr;
        Setup_Step step = attach_once(name, &fd, &obj);
        if (step == k_failed) return nullptr;
        if (step == k_ready) {
            Attachment *a = new (std::nothrow) Attachment{root, name, fd, obj, nullptr, {false}};
            if (a) return a;
            report("cannot attach " + name + ": out of memory; not held");
            munmap(obj, sizeof(Mutex_Object));
            close(fd);
            return nullptr;
        }
        if (monotonic_ms() - start >= timeout) {
            report("timed out after " + std::to_string(timeout) + " ms setting up " + name +
                   ": another process stays in its setup or teardown; not held");
            return nullptr;
        }
        wq_sleep_ms(1);
    }
}

// The last process attached removes the name; the others only leave.
void detach(Attachment *a) {
    munmap(a->obj, sizeof(Mutex_Object));
    if (flock_retry(a->fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat st;
        if (fstat(a->fd, &st) == 0 && st.st_nlink > 0) shm_unlink(a->name.c_str());
    }
    close(a->fd);
    delete a;
}

// In a child after fork: the descriptor and mapping are copies of the parent's.
// No flock call and no unlink: the lock belongs to the open file that the parent
// shares, and the name to the processes still attached.
void drop_inherited(Attachment *a) {
    munmap(a->obj, sizeof(Mutex_Object));
    close(a->fd);
    delete a;
}

} // namespace

namespace {

// Tries of a lock that finds the mutex held before the caller sleeps on it.
const int k_spin_tries = 2000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

} // namespace

struct WQ_Mutex::Impl {
    explicit Impl(const char *n) : base(n ? n : "") {
        pthread_mutex_init(&setup, nullptr);
        gen.store(wq_fork_generation(), std::memory_order_relaxed);
    }
    ~Impl() { pthread_mutex_destroy(&setup); }

    std::string base;
    // Orders attaching within this process; a pthread mutex so that a child of a
    // fork can make it anew.
    pthread_mutex_t setup;
    std::atomic<unsigned> gen{0};             // fork generation of the attachments
    std::atomic<Attachment *> head{nullptr};  // every attachment, pushed in front; freed at the end
    std::atomic<Attachment *> last{nullptr};  // the one for the root of the latest lock
    std::atomic<const char16_t *> bound{nullptr};  // bind_root's, or null
    std::atomic<bool> abandoned{false};
    // The thread of this process that holds the mutex (its token), or null: an
    // unlock by any other thread is refused before it reaches the mutex.
    std::atomic<const void *> holder{nullptr};
    static const void *thread_token() {
        static thread_local char token;
        return &token;
    }

    bool forked() const {
        return gen.load(std::memory_order_relaxed) != wq_fork_generation();
    }

    // Inherited state refuses; a mutex that never attached before the fork has
    // none and becomes this process's own.
    bool usable_after_fork_check() {
        if (!forked()) return true;
        if (head.load(std::memory_order_acquire) == nullptr) {
            gen.store(wq_fork_generation(), std::memory_order_relaxed);
            return true;
        }
        report(base + " used in a child process after fork; refused until the child sets it up again, not held");
        return false;
    }

    // The attachment for the root configured now; null (and a line) when it
    // cannot be had. Without a change of root: two loads and a compare.
    Attachment *current() {
        const char16_t *b = bound.load(std::memory_order_acquire);
        const char16_t *r = b != nullptr ? b : wqcfg_get_cache_dir_unicode();
        Attachment *a = last.load(std::memory_order_acquire);
        if (a && a->root == r && !a->retired.load(std::memory_order_relaxed)) return a;
        return resolve(r);
    }

    Attachment *resolve(const char16_t *r) {
        pthread_mutex_lock(&setup);
        Attachment *a = head.load(std::memory_order_acquire);
        while (a && (a->root != r || a->retired.load(std::memory_order_relaxed))) a = a->next;
        if (!a) {
            try {
                a = attach(r, wqutil::posix_object_name(base.c_str(), r));
            } catch (...) {
                report("cannot attach " + base + ": out of memory; not held");
                a = nullptr;
            }
            if (a) {
                a->next = head.load(std::memory_order_relaxed);
                head.store(a, std::memory_order_release);
            }
        }
        if (a) last.store(a, std::memory_order_release);
        pthread_mutex_unlock(&setup);
        return a;
    }

    // EBUSY: waits, up to the lock timeout. A holder that is alive, even stopped,
    // is waited for and never passed.
    static int wait_for(Attachment *a) {
        const unsigned ms = wqcfg_get_lock_timeout_ms();
        if (ms == 0) return ETIMEDOUT;
        struct timespec t;
        clock_gettime(WQ_MUTEX_CLOCK, &t);
        t.tv_sec += ms / 1000;
        t.tv_nsec += (long)(ms % 1000) * 1000000L;
        if (t.tv_nsec >= 1000000000L) {
            t.tv_sec += 1;
            t.tv_nsec -= 1000000000L;
        }
#if defined(WQ_MUTEX_UNDER_TSAN)
        // The sanitizer follows a trylock that finds the holder dead (EOWNERDEAD),
        // not a timed lock that does: its builds poll.
        for (;;) {
            const int e = pthread_mutex_trylock(&a->obj->mutex);
            if (e != EBUSY) return e;
            struct timespec now;
            clock_gettime(WQ_MUTEX_CLOCK, &now);
            if (now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec)) return ETIMEDOUT;
            struct timespec pause = {0, 50000};
            nanosleep(&pause, nullptr);
        }
#elif defined(WQ_MUTEX_CLOCKLOCK)
        return pthread_mutex_clocklock(&a->obj->mutex, CLOCK_MONOTONIC, &t);
#else
        return pthread_mutex_timedlock(&a->obj->mutex, &t);
#endif
    }

    // What a lock attempt answered: true when the caller holds the mutex now.
    bool taken(Attachment *a, int e, bool report_busy) {
        if (e == 0) {
            abandoned.store(false, std::memory_order_relaxed);
            holder.store(thread_token(), std::memory_order_relaxed);
            return true;
        }
        if (e == EOWNERDEAD) {
            // Whatever the dead holder guarded tells by its own marks whether it
            // needs recovery; the mutex itself is sound again.
            int c = pthread_mutex_consistent(&a->obj->mutex);
            if (c == 0) {
                abandoned.store(true, std::memory_order_relaxed);
                holder.store(thread_token(), std::memory_order_relaxed);
                return true;
            }
            pthread_mutex_unlock(&a->obj->mutex);
            report("cannot recover " + a->name + " from its dead holder: " + wq_strerror(c) + "; not held");
            return false;
        }
        if (e == EBUSY && !report_busy) return false;
        if (e == ETIMEDOUT || e == EBUSY) {
            report("timed out after " + std::to_string(wqcfg_get_lock_timeout_ms()) + " ms waiting for " +
                   a->name + "; not held");
        } else if (e == EDEADLK) {
            report(a->name + " is held by the calling thread already (not recursive); not held");
        } else if (e == ENOTRECOVERABLE) {
            report(a->name + " is not recoverable (a holder released it half done); it stays unusable "
                   "until every process of the root has detached; not held");
        } else {
            report("cannot lock " + a->name + ": " + wq_strerror(e) + "; not held");
        }
        return false;
    }
};

WQ_Mutex::WQ_Mutex(const char *name) : m_impl(new (std::nothrow) Impl(name)) {}

void WQ_Mutex::bind_root(const char16_t *root) {
    if (m_impl) m_impl->bound.store(root, std::memory_order_release);
}

WQ_Mutex::~WQ_Mutex() {
    if (!m_impl) return;
    const bool inherited = m_impl->forked();
    Attachment *a = m_impl->head.load(std::memory_order_acquire);
    while (a) {
        Attachment *next = a->next;
        if (inherited) {
            drop_inherited(a);
        } else {
            detach(a);
        }
        a = next;
    }
    delete m_impl;
}

bool WQ_Mutex::lock() {
    Impl *d = m_impl;
    if (!d) {
        report("not set up (out of memory); not held");
        return false;
    }
    try {
        if (!d->usable_after_fork_check()) return false;
        for (int attempt = 0;; ++attempt) {
            Attachment *a = d->current();
            if (!a) return false;
            int e = pthread_mutex_trylock(&a->obj->mutex);
#if !defined(WQ_MUTEX_UNDER_TSAN)
            // Index work holds the mutex for microseconds: trying again for about
            // that long costs less than sleeping in the kernel and being woken.
            for (int spin = 0; e == EBUSY && spin < k_spin_tries; ++spin) {
                cpu_relax();
                e = pthread_mutex_trylock(&a->obj->mutex);
            }
#endif
            if (e != EBUSY) return d->taken(a, e, true);
            // After a wait the system calls are made already; one more tells
            // whether someone removed the object from outside meanwhile, which
            // would leave this process alone on it.
#if defined(WQ_MUTEX_UNDER_TSAN)
            // A poll would wait out the timeout on the caller's own hold.
            e = d->holder.load(std::memory_order_relaxed) == Impl::thread_token() ? EDEADLK : Impl::wait_for(a);
#else
            e = Impl::wait_for(a);
#endif
            if (!d->taken(a, e, true)) return false;
            struct stat st;
            if (attempt >= 3 || fstat(a->fd, &st) != 0 || st.st_nlink > 0) return true;
            d->holder.store(nullptr, std::memory_order_relaxed);
            pthread_mutex_unlock(&a->obj->mutex);
            a->retired.store(true, std::memory_order_relaxed);
            report(a->name + " was removed from outside while in use; moving to the object its name leads to now");
        }
    } catch (...) {
        report("cannot lock " + d->base + "; not held");
        return false;
    }
}

bool WQ_Mutex::try_lock() {
    Impl *d = m_impl;
    if (!d) {
        report("not set up (out of memory); not held");
        return false;
    }
    try {
        if (!d->usable_after_fork_check()) return false;
        Attachment *a = d->current();
        if (!a) return false;
        return d->taken(a, pthread_mutex_trylock(&a->obj->mutex), false);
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
    // The mutex refuses (EPERM) every thread but its holder, so the attachment
    // held is the one whose unlock succeeds: usually the latest one.
    Attachment *last = d->last.load(std::memory_order_acquire);
    if (last && pthread_mutex_unlock(&last->obj->mutex) == 0) return;
    for (Attachment *a = d->head.load(std::memory_order_acquire); a; a = a->next) {
        if (a != last && pthread_mutex_unlock(&a->obj->mutex) == 0) return;
    }
    report(d->base + " unlocked by a thread that does not hold it; nothing changed");
}

bool WQ_Mutex::taken_from_dead_holder() const {
    return m_impl && m_impl->abandoned.load(std::memory_order_relaxed);
}

bool WQ_Mutex::reset_after_fork() {
    Impl *d = m_impl;
    if (!d || !d->forked()) return false;
    // A thread of the parent may have held it at the fork; that thread is not here.
    pthread_mutex_init(&d->setup, nullptr);
    Attachment *a = d->head.load(std::memory_order_relaxed);
    const bool had = a != nullptr;
    while (a) {
        Attachment *next = a->next;
        drop_inherited(a);
        a = next;
    }
    d->head.store(nullptr, std::memory_order_relaxed);
    d->last.store(nullptr, std::memory_order_relaxed);
    d->abandoned.store(false, std::memory_order_relaxed);
    d->holder.store(nullptr, std::memory_order_relaxed);
    d->gen.store(wq_fork_generation(), std::memory_order_relaxed);
    return had;
}
