// The in-process lock of one entry, and its scoped guard, as capabilities that
// the thread-safety analysis follows. Taken after the index mutex, never before.
#ifndef WQ_ENTRY_LOCK_H
#define WQ_ENTRY_LOCK_H

#include "support/util/wq_critical_section.h"
#include "v120/cache/cache2/index/wq_lock_annotations.h"

class WQ_CAPABILITY("mutex") WQEntryLock {
public:
    WQEntryLock() = default;
    WQEntryLock(const WQEntryLock &) = delete;
    WQEntryLock &operator=(const WQEntryLock &) = delete;
    void lock() WQ_ACQUIRE() { m_section.lock(); }
    void unlock() WQ_RELEASE() { m_section.unlock(); }

private:
    WQ_Critical_Section m_section;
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
