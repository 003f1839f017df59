// The count of forks this process descends from, bumped in every child by a
// pthread_atfork handler, so that state made under another count is known to be
// an ancestor's without a system call (asking for the process id would be one).
#include <pthread.h>

#include <atomic>

#include "support/util/wq_platform.h"

namespace {

std::atomic<unsigned> s_fork_generation{0};

void on_fork_child() { s_fork_generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any caller can fork.
const bool s_registered = pthread_atfork(nullptr, nullptr, on_fork_child) == 0;

} // namespace

unsigned wq_fork_generation() {
    (void)s_registered;
    return s_fork_generation.load(std::memory_order_relaxed);
}
