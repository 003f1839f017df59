// WQ_Mutex on POSIX: one robust, process-shared pthread mutex at the front of
// the root's shared state file (wq_state_file_posix.h owns the file: how a
// process arrives at it and how a holder finds it still the root's;
// wq_mutex_binding_posix.cpp which file a lock takes). Here: the mutex itself
// (made, its kind checked, waited for within the lock timeout, taken from a
// dead holder, given back), the process-local order of threads in front of
// it, and what a child of a fork may do with it.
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
#include "support/util/posix/wq_mutex_impl_posix.h"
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

void mutex_report(const std::string &text) {
    try {
        wq_trace_write(0, ("WQ_Mutex: " + text).c_str(), 0);
    } catch (...) {
        wq_trace_write(0, "WQ_Mutex: not held", 0);
    }
}

struct timespec mutex_deadline_after(unsigned ms) {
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

int mutex_wait_until(pthread_mutex_t *m, const struct timespec &t) {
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

} // namespace wqutil

using wqutil::mutex_deadline_after;
using wqutil::mutex_report;
using wqutil::mutex_wait_until;

WQ_Mutex::WQ_Mutex(const char *name) : m_impl(new (std::nothrow) Impl(name)) {}

WQ_Mutex::~WQ_Mutex() {
    if (!m_impl) return;
    if (m_impl->forked()) m_impl->file.forget_after_fork();
    delete m_impl;
}

bool WQ_Mutex::lock() {
    Impl *d = m_impl;
    if (!d) {
        mutex_report("not set up (out of memory); not held");
        return false;
    }
    try {
        if (d->forked()) {
            if (d->file.bound()) {
                mutex_report(d->base + " used in a child process after fork; refused until the child sets it up again, "
                                 "not held");
                return false;
            }
            d->gen.store(wq_fork_generation(), std::memory_order_relaxed);
        }
        if (d->holder.load(std::memory_order_relaxed) == Impl::thread_token()) {
            mutex_report(d->base + " is held by the calling thread already (not recursive); not held");
            return false;
        }
        const struct timespec t = mutex_deadline_after(wqutil::lock_wait_ms());
        if (mutex_wait_until(&d->front, t) != 0) {
            mutex_report("timed out after " + std::to_string(wqutil::lock_wait_ms()) + " ms waiting for " + d->base +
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
        mutex_report("cannot lock " + d->base + "; not held");
        return false;
    }
}

bool WQ_Mutex::try_lock() {
    Impl *d = m_impl;
    if (!d || d->forked()) return false;
    try {
        if (pthread_mutex_trylock(&d->front) != 0) return false;
        const struct timespec t = mutex_deadline_after(wqutil::lock_wait_ms());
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
        mutex_report(d->base + " unlocked in a child process after fork: a hold from before the fork is the "
                         "parent's and stays as it is");
        return;
    }
    if (d->holder.load(std::memory_order_relaxed) != Impl::thread_token()) {
        mutex_report(d->base + " unlocked by a thread that does not hold it; nothing changed");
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
