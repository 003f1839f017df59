// The cross-process index mutex as a capability that the thread-safety analysis
// follows, and the scoped transaction that holds it for one operation.
#ifndef WQ_INDEX_LOCK_H
#define WQ_INDEX_LOCK_H

#include "support/util/wq_mutex.h"
#include "v120/cache/cache2/index/lock/wq_lock_annotations.h"

class WQ_CAPABILITY("mutex") WQIndexLock {
public:
    explicit WQIndexLock(WQ_Mutex *mutex) : m_mutex(mutex) {}
    WQIndexLock(const WQIndexLock &) = delete;
    WQIndexLock &operator=(const WQIndexLock &) = delete;
    // False when the mutex is not held; it has said why at level 0.
    bool lock() WQ_TRY_ACQUIRE(true) { return m_mutex->lock(); }
    void unlock() WQ_RELEASE() { m_mutex->unlock(); }
    WQ_Mutex *mutex() const { return m_mutex; }

private:
    WQ_Mutex *m_mutex;   // the module's; not owned
};

#endif
