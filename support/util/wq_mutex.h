// A named mutex that excludes all threads of all processes of the same user that
// use the same name and the same cache root.
#ifndef WQ_MUTEX_H
#define WQ_MUTEX_H

#include <stddef.h>
#include <stdint.h>
#include "wq_export.h"

struct WQ_Shared_Segment;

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
    // The system object is the one of the bound state's root (bind_state), else
    // of the cache root configured at the time of the call.
    [[nodiscard]] bool lock();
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

    // Places the mutex, once and for good, in the shared state of cache root
    // `root` beside `slot_bytes` and `room_bytes` of memory that every process
    // of the user and the root maps: on POSIX one file, `file_name` in the root
    // (docs/index_mutex.md: how a process arrives at it, how a holder finds it
    // still the root's); on Windows named objects. `room_layout` is the owner's
    // version of what the regions hold: a state of another is refused while in
    // use and made anew by a process alone. Attaches now. 0, or -1 with a
    // level-0 line. REQUIRES: not held. A second call with the same arguments
    // answers 0. Without it the mutex stands alone in a file named after the
    // mutex in the root configured at each lock.
    int bind_state(const char16_t *root, const char *file_name, size_t slot_bytes, size_t room_bytes,
                   uint32_t room_layout);
    // The state of a root this process may only read (a read-only volume, a
    // directory it cannot write): private memory of the same layout, the mutex
    // ordering this process's threads alone. Nothing is made in the root. 0, or
    // -1 with a level-0 line where the platform has no such state.
    int bind_private(size_t slot_bytes, size_t room_bytes);
    // What a lock without bind_state attaches to: this file and layout in the
    // root configured at the call (a tool or test that locks the mutex before
    // or after the module is set up meets the same state). REQUIRES: before the
    // first lock.
    void set_default_state(const char *file_name, size_t slot_bytes, size_t room_bytes, uint32_t room_layout);
    // The regions and the segment (owner marks) of the bound state. Their
    // addresses stay the same for the binding's whole life, also when the
    // process arrives at another file (REQUIRES for any use: the mutex held).
    // A state made anew has its regions zero: their owner sets them up.
    void *state_slots() const;
    void *state_room() const;
    WQ_Shared_Segment *state_segment() const;
    // Moves on whenever this process arrives at a state (made anew, another
    // file under the name): the owner of the regions compares it with the one
    // it set itself up under. REQUIRES: the mutex held.
    uint64_t state_serial() const;
    // This process's last arrival at the state found no other process attached
    // to it: regions that their owner cannot use may be made anew.
    // REQUIRES: the mutex held.
    bool state_arrived_alone() const;
    // True once the state this process is attached to was retired by another
    // process (its processes leave it at their next lock), or while it is
    // attached to none. One atomic load, callable without the mutex: a reader
    // of the regions without it (an open of a known object) trusts nothing it
    // read when this answers true.
    bool state_retired() const;
    // REQUIRES: the mutex held. The state's regions were found overwritten
    // (its owner cannot use them; the file's own header is sound): the state
    // is retired (every process on it leaves it at its next lock) and one made
    // anew takes its name. The caller unlocks; its next lock arrives at the new
    // one. 0, or -1 where the platform cannot (Windows: nothing is done).
    int retire_state();
    // Lets go of the bound state without a lock call (a child of a fork, or the
    // end): the mapping, the descriptors. The binding is gone afterwards.
    void unbind_state();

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
