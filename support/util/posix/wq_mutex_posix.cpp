// WQ_Mutex on POSIX: one robust, process-shared pthread mutex at the front of
// the root's shared state file (wq_state_file_posix.h owns the file: how a
// process arrives at it and how a holder finds it still the root's). Here: the
// mutex itself (made, waited for within the lock timeout, taken from a dead
// holder, given back), the process-local order of threads in front of it, and
// what a child of a fork may do with it.
//
// Threads of one process meet a process-local mutex first, so that only one of
// them at a time touches the shared one: a move to another file can then
// replace the mapping under the same address without any thread waiting on it.
// A robust mutex is found by the system at the address it was locked at (the
// thread's robust list), so no hold ever changes its address.
#include <errno.h>
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/posix/wq_state_file_posix.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "support/util/wq_util_internal.h"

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
#define WQ_MUTEX_CLOCKLOCK 1
#endif

namespace wqutil {

int posix_robust_mutex_init(pthread_mutex_t *m) {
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

bool posix_robust_mutex_kind_ok(const pthread_mutex_t *m) {
#if defined(__GLIBC__)
    // Bytes from outside can turn the mutex into a plain one (a killed holder
    // then keeps it for good) or into none (every lock fails): its kind word is
    // compared with the one this build makes.
    static const int kind = [] {
        pthread_mutex_t probe;
        return posix_robust_mutex_init(&probe) == 0 ? probe.__data.__kind : -1;
    }();
    return m != nullptr && __atomic_load_n(&m->__data.__kind, __ATOMIC_RELAXED) == kind;
#else
    return m != nullptr;
#endif
}

} // namespace wqutil

namespace {

void report(const std::string &text) {
    try {
        wq_trace_write(0, ("WQ_Mutex: " + text).c_str(), 0);
    } catch (...) {
        wq_trace_write(0, "WQ_Mutex: not held", 0);
    }
}

struct timespec deadline_after(unsigned ms) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += ms / 1000;
    t.tv_nsec += (long)(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec += 1;
        t.tv_nsec -= 1000000000L;
    }
    return t;
}

#if !defined(WQ_MUTEX_CLOCKLOCK)
bool passed(const struct timespec &t) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > t.tv_sec || (now.tv_sec == t.tv_sec && now.tv_nsec >= t.tv_nsec);
}
#endif

// Waits for m until t (CLOCK_MONOTONIC). EBUSY never comes back: ETIMEDOUT.
int wait_until(pthread_mutex_t *m, const struct timespec &t) {
    int e = pthread_mutex_trylock(m);
#if !defined(WQ_MUTEX_UNDER_TSAN)
    // Index work holds the mutex for microseconds: trying again for about that
    // long costs less than sleeping in the kernel and being woken. Bounded by
    // time, not count, so that a waiter never burns the core its holder may
    // need for longer than one short hold.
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
#if defined(WQ_MUTEX_CLOCKLOCK)
    return pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &t);
#else
    for (;;) {
        e = pthread_mutex_trylock(m);
        if (e != EBUSY) return e;
        if (passed(t)) return ETIMEDOUT;
        struct timespec pause = {0, 50000};
        nanosleep(&pause, nullptr);
    }
#endif
}

} // namespace

struct WQ_Mutex::Impl {
    explicit Impl(const char *n) : base(n ? n : "") {
        pthread_mutex_init(&front, nullptr);
        gen.store(wq_fork_generation(), std::memory_order_relaxed);
    }
    ~Impl() { pthread_mutex_destroy(&front); }

    std::string base;
    // Orders the threads of this process before the shared mutex (a pthread
    // mutex, so that a child of a fork can make it anew).
    pthread_mutex_t front;
    std::atomic<unsigned> gen{0};
    std::atomic<bool> abandoned{false};
    std::atomic<const void *> holder{nullptr};
    static const void *thread_token() {
        static thread_local char token;
        return &token;
    }

    // GUARDED_BY(front): the binding and the file it attaches to.
    wqutil::State_File file;
    bool explicit_bind = false;
    std::string default_file;
    wqutil::State_Shape default_shape;

    bool forked() const { return gen.load(std::memory_order_relaxed) != wq_fork_generation(); }

    // An unbound mutex follows the root configured at each lock.
    bool ensure_bound() {
        if (file.bound() && explicit_bind) return true;
        const char16_t *r = wqutil::objects_root();
        if (!r || !*r) {
            report(base + ": no cache root is configured; not held");
            return false;
        }
        if (file.bound() && file.root16() == r) return true;
        if (!default_file.empty()) {
            file.bind(r, default_file.c_str(), default_shape);
        } else {
            file.bind(r, base.c_str(), wqutil::State_Shape());
        }
        return true;
    }

    // REQUIRES: front held. Takes the shared mutex of the root's current file,
    // arriving again (at most a few times) where the file held was found
    // retired, removed, replaced or damaged. True when held and sound.
    bool lock_current(const struct timespec &t) {
        for (int round = 0; round < 5; ++round) {
            if (!file.arrive(t)) return false;
            if (!file.mutex_sound()) {
                file.let_go(true);
                continue;
            }
            pthread_mutex_t *m = file.mutex();
            int e = wait_until(m, t);
            if (e == EOWNERDEAD) {
                // Whatever the dead holder guarded tells by its own marks whether
                // it needs recovery; the mutex itself is sound again.
                e = pthread_mutex_consistent(m);
                if (e == 0) abandoned.store(true, std::memory_order_relaxed);
                if (e != 0) pthread_mutex_unlock(m);
            }
            if (e == ETIMEDOUT || e == EBUSY) {
                report("timed out after " + std::to_string(wqutil::lock_wait_ms()) + " ms waiting for " +
                       file.path() + " (held by a live process); not held");
                return false;
            }
            if (e == EDEADLK) {
                report(file.path() + " is held by the calling thread already (not recursive); not held");
                return false;
            }
            if (e != 0) {
                // A mutex that answers neither a hold nor a wait is damage: its
                // file gives its name up for one made anew.
                report("cannot lock " + file.path() + ": " + wq_strerror(e) + "; the file is let go of");
                file.let_go(true);
                continue;
            }
            bool refused = false;
            if (file.still_current(&refused)) return true;
            pthread_mutex_unlock(m);
            file.let_go();
            if (refused) return false;
        }
        report(file.path() + " keeps changing; not held");
        return false;
    }
};

WQ_Mutex::WQ_Mutex(const char *name) : m_impl(new (std::nothrow) Impl(name)) {}

WQ_Mutex::~WQ_Mutex() {
    if (!m_impl) return;
    if (m_impl->forked()) m_impl->file.forget_after_fork();
    delete m_impl;
}

int WQ_Mutex::bind_state(const char16_t *root, const char *file_name, size_t slot_bytes, size_t room_bytes,
                         uint32_t room_layout) {
    Impl *d = m_impl;
    if (!d || !root || !*root || !file_name || !*file_name) {
        report("no cache root or file name to bind to; not bound");
        return -1;
    }
    try {
        pthread_mutex_lock(&d->front);
        int r = 0;
        wqutil::State_Shape shape;
        shape.slot_bytes = slot_bytes;
        shape.room_bytes = room_bytes;
        shape.room_layout = room_layout;
        const std::string path = wq_utf16_to_utf8(root) + "/" + file_name;
        if (d->explicit_bind && d->file.attached()) {
            if (d->file.path() != path || d->file.shape().slot_bytes != slot_bytes ||
                d->file.shape().room_bytes != room_bytes) {
                report(d->file.path() + " is bound already; another binding refused");
                r = -1;
            }
        } else {
            d->file.bind(root, file_name, shape);
            d->explicit_bind = true;
            if (!d->file.arrive(deadline_after(wqutil::lock_wait_ms()))) r = -1;
        }
        pthread_mutex_unlock(&d->front);
        return r;
    } catch (...) {
        report("cannot bind " + d->base + ": out of memory");
        return -1;
    }
}

int WQ_Mutex::bind_private(size_t slot_bytes, size_t room_bytes) {
    Impl *d = m_impl;
    if (!d) return -1;
    pthread_mutex_lock(&d->front);
    wqutil::State_Shape shape;
    shape.slot_bytes = slot_bytes;
    shape.room_bytes = room_bytes;
    d->file.bind_private(shape);
    d->explicit_bind = true;
    const int r = d->file.arrive(deadline_after(wqutil::lock_wait_ms())) ? 0 : -1;
    pthread_mutex_unlock(&d->front);
    return r;
}

void WQ_Mutex::set_default_state(const char *file_name, size_t slot_bytes, size_t room_bytes, uint32_t room_layout) {
    if (!m_impl || !file_name) return;
    try {
        m_impl->default_file = file_name;
        m_impl->default_shape.slot_bytes = slot_bytes;
        m_impl->default_shape.room_bytes = room_bytes;
        m_impl->default_shape.room_layout = room_layout;
    } catch (...) {
    }
}

void *WQ_Mutex::state_slots() const { return m_impl ? m_impl->file.slots() : nullptr; }
void *WQ_Mutex::state_room() const { return m_impl ? m_impl->file.room() : nullptr; }
WQ_Shared_Segment *WQ_Mutex::state_segment() const { return m_impl ? m_impl->file.segment() : nullptr; }
uint64_t WQ_Mutex::state_serial() const { return m_impl ? m_impl->file.serial() : 0; }
bool WQ_Mutex::state_arrived_alone() const { return m_impl && m_impl->file.arrived_alone(); }
bool WQ_Mutex::state_retired() const { return !m_impl || m_impl->file.retired(); }

void WQ_Mutex::unbind_state() {
    Impl *d = m_impl;
    if (!d) return;
    // No lock call: closing the descriptors drops the flocks and owner marks.
    // The binding stays: a later lock attaches to the same root and file again.
    pthread_mutex_lock(&d->front);
    d->file.let_go();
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
            if (d->file.bound()) {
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
        const struct timespec t = deadline_after(wqutil::lock_wait_ms());
        if (wait_until(&d->front, t) != 0) {
            report("timed out after " + std::to_string(wqutil::lock_wait_ms()) + " ms waiting for " + d->base +
                   " in this process; not held");
            return false;
        }
        if (!d->ensure_bound() || !d->lock_current(t)) {
            pthread_mutex_unlock(&d->front);
            return false;
        }
        d->holder.store(Impl::thread_token(), std::memory_order_relaxed);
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
        const struct timespec t = deadline_after(wqutil::lock_wait_ms());
        bool held = false;
        if (d->ensure_bound() && d->file.arrive(t) && d->file.mutex_sound()) {
            pthread_mutex_t *m = d->file.mutex();
            int e = pthread_mutex_trylock(m);
            if (e == EOWNERDEAD) {
                e = pthread_mutex_consistent(m);
                if (e == 0) d->abandoned.store(true, std::memory_order_relaxed);
                if (e != 0) pthread_mutex_unlock(m);
            }
            bool refused = false;
            held = e == 0 && d->file.still_current(&refused);
            if (e == 0 && !held) {
                pthread_mutex_unlock(m);
                d->file.let_go();
            }
        }
        if (!held) {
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
    if (pthread_mutex_t *m = d->file.mutex()) pthread_mutex_unlock(m);
    pthread_mutex_unlock(&d->front);
}

bool WQ_Mutex::taken_from_dead_holder() const {
    return m_impl && m_impl->abandoned.load(std::memory_order_relaxed);
}

bool WQ_Mutex::reset_after_fork() {
    Impl *d = m_impl;
    if (!d || !d->forked()) return false;
    // A thread of the parent may have held it at the fork; that thread is not here.
    pthread_mutex_init(&d->front, nullptr);
    const bool had = d->file.bound();
    d->file.forget_after_fork();
    d->explicit_bind = false;
    d->abandoned.store(false, std::memory_order_relaxed);
    d->holder.store(nullptr, std::memory_order_relaxed);
    d->gen.store(wq_fork_generation(), std::memory_order_relaxed);
    return had;
}
