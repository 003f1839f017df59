// The shared index_info block and the shared mark of an index operation under
// way: the only writer of either. What each kind of index work publishes (a load,
// an append, a compaction, a recovery) and which generation a new index file
// carries are decided here; the others ask.
//
// The generation and the append position are stored with release order and can
// be read with acquire order without the index mutex (step()), so that a process
// can tell at no cost whether anything changed since its table was in step.
#ifndef WQ_SHARED_INDEX_STATE_H
#define WQ_SHARED_INDEX_STATE_H

#include <stdint.h>
#include "v120/cache/cache2/shared/wq_index_info.h"

// Marks the shared index state as being changed for the time of one operation on
// the index file: set before the first change of the file or the shared index_info
// block, cleared when the operation leaves, on every way out. A mark still set when
// the next holder of the index mutex looks means its holder died in between.
// REQUIRES: the index mutex held for the mark's whole life.
// Only WQSharedIndexState::mark() makes one.
class WQIndexDirtyMark {
public:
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

    // Leaves the flag set for the next holder to recover from.
    void leave_set()
    {
        *m_flag = 1;
        m_set = false;
    }

private:
    friend class WQSharedIndexState;
    explicit WQIndexDirtyMark(uint32_t *flag) : m_flag(flag), m_set(false) {}

    uint32_t *m_flag;
    bool m_set;
};

// Where the file stands: what a table in step with it has read.
struct WQIndexStep {
    uint32_t generation;
    uint32_t append_pos;
    bool operator==(const WQIndexStep &o) const { return generation == o.generation && append_pos == o.append_pos; }
};

// Everything but step() and dirty_now() REQUIRES: the index mutex held.
class WQSharedIndexState {
public:
    // `dirty_flag`: the shared mark; null: one of this object's own.
    WQSharedIndexState(index_info &info, uint32_t *dirty_flag);
    WQSharedIndexState(const WQSharedIndexState &) = delete;
    WQSharedIndexState &operator=(const WQSharedIndexState &) = delete;

    const index_info &info() const { return m_info; }
    uint32_t generation() const { return m_info.local_version_num; }
    uint32_t append_pos() const { return m_info.append_pos; }
    // Once a process has loaded a file the block describes it (append_pos is
    // never below the header then): other processes may hold tables of it.
    bool describes_file() const { return m_info.append_pos != 0; }
    bool over_limit() const { return m_info.total_file_size > m_info.max_total_file_size; }
    // The generation of an index file made now: one above the block's when
    // other processes may hold tables of an older file, so that all reload.
    uint32_t new_file_generation() const { return describes_file() ? m_info.local_version_num + 1 : 0; }
    // Lock-free: the generation and append position as last published.
    WQIndexStep step() const;

    // A load read the whole file: the block describes it as `loaded` does.
    void publish_load(const index_info &loaded);
    // A record of `size` stored bytes was appended; the file ends at `new_end`.
    void publish_append(uint32_t new_end, uint32_t size);
    // The file was replaced by a compaction without `removed_cnt` records of
    // `removed_bytes`: a new generation, so that every process reloads.
    void publish_compaction(uint32_t new_len, uint32_t replace_idx, uint32_t removed_cnt, uint64_t removed_bytes);
    // Rebuilt from the file as it is (after a holder died mid-update); the limit stays.
    void publish_recovered(uint32_t generation, uint32_t replace_idx, uint32_t append_pos, uint32_t entry_cnt,
                           uint64_t file_size, uint64_t limit);

    // The mark of an index operation under way, for one operation (see
    // WQIndexDirtyMark); dirty_found: a holder died with one set.
    WQIndexDirtyMark mark() { return WQIndexDirtyMark(m_dirty); }
    bool dirty_found() const { return *m_dirty != 0; }
    // Lock-free: the mark, as another process may be setting it now.
    bool dirty_now() const { return __atomic_load_n(m_dirty, __ATOMIC_ACQUIRE) != 0; }
    // The state a holder that died left is rebuilt: its mark goes.
    void clear_found_mark() { *m_dirty = 0; }
    // The file and the block are found out of step (the file cut from outside):
    // the next holder rebuilds the block from the file.
    void leave_marked() { *m_dirty = 1; }
    // The block came over from another shared state (one made apart from the
    // one this process held): its generation passes `known`, every generation
    // this process knew, so that no table of an older file counts as in step.
    void pass_generation(uint32_t known);
    uint32_t mark_value() const { return *m_dirty; }

private:
    void store_step(uint32_t generation, uint32_t append_pos);

    index_info &m_info;
    uint32_t *m_dirty;
    uint32_t m_own_dirty;
};

#endif
