// WQ_Mutex's binding to the shared state of a root on POSIX: which file a lock
// takes the mutex of (wq_state_file_posix.h owns the file), and the lock's walk
// over a file found retired, removed, replaced or damaged. The mutex itself is
// wq_mutex_posix.cpp.
#include <errno.h>
#include <pthread.h>

#include <string>

#include "support/util/posix/wq_mutex_impl_posix.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

using wqutil::mutex_deadline_after;
using wqutil::mutex_report;
using wqutil::mutex_wait_until;

bool WQ_Mutex::Impl::ensure_bound() {
    if (file.bound() && explicit_bind) return true;
    const char16_t *r = wqutil::objects_root();
    if (!r || !*r) {
        mutex_report(base + ": no cache root is configured; not held");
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

bool WQ_Mutex::Impl::lock_current(const struct timespec &t) {
    for (int round = 0; round < 5; ++round) {
        if (!file.arrive(t)) return false;
        if (!file.mutex_sound()) {
            file.let_go(true);
            continue;
        }
        pthread_mutex_t *m = file.mutex();
        int e = mutex_wait_until(m, t);
        if (e == EOWNERDEAD) {
            // Whatever the dead holder guarded tells by its own marks whether
            // it needs recovery; the mutex itself is sound again.
            e = pthread_mutex_consistent(m);
            if (e == 0) abandoned.store(true, std::memory_order_relaxed);
            if (e != 0) pthread_mutex_unlock(m);
        }
        if (e == ETIMEDOUT || e == EBUSY) {
            mutex_report("timed out after " + std::to_string(wqutil::lock_wait_ms()) + " ms waiting for " +
                   file.path() + " (held by a live process); not held");
            return false;
        }
        if (e == EDEADLK) {
            mutex_report(file.path() + " is held by the calling thread already (not recursive); not held");
            return false;
        }
        if (e != 0) {
            // A mutex that answers neither a hold nor a wait is damage: its
            // file gives its name up for one made anew.
            mutex_report("cannot lock " + file.path() + ": " + wq_strerror(e) + "; the file is let go of");
            file.let_go(true);
            continue;
        }
        bool refused = false;
        if (file.still_current(&refused)) return true;
        pthread_mutex_unlock(m);
        file.let_go();
        if (refused) return false;
    }
    mutex_report(file.path() + " keeps changing; not held");
    return false;
}

int WQ_Mutex::bind_state(const char16_t *root, const char *file_name, size_t slot_bytes, size_t room_bytes,
                         uint32_t room_layout) {
    Impl *d = m_impl;
    if (!d || !root || !*root || !file_name || !*file_name) {
        mutex_report("no cache root or file name to bind to; not bound");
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
                mutex_report(d->file.path() + " is bound already; another binding refused");
                r = -1;
            }
        } else {
            d->file.bind(root, file_name, shape);
            d->explicit_bind = true;
            if (!d->file.arrive(mutex_deadline_after(wqutil::lock_wait_ms()))) r = -1;
        }
        pthread_mutex_unlock(&d->front);
        return r;
    } catch (...) {
        mutex_report("cannot bind " + d->base + ": out of memory");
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
    const int r = d->file.arrive(mutex_deadline_after(wqutil::lock_wait_ms())) ? 0 : -1;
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

int WQ_Mutex::retire_state() {
    if (!m_impl || !m_impl->file.attached()) return -1;
    m_impl->file.retire();
    return 0;
}

void WQ_Mutex::unbind_state() {
    Impl *d = m_impl;
    if (!d) return;
    // No lock call: closing the descriptors drops the flocks and owner marks.
    // The binding stays: a later lock attaches to the same root and file again.
    pthread_mutex_lock(&d->front);
    d->file.let_go();
    pthread_mutex_unlock(&d->front);
}
