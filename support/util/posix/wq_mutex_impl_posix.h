// WQ_Mutex's state on POSIX, shared by the mutex itself (wq_mutex_posix.cpp)
// and its binding to the root's state file (wq_mutex_binding_posix.cpp).
#ifndef WQ_MUTEX_IMPL_POSIX_H
#define WQ_MUTEX_IMPL_POSIX_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <string>

#include "support/util/posix/wq_state_file_posix.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"

namespace wqutil {
// A level-0 line of the mutex.
void mutex_report(const std::string &text);
// Now plus ms, on CLOCK_MONOTONIC.
struct timespec mutex_deadline_after(unsigned ms);
} // namespace wqutil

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
    bool ensure_bound();
    // REQUIRES: front held. Takes the shared mutex of the root's current file,
    // arriving again (at most a few times) where the file held was found
    // retired, removed, replaced or damaged. True when held and sound.
    bool lock_current(const struct timespec &t);
};

#endif
