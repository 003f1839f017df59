// The in-process lock of one entry, and its scoped guard, as capabilities that
// the thread-safety analysis follows. Taken after the index mutex, never before.
#ifndef WQ_ENTRY_LOCK_H
#define WQ_ENTRY_LOCK_H

#include <mutex>
#include "v120/cache/cache2/index/lock/wq_lock_annotations.h"

class WQ_CAPABILITY("mutex") WQEntryLock {
public:
    WQEntryLock() = default;
    WQEntryLock(const WQEntryLock &) = delete;
    WQEntryLock &operator=(const WQEntryLock &) = delete;
    void lock() WQ_ACQUIRE() { m_mutex.lock(); }
    void unlock() WQ_RELEASE() { m_mutex.unlock(); }

private:
    // The platform's own lock, held inline: one per entry, so its size counts
    // for every object the cache knows.
    std::mutex m_mutex;
};

class WQ_SCOPED_CAPABILITY WQEntryGuard {
public:
    explicit WQEntryGuard(WQEntryLock &lock) WQ_ACQUIRE(lock) : m_lock(lock) { m_lock.lock(); }
    ~WQEntryGuard() WQ_RELEASE() { m_lock.unlock(); }
    WQEntryGuard(const WQEntryGuard &) = delete;
    WQEntryGuard &operator=(const WQEntryGuard &) = delete;

private:
    WQEntryLock &m_lock;
};

#endif
