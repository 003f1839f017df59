// Marks the shared index state as being changed for the time of one operation on
// the index file: set before the first change of the file or the shared index_info
// block, cleared when the operation leaves, on every way out. A mark still set when
// the next holder of the index mutex looks means its holder died in between.
#ifndef WQ_INDEX_DIRTY_MARK_H
#define WQ_INDEX_DIRTY_MARK_H

#include <stdint.h>

// REQUIRES: the index mutex held for the mark's whole life.
class WQIndexDirtyMark {
public:
    explicit WQIndexDirtyMark(uint32_t *flag) : m_flag(flag), m_set(false) {}
    ~WQIndexDirtyMark() { clear(); }
    WQIndexDirtyMark(const WQIndexDirtyMark &) = delete;
    WQIndexDirtyMark &operator=(const WQIndexDirtyMark &) = delete;

    void set()
    {
        if (!m_set) {
            *m_flag = 1;
            m_set = true;
        }
    }
    void clear()
    {
        if (m_set) {
            *m_flag = 0;
            m_set = false;
        }
    }

    // Clears a mark that a holder who died left, once its state is recovered.
    void clear_found()
    {
        *m_flag = 0;
        m_set = false;
    }

    // Leaves the flag set for the next holder to recover from.
    void leave_set()
    {
        *m_flag = 1;
        m_set = false;
    }

private:
    uint32_t *m_flag;
    bool m_set;
};

#endif
