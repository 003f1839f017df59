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

    // Waits until the caller holds the mutex: true. False when it is not held: it
    // cannot be taken, the wait passed wqcfg_get_lock_timeout_ms(), the calling
    // thread holds it already (not recursive), or this process is a child forked
    // since the mutex was set up and has not called reset_after_fork(); a level-0
    // line has then said why. A holder that died hands it on: the next lock gets it.
    // The system object is the one of the bound root (bind_root), else of the
    // cache root configured at the time of the call.
    [[nodiscard]] bool lock();
    // From now on the mutex is the one of `root` (a value wqcfg_get_cache_dir_unicode
    // answered), whatever the setting says later; null: the configured root again.
    // REQUIRES: no thread holds or takes the mutex meanwhile.
    void bind_root(const char16_t *root);
    // REQUIRES: the calling thread holds the mutex (from lock or try_lock). Any
    // other call changes nothing and writes a level-0 line.
    void unlock();
    // Takes the mutex only when no one holds it (tests, tools).
    bool try_lock();
    // REQUIRES: the calling thread holds the mutex. True when its previous holder
    // died holding it, so that what it guarded may be half done.
    bool taken_from_dead_holder() const;

    // In a child process forked since the mutex was set up: forgets what was
    // inherited from the parent without touching it (the parent's attachment and
    // any hold of the parent stay as they are), so that the next lock attaches as
    // this process's own. True when there was such inherited state; false (no
    // effect) otherwise. REQUIRES: no other thread uses the mutex meanwhile.
    bool reset_after_fork();

private:
    struct Impl;
    Impl *m_impl;
};

// Scoped hold of a WQ_Mutex that may fail to be taken: nothing that needs the
// exclusion runs unless held() is true.
class WQ_Mutex_Hold {
public:
    explicit WQ_Mutex_Hold(WQ_Mutex &m) : m_m(m), m_held(m.lock()) {}
    ~WQ_Mutex_Hold() { if (m_held) m_m.unlock(); }
    WQ_Mutex_Hold(const WQ_Mutex_Hold &) = delete;
    WQ_Mutex_Hold &operator=(const WQ_Mutex_Hold &) = delete;
    bool held() const { return m_held; }

private:
    WQ_Mutex &m_m;
    bool m_held;
};

// Scoped hold of an object whose lock() cannot fail (WQ_Critical_Section).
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
