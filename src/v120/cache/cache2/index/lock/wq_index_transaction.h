// One index operation's hold of the cross-process index mutex: taken when the
// transaction is made, released on every way out. Inside, refresh() brings the
// entry table up to the shared state, running the recovery first when the dirty
// mark of a holder that died is found. Every dirty mark set inside is cleared
// before the transaction ends, unless left set on purpose for the next holder.
#ifndef WQ_INDEX_TRANSACTION_H
#define WQ_INDEX_TRANSACTION_H

#include "v120/cache/cache2/index/wq_cache_index.h"

// The analysis takes the mutex as held from construction; the code checks held()
// before it touches anything the mutex guards, and fails closed otherwise.
class WQ_SCOPED_CAPABILITY WQIndexTransaction {
public:
    explicit WQIndexTransaction(WQCacheIndex &index) WQ_ACQUIRE(index.m_lock)
        : m_index(index), m_held(index.m_lock.lock())
    {
        if (m_held) {
            m_index.m_local.lock();
        }
    }
    ~WQIndexTransaction() WQ_RELEASE()
    {
        if (m_held) {
            end_hold();
            m_index.m_local.unlock();
            m_index.m_lock.unlock();
        }
    }
    WQIndexTransaction(const WQIndexTransaction &) = delete;
    WQIndexTransaction &operator=(const WQIndexTransaction &) = delete;

    bool held() const { return m_held; }
    // The transaction holds the mutex it refreshes under (the analysis cannot
    // tie its own member to the index's). REQUIRES: held() true.
    // A refresh that finds the file cut behind the index's back marks it dirty:
    // the state is rebuilt from the file (a new generation) and read at once, so
    // that this operation does not go on with a table that lags behind.
    int refresh() WQ_NO_THREAD_SAFETY_ANALYSIS
    {
        const int r = m_index.refresh_map();
        return r != 0 && m_index.m_shared.dirty_found() ? m_index.refresh_map() : r;
    }

private:
    void end_hold() WQ_NO_THREAD_SAFETY_ANALYSIS { m_index.end_hold(); }

    WQCacheIndex &m_index;
    bool m_held;
};

// The hold of a hit: the process's own lock alone, no cross-process lock.
// Every index operation of this process changes the table, m_local_info and
// m_table_stale holding both the index mutex and this lock, so a holder of this
// one may read, never write, what the index mutex guards in this process: the
// analysis takes it as a shared hold of the index mutex. Shared words that other
// processes change are read atomically (WQSharedIndexState::step, dirty_now).
class WQ_SCOPED_CAPABILITY WQHitHold {
public:
    explicit WQHitHold(WQCacheIndex &index) WQ_ACQUIRE_SHARED(index.m_lock) : m_index(index) { m_index.m_local.lock(); }
    ~WQHitHold() WQ_RELEASE() { m_index.m_local.unlock(); }
    WQHitHold(const WQHitHold &) = delete;
    WQHitHold &operator=(const WQHitHold &) = delete;

private:
    WQCacheIndex &m_index;
};

#endif
