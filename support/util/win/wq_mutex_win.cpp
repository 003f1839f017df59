// WQ_Mutex on Windows: a std::mutex orders the threads of this process, then a
// named mutex object orders the processes. The system hands a mutex whose owner
// died to the next waiter with WAIT_ABANDONED; that counts as acquired, so a
// crash never leaves the mutex held. The object lives while any process holds a
// handle to it.
#include <windows.h>

#include <map>
#include <mutex>
#include <new>
#include <string>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

namespace {

void report_open_failure(const std::string &name, DWORD err) {
    if (wq_trace_level() < 0) return;
    std::string line = "WQ_Mutex: cannot open " + name + ": error " + std::to_string((unsigned long)err);
    wq_trace_write(0, line.c_str(), 0);
}

} // namespace

struct WQ_Mutex::Impl {
    explicit Impl(const char *n) : base(n ? n : "") {}

    std::string base;
    std::mutex threads;                 // held from lock() to unlock()
    // Members below: REQUIRES threads held.
    std::map<std::string, HANDLE> handles;  // one handle per system name, kept for the process
    const char16_t *root = nullptr;     // the root that `name` was made for
    std::string name;
    HANDLE held = nullptr;              // the object this thread owns

    // Takes the object for the root configured now. false when `blocking` is false
    // and another holder has it.
    // REQUIRES: threads held.
    bool acquire(bool blocking) {
        const char16_t *r = wqcfg_get_cache_dir_unicode();
        if (r != root || name.empty()) {
            name = wqutil::win_object_name(base.c_str(), r);
            root = r;
        }
        HANDLE h;
        auto it = handles.find(name);
        if (it != handles.end()) {
            h = it->second;
        } else {
            h = CreateMutexW(nullptr, FALSE, wqutil::win_wide(name).c_str());
            if (!h) {
                // Without the object only the threads of this process are ordered.
                report_open_failure(name, GetLastError());
                held = nullptr;
                return true;
            }
            handles[name] = h;
        }
        DWORD w = WaitForSingleObject(h, blocking ? INFINITE : 0);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
            held = h;
            return true;
        }
        held = nullptr;
        return !(w == WAIT_TIMEOUT && !blocking);
    }

    // REQUIRES: threads held.
    void release() {
        if (held) ReleaseMutex(held);
        held = nullptr;
    }
};

WQ_Mutex::WQ_Mutex(const char *name) : m_impl(new (std::nothrow) Impl(name)) {}

WQ_Mutex::~WQ_Mutex() {
    if (!m_impl) return;
    // At process exit the other threads are already gone, and one of them may
    // have held `threads`: then the handles are left to the system, which closes
    // them with the process.
    if (!m_impl->threads.try_lock()) return;
    for (auto &kv : m_impl->handles) CloseHandle(kv.second);
    m_impl->handles.clear();
    m_impl->threads.unlock();
    delete m_impl;
}

bool WQ_Mutex::lock() {
    if (!m_impl) return true;
    m_impl->threads.lock();
    DWORD saved = GetLastError();
    try {
        m_impl->acquire(true);
    } catch (...) {
        m_impl->held = nullptr;
    }
    SetLastError(saved);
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
        m_impl->held = nullptr;
    }
    if (!got) m_impl->threads.unlock();
    return got;
}
