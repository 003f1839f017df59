// The access stamps of opens that took no index mutex (hits), in the shared
// state: each waits there until a holder of the index mutex writes it into its
// record of the index file (flush), so that no open costs a system call for
// its access record and none is lost when its process dies.
//
// One place is one 64-bit word, written and read only with atomic operations:
//   bits 63..41  the record's index in the file ((offset - header) / record size)
//   bits 40..33  the low 8 bits of the index generation the record was found in
//   bit  32      not yet flushed
//   bits 31..0   the access time, seconds since wq_stamp_time_base
// A place whose generation is not the file's is free: a compaction frees every
// place at once by moving the generation. A flushed stamp only remembers the
// time written (so that the same second is not written again): another
// record's stamp may take its place. Two opens of one record at once may each
// take a place; the flush writes the later time. A stamp of an open that raced with a
// compaction carries the old generation and is dropped, as its record is gone.
// (A stamp held back across 256 compactions would be taken for the new file's;
// it would only move one record's access time.)
#ifndef WQ_ACCESS_STAMPS_H
#define WQ_ACCESS_STAMPS_H

#include <stddef.h>
#include <stdint.h>

enum : uint32_t {
    wq_access_stamp_places = 16384,   // records stamped between two flushes at most
    wq_access_stamp_probes = 16       // places tried for one record
};

struct wq_access_stamps {
    uint32_t unflushed;               // places with the not-flushed bit set
    uint32_t reserved;
    int64_t oldest_unflushed;         // seconds; 0: none waits
    uint64_t place[wq_access_stamp_places];
};
static_assert(sizeof(wq_access_stamps) == 16 + 8 * wq_access_stamp_places, "access stamps layout");

// An open that loaded an object, for its record: written as the access record
// of that open is (the whole record, its opened flag 1, its access time).
struct wq_access_write {
    uint32_t offset;        // the record's
    int64_t access_time;
    bool written;           // set when the record has them
};

// 2020-01-01T00:00:00Z: 32 bits of seconds from here reach past 2150.
const int64_t wq_stamp_time_base = 1577836800;

// Over the table of the shared state, or none (null: every stamp is refused and
// opens take the locked way). Records lie at `first` + k * `size` in the file
// (the index gives its format; the stamps keep only k).
class WQAccessStamps {
public:
    WQAccessStamps(wq_access_stamps *table, uint32_t first, uint32_t size)
        : m_table(table), m_first(first), m_size(size) {}

    // Lock-free. Stamps an open of the record at `offset` of the file of
    // `generation` at time `now`; false when no place could be had.
    bool stamp(uint32_t offset, uint32_t generation, int64_t now);
    // Lock-free. A stamp has waited a second or more: the next open takes the
    // locked way, which flushes.
    bool overdue(int64_t now) const;
    // Lock-free. A stamp waits for its flush.
    bool waiting() const;
    // REQUIRES: the index mutex held. Hands every record of the file of
    // `generation` with a waiting stamp, once each with its latest time, to one
    // call of write(context, writes, count), and marks flushed the stamps whose
    // record was written (a newer stamp stored meanwhile stays waiting); stamps
    // of other generations are dropped. The stamps flushed.
    typedef void (*write_fn)(void *context, wq_access_write *writes, size_t count);
    uint32_t flush(uint32_t generation, write_fn write, void *context);

private:
    wq_access_stamps *m_table;
    uint32_t m_first;
    uint32_t m_size;
};

#endif
