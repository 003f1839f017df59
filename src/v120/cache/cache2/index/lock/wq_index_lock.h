// The cross-process index mutex as a capability that the thread-safety analysis
// follows, and the scoped transaction that holds it for one operation.
#ifndef WQ_INDEX_LOCK_H
#define WQ_INDEX_LOCK_H

#include "support/util/wq_mutex.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"
#include "v120/cache/cache2/index/lock/wq_lock_annotations.h"

class WQ_CAPABILITY("mutex") WQIndexLock {
public:
    explicit WQIndexLock(WQ_Mutex *mutex) : m_mutex(mutex) {}
    WQIndexLock(const WQIndexLock &) = delete;
    WQIndexLock &operator=(const WQIndexLock &) = delete;
    // False when the mutex is not held; it has said why at level 0. Held, this
    // process has its place in the state the mutex guards (wq_shared_join).
    bool lock() WQ_TRY_ACQUIRE(true)
    {
        for (int round = 0; round < 2; ++round) {
            if (!m_mutex->lock()) return false;
            const int joined = wq_shared_join(*m_mutex);
            if (joined == 0) return true;
            m_mutex->unlock();
            if (joined < 0) return false;
        }
        return false;
    }
    // Lock-free: the state the mutex guards was retired; nothing read of it
    // without the mutex holds.
    bool state_retired() const { return m_mutex->state_retired(); }
    void unlock() WQ_RELEASE() { m_mutex->unlock(); }
    WQ_Mutex *mutex() const { return m_mutex; }

private:
    WQ_Mutex *m_mutex;   // the module's; not owned
};

#endif
