// In-process, non-recursive lock.
#ifndef WQ_CRITICAL_SECTION_H
#define WQ_CRITICAL_SECTION_H

#include "wq_export.h"

class WQUTIL_API WQ_Critical_Section {
public:
    WQ_Critical_Section();
    virtual ~WQ_Critical_Section();
    // A thread that already holds the lock must not call this again.
    virtual void lock();
    // Must be called by the thread that holds the lock.
    virtual void unlock();
    WQ_Critical_Section(const WQ_Critical_Section &) = delete;
    WQ_Critical_Section &operator=(const WQ_Critical_Section &) = delete;

private:
    // Raw bytes spare includers <mutex>; the .cpp asserts that size and alignment suffice.
    alignas(16) unsigned char m_storage[64]; // holds the platform lock
};

#endif
