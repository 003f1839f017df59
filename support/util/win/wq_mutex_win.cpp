// WQ_Mutex on Windows: a std::timed_mutex orders the threads of this process
// (the system's mutex would let its owner thread in again), then a named mutex
// object orders the processes. The system hands a mutex whose owner died to the
// next waiter with WAIT_ABANDONED; that counts as taken, so a crash never leaves
// the mutex held. Both waits together stay within the lock timeout. The object
// lives while any process holds a handle to it.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"
#include "support/util/wq_trace.h"

namespace {

void report(const std::string &text) {
    try {
        wq_trace_write(0, ("WQ_Mutex: " + text).c_str(), 0);
    } catch (...) {
        wq_trace_write(0, "WQ_Mutex: not held", 0);
    }
}

} // namespace

struct WQ_Mutex::Impl {
    explicit Impl(const char *n) : base(n ? n : "") {}

    std::string base;
    std::timed_mutex threads;           // held from lock() to unlock()
    std::atomic<std::thread::id> owner{std::thread::id()};  // the thread that holds `threads`
    // Members below: REQUIRES threads held.
    std::map<std::string, HANDLE> handles;  // one handle per system name, kept for the process
    const char16_t *root = nullptr;     // the root that `name` was made for
    std::atomic<const char16_t *> bound{nullptr};  // bind_state's root, or null
    std::string name;
    HANDLE held = nullptr;              // the object this thread owns
    bool abandoned = false;

    // REQUIRES: threads held. Takes the object for the root configured now,
    // waiting up to wait_ms. A line says why when it is not taken and
    // `report_busy` or the cause is not a holder.
    bool acquire(DWORD wait_ms, bool report_busy, DWORD timeout_ms) {
        const char16_t *b = bound.load(std::memory_order_acquire);
        const char16_t *r = b != nullptr ? b : wqutil::objects_root();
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
                const DWORD err = GetLastError();
                report("cannot open " + name + ": error " + std::to_string((unsigned long)err) +
                       "; not held");
                return false;
            }
            handles[name] = h;
        }
        DWORD w = WaitForSingleObject(h, wait_ms);
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
            held = h;
            abandoned = w == WAIT_ABANDONED;
            return true;
        }
        if (w == WAIT_TIMEOUT) {
            if (report_busy) {
                report("timed out after " + std::to_string((unsigned long)timeout_ms) + " ms waiting for " + name +
                       "; not held");
            }
        } else {
            const DWORD err = GetLastError();
            report("cannot wait for " + name + ": error " + std::to_string((unsigned long)err) +
                   "; not held");
        }
        return false;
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
    Impl *d = m_impl;
    if (!d) {
        report("not set up (out of memory); not held");
        return false;
    }
    const std::thread::id self = std::this_thread::get_id();
    if (d->owner.load() == self) {
        report(d->base + " is held by the calling thread already (not recursive); not held");
        return false;
    }
    const DWORD timeout = wqutil::lock_wait_ms();
    const ULONGLONG start = GetTickCount64();
    if (!d->threads.try_lock_for(std::chrono::milliseconds(timeout))) {
        report("timed out after " + std::to_string((unsigned long)timeout) + " ms waiting for " + d->base +
               " (held by another thread of this process); not held");
        return false;
    }
    DWORD saved = GetLastError();
    const ULONGLONG spent = GetTickCount64() - start;
    bool got = false;
    try {
        got = d->acquire(spent >= timeout ? 0 : (DWORD)(timeout - spent), true, timeout);
    } catch (...) {
        report("cannot lock " + d->base + "; not held");
        got = false;
    }
    SetLastError(saved);
    if (!got) {
        d->threads.unlock();
        return false;
    }
    d->owner.store(self);
    return true;
}

void WQ_Mutex::unlock() {
    Impl *d = m_impl;
    if (!d) return;
    if (d->owner.load() != std::this_thread::get_id()) {
        report(d->base + " unlocked by a thread that does not hold it; nothing changed");
        return;
    }
    d->release();
    d->owner.store(std::thread::id());
    d->threads.unlock();
}

bool WQ_Mutex::try_lock() {
    Impl *d = m_impl;
    if (!d) {
        report("not set up (out of memory); not held");
        return false;
    }
    if (d->owner.load() == std::this_thread::get_id()) return false;
    if (!d->threads.try_lock()) return false;
    bool got = false;
    try {
        got = d->acquire(0, false, 0);
    } catch (...) {
        got = false;
    }
    if (!got) {
        d->threads.unlock();
        return false;
    }
    d->owner.store(std::this_thread::get_id());
    return true;
}

bool WQ_Mutex::taken_from_dead_holder() const { return m_impl && m_impl->abandoned; }

// No fork on Windows: nothing is ever inherited.
bool WQ_Mutex::reset_after_fork() { return false; }

// The shared state beside a mutex on Windows: the named mappings of the
// session, attached under the named mutex (they need no file in the root:
// the system removes them with their last handle and nobody can cut them).
namespace {
struct Win_State {
    WQ_Shared_Segment *seg = nullptr;
    void *slots = nullptr;
    void *room = nullptr;
    bool created = false;
};
Win_State &win_state(const WQ_Mutex *m) {
    // One mutex binds a state in this library: the module's index mutex.
    static Win_State s;
    (void)m;
    return s;
}
} // namespace

int WQ_Mutex::bind_state(const char16_t *root, const char *file_name, size_t slot_bytes, size_t room_bytes,
                         uint32_t) {
    Win_State &s = win_state(this);
    if (s.seg) return 0;
    // The named mutex is the one of this root until the binding ends, whatever
    // the setting says meanwhile.
    if (m_impl) m_impl->bound.store(root, std::memory_order_release);
    if (!lock()) return -1;
    bool created = false;
    // A mapping made now is zero: its owner sets the regions up under the mutex.
    s.seg = wq_shared_attach(file_name, slot_bytes, room_bytes, &created, &s.slots, &s.room);
    s.created = created;
    unlock();
    if (!s.seg) return -1;
    if (!s.slots || !s.room) {
        wq_trace_write(0, "WQ_Mutex: the shared state cannot be mapped whole (found too short): refused", 0);
        unbind_state();
        return -1;
    }
    return 0;
}

void WQ_Mutex::set_default_state(const char *, size_t, size_t, uint32_t) {}

int WQ_Mutex::retire_state() { return -1; }

int WQ_Mutex::bind_private(size_t, size_t) {
    wq_trace_write(0, "WQ_Mutex: a private state for a read-only cache root is not made on Windows; not bound", 0);
    return -1;
}

// A named mapping is never taken away or replaced while open: one state for
// the binding's whole life, never retired.
uint64_t WQ_Mutex::state_serial() const { return win_state(this).seg ? 1 : 0; }
bool WQ_Mutex::state_retired() const { return win_state(this).seg == nullptr; }
bool WQ_Mutex::state_arrived_alone() const { return win_state(this).created; }

void *WQ_Mutex::state_slots() const { return win_state(this).slots; }
void *WQ_Mutex::state_room() const { return win_state(this).room; }
WQ_Shared_Segment *WQ_Mutex::state_segment() const { return win_state(this).seg; }

void WQ_Mutex::unbind_state() {
    if (m_impl) m_impl->bound.store(nullptr, std::memory_order_release);
    Win_State &s = win_state(this);
    if (!s.seg) return;
    wq_shared_detach(s.seg, false);
    s = Win_State();
}
