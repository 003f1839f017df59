// A named mutex that excludes all threads of all processes of the same user that
// use the same name and the same cache root.
#ifndef WQ_MUTEX_H
#define WQ_MUTEX_H

#include "wq_export.h"

class WQUTIL_API WQ_Mutex {
public:
    explicit WQ_Mutex(const char *name);
    ~WQ_Mutex();
    WQ_Mutex(const WQ_Mutex &) = delete;
    WQ_Mutex &operator=(const WQ_Mutex &) = delete;

    // Blocks until the caller holds the mutex. The system object is resolved for
    // the cache root configured at the time of the call. Not recursive.
    void lock();
    void unlock();
    // Takes the mutex only when no one holds it (tests, tools).
    bool try_lock();

private:
    struct Impl;
    Impl *m_impl;
};

// Scoped hold of any object with lock() and unlock().
template <class Lockable>
class WQ_Scoped_Lock {
public:
    explicit WQ_Scoped_Lock(Lockable &l) : m_l(l) { m_l.lock(); }
    ~WQ_Scoped_Lock() { m_l.unlock(); }
    WQ_Scoped_Lock(const WQ_Scoped_Lock &) = delete;
    WQ_Scoped_Lock &operator=(const WQ_Scoped_Lock &) = delete;

private:
    Lockable &m_l;
};

#endif
