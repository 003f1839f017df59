// WQ_Mutex on POSIX: a std::mutex orders the threads of this process, then
// flock(LOCK_EX) on a shared-memory object orders the processes. The kernel drops
// the flock of a process that dies, so a crash never leaves the mutex held.
//
// The object is removed when a mutex is destroyed (library unload), while other
// processes may still use it. That stays safe because the name changes only
// under the lock: the remover holds the flock on the object when it unlinks it,
// and every lock, once its flock is granted, checks that the name still leads to
// the object it locked; if not, it drops that object and retries with the one
// the name leads to now (creating it if needed).
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

namespace {

int flock_retry(int fd, int op) {
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

void report_open_failure(const std::string &name) {
    if (wq_trace_level() < 0) return;
    std::string line = "WQ_Mutex: cannot open " + name + ": " + wq_strerror(errno);
    wq_trace_write(0, line.c_str(), 0);
}

} // namespace

struct WQ_Mutex::Impl {
    explicit Impl(const char *n) : base(n ? n : "") {}

    std::string base;
    std::mutex threads;          // held from lock() to unlock()
    // Members below: REQUIRES threads held.
    std::map<std::string, int> fds;  // one descriptor per system name, kept for the process
    const char16_t *root = nullptr;  // the root that `name` was made for
    std::string name;
    int held = -1;                   // descriptor whose flock this process holds
    std::string reported;            // the last name whose failure was logged

    // Takes the process-wide flock for the root configured now. false when
    // `blocking` is false and another holder has it.
    // REQUIRES: threads held.
    bool acquire(bool blocking) {
        for (int attempt = 0;; ++attempt) {
            const char16_t *r = wqcfg_get_cache_dir_unicode();
            if (r != root || name.empty()) {
                name = wqutil::posix_object_name(base.c_str(), r);
                root = r;
            }
            int fd;
            auto it = fds.find(name);
            if (it != fds.end()) {
                fd = it->second;
            } else {
                fd = wqutil::posix_open_private(name, O_RDWR | O_CREAT);
                if (fd < 0) {
                    // Without the object only the threads of this process are ordered.
                    if (reported != name) report_open_failure(name);
                    reported = name;
                    held = -1;
                    return true;
                }
                reported.clear();
                fds[name] = fd;
            }
            if (flock_retry(fd, blocking ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
                if (!blocking && errno == EWOULDBLOCK) return false;
                held = -1;
                return true;
            }
            if (wqutil::posix_same_object(name, fd)) {
                held = fd;
                return true;
            }
            // Removed (or replaced) while we waited: start over on the current object.
            close(fd);
            fds.erase(name);
            if (attempt > 1000) {
                held = -1;
                return true;
            }
        }
    }

    // REQUIRES: threads held.
    void release() {
        if (held >= 0) flock_retry(held, LOCK_UN);
        held = -1;
    }
};

WQ_Mutex::WQ_Mutex(const char *name) : m_impl(new (std::nothrow) Impl(name)) {}

WQ_Mutex::~WQ_Mutex() {
    if (!m_impl) return;
    {
        std::lock_guard<std::mutex> g(m_impl->threads);
        // Remove each object this process used, holding its lock so that no other
        // process is inside the mutex meanwhile. An object held elsewhere is left
        // to its holder, which is alive and removes it at its own end: waiting for
        // it here could hang an exiting process on one that waits for that exit.
        for (auto &kv : m_impl->fds) {
            int fd = kv.second;
            if (flock_retry(fd, LOCK_EX | LOCK_NB) == 0) {
                if (wqutil::posix_same_object(kv.first, fd)) shm_unlink(kv.first.c_str());
                flock_retry(fd, LOCK_UN);
            }
            close(fd);
        }
        m_impl->fds.clear();
    }
    delete m_impl;
}

bool WQ_Mutex::lock() {
    if (!m_impl) return true;
    m_impl->threads.lock();
    try {
        m_impl->acquire(true);
    } catch (...) {
        m_impl->held = -1;
    }
    return true;
}

void WQ_Mutex::unlock() {
    if (!m_impl) return;
    m_impl->release();
    m_impl->threads.unlock();
}

bool WQ_Mutex::try_lock() {
    if (!m_impl) return true;
    if (!m_impl->threads.try_lock()) return false;
    bool got = false;
    try {
        got = m_impl->acquire(false);
    } catch (...) {
        got = true;
        m_impl->held = -1;
    }
    if (!got) m_impl->threads.unlock();
    return got;
}
