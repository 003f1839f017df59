// The one index object of a process: the operations of the index over its parts
// (the entry table, the index file, the shared state). Every public operation
// but the REQUIRES ones holds the index mutex through one WQIndexTransaction.
#ifndef WQ_CACHE_INDEX_H
#define WQ_CACHE_INDEX_H

#include <stddef.h>
#include <stdint.h>
#include <vector>
#include "orb_conf_wqcache.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_critical_section.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/file/wq_index_file_handle.h"
#include "v120/cache/cache2/index/file/wq_kept_index_file.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"
#include "v120/cache/cache2/index/table/wq_entry_table.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"
#include "v120/cache/cache2/index/lock/wq_index_lock.h"
#include "v120/cache/cache2/index/wq_shared_index_state.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

enum { wq_max_cache_root_units = 181 }; // longer roots would cut data file names

// What remove_records did with one object.
enum {
    wq_remove_not_recorded = 0,
    wq_remove_removed = 1,
    wq_remove_being_written = 2,    // another writer's claim: left alone
    wq_remove_data_file_left = 3,   // the record went, its data file could not
    wq_remove_data_whole = 4        // asked for only if lost: its data file is whole, kept
};

// No generation known (WQCacheIndex::write_entry).
const uint32_t wq_no_generation = 0xFFFFFFFFu;

class WQCacheIndex {
public:
    // Binds the shared state and the cache root, fixed for the index's life (the
    // root wqcache_init found; null: the one configured now); does not lock or
    // load (see init). `dirty_flag` is the shared mark of an index operation
    // under way; null: one of its own.
    // `stamps`: the shared table of access stamps (null: none, every open takes
    // the index mutex).
    WQCacheIndex(WQ_Mutex *mutex, wq_pending_header *list_header, void **shared_data, index_info &global_info,
                 uint32_t *dirty_flag = nullptr, const char16_t *root = nullptr, wq_access_stamps *stamps = nullptr);
    ~WQCacheIndex();
    WQCacheIndex(const WQCacheIndex &) = delete;
    WQCacheIndex &operator=(const WQCacheIndex &) = delete;

    // Each of these holds the index mutex for its whole run; -1 (or a refusal)
    // when it cannot be taken.
    int init();
    // Before init: the root is one this process may only read.
    void set_read_only(bool read_only) { m_read_only = read_only; }
    // The handle of the entry opened goes into *handle (null with none).
    int open_entry(const WQCacheDesc *desc, unsigned char for_write, void **handle);
    int query_entry_status(WQCacheEntry *entry, cache_head *head);
    int release_entry(WQCacheEntry *entry, uint32_t unused);
    void uninitialize();
    // In a child process forked since this index was made: destroys every entry
    // and touches nothing else, neither the index file, the shared list nor the
    // mutex, which are the parent's. REQUIRES: no other thread uses the index.
    void abandon_after_fork();
    // The write of an object by its writer entry: under the mutex, the claim is
    // checked (refused, -1, when the entry map already records the object, the
    // entry watches another process's write of it, or it is no longer this
    // index's); with the mutex released, the entry's own write stores the bytes
    // (its result passes through); under the mutex again, write_entry records
    // them. write: wqcache_write's arguments; write_raw: wqcache_write_raw_data's.
    int write(WQCacheEntry *entry, cache_head *head, const unsigned char *data);
    int write_raw(WQCacheEntry *entry, const unsigned char *data, uint32_t size, cache_head *head);
    // Records a written entry: appends its record, takes its claim off the list,
    // moves it into the entry map and evicts when the limit is passed. On
    // failure its data file is gone (write makes it an unwritten writer again).
    // `written_in_generation`: the generation the table had when the entry's data
    // file was written (wq_no_generation: not known, nothing checked).
    int write_entry(WQCacheEntry *entry, uint32_t written_in_generation = wq_no_generation);
    // Under one hold: deletes the cache root, destroys every entry and loads a
    // fresh, empty index one generation above the old one.
    void delete_dir();
    // Under one hold: deletes the data files of the `count` objects `ids`, then
    // removes their records from the index file in one compaction with a new
    // generation (other processes reload). With `only_if_lost`, only the objects
    // whose data file is missing or shorter than their record. results[i] gets a
    // wq_remove_* value, sizes[i] the record's bytes. 0; 1 when a data file was
    // left; -1 (a level-0 line) when the index file could not be rewritten: the
    // records stay, and an object whose data file went is lost, to be removed at
    // its next release.
    int remove_records(const unsigned char (*ids)[32], size_t count, int *results, uint32_t *sizes,
                       bool only_if_lost = false);

    // Whether `addr` is an entry of this index (in either map, or swept out of
    // the entry map while held). Holds the index mutex.
    bool is_valid_entry(const void *addr);
    // The entry behind a caller's handle, or null; takes no lock.
    WQCacheEntry *entry_of(const void *handle) const WQ_NO_THREAD_SAFETY_ANALYSIS { return m_entries.entry_of(handle); }

private:
    friend class WQIndexTransaction;
    friend class WQHitHold;
    friend class WQIndexObserver;
    friend class WQIndexArrange;   // the tests' own (tests/support/index_arrange.h)

    // The steps of the operations above, each under the caller's hold.
    int load_map() WQ_REQUIRES(m_lock);
    int refresh_map() WQ_REQUIRES(m_lock);
    int reload_map() WQ_REQUIRES(m_lock);
    int record_access(WQCacheEntry *entry) WQ_REQUIRES(m_lock);
    // With reload_after, a successful one ends with the reload of the new file
    // (reload_map's, from the bytes it wrote): the table in step with it.
    int remove_old_entries_from_index_file(bool reload_after = false) WQ_REQUIRES(m_lock);
    // remove_records under the caller's hold; the caller reloads the table when
    // anything was removed.
    int remove_records_locked(const unsigned char (*ids)[32], size_t count, int *results, uint32_t *sizes,
                              bool only_if_lost) WQ_REQUIRES(m_lock);

    // Adopts the record at `pos` for a pending entry, or makes a new entry for it.
    void adopt_record(const index_record &rec, uint32_t pos, bool look_in_entry_map, const char *assert_text)
        WQ_REQUIRES(m_lock);
    // An open of an object the table records, while the shared state shows
    // nothing new since the table's last refresh: under the process's own lock
    // only. True with *result and *handle set when it answered; false, nothing
    // changed, when the open must take the index mutex.
    bool open_hit(const WQCacheDesc *desc, unsigned char for_write, void **handle, int *result);
    // One checked look at the shared step for a hit (as a snapshot of a shared
    // header): wq_hit_miss_kinds when the table is in step (*step holds what was
    // read), else the reason it is not.
    wq_hit_miss hit_step(int64_t now, WQIndexStep *step) const WQ_REQUIRES_SHARED(m_lock);
    // Writes the waiting access stamps into their records.
    void flush_stamps() WQ_REQUIRES(m_lock);
    // One flush's target and what it found (flush_stamps).
    struct Stamp_Flush {
        WQCacheIndex *index;
        WQ_FILE *file;
        uint32_t append_pos;
        uint32_t failed;
    };
    // The flush's callbacks: they run inside flush_stamps, under the index mutex
    // (the analysis cannot follow the callback).
    static void write_stamps(void *context, wq_access_write *writes, size_t count) WQ_NO_THREAD_SAFETY_ANALYSIS;
    static void drop_stamps(void *context, wq_access_write *writes, size_t count);
    static bool fill_stamped_record(void *context, unsigned char *record, const wq_access_write &w)
        WQ_NO_THREAD_SAFETY_ANALYSIS;
    // The whole file [0, append_pos) into `buf`, when it is the file the shared
    // state describes. One whose header is another generation's was replaced
    // behind the index's back: `who` says so at level 0, and the mark is left
    // for the next holder, which rebuilds the state from the file.
    wq_read_result read_whole_file(WQ_FILE *file, WQ_Data &buf, const char *who) WQ_REQUIRES(m_lock);
    // The file is found other than any table read it (replaced, or cut, behind
    // the index's back): the next holder rebuilds the state from it, with a new
    // generation, so that every process reloads.
    void file_changed_outside(const char *who, const char *what) WQ_REQUIRES(m_lock);
    // The bodies of refresh_map and reload_map, which keep m_table_stale.
    int refresh_table() WQ_REQUIRES(m_lock);
    int reload_table() WQ_REQUIRES(m_lock);
    // The end of a reload: the table takes the records of the whole file in
    // `data` (as the shared state describes it), giving back the pages behind
    // the parse when asked. reload_from: the whole reload, of a file this
    // process has just written from `data` (an eviction's), without reading it.
    void adopt_whole_file(unsigned char *data, uint32_t len, bool give_back) WQ_REQUIRES(m_lock);
    void reload_from(unsigned char *data, uint32_t len) WQ_REQUIRES(m_lock);
    // The records of a file being loaded, into the empty table, and their count
    // and bytes into `info`: the first run is in `file_data` (`first_run_len`
    // bytes), the rest up to `whole_len` is read in runs through the same buffer.
    // On failure the table is emptied again.
    int load_records(WQ_Data &file_data, uint32_t first_run_len, uint32_t whole_len, index_info &info)
        WQ_REQUIRES(m_lock);
    // A loaded file of `size` bytes cut back to its whole records (`whole_len`),
    // and given the raised `generation` in its header when `header` is given.
    // REQUIRES: the mark of the load set.
    void mend_loaded_file(uint32_t size, uint32_t whole_len, const index_header *header, uint32_t generation)
        WQ_REQUIRES(m_lock);
    // -2: an old version found where no cleanup may run (may_clean_old_version false).
    int load_map_once(bool may_clean_old_version) WQ_REQUIRES(m_lock);
    int load_read_only() WQ_REQUIRES(m_lock);
    void uninitialize_locked() WQ_REQUIRES(m_lock);
    // Rebuilds the shared block from the index file when the dirty mark shows that
    // the previous holder of the mutex died with the two out of step; clears it.
    // 0, or -1 when the file could be neither read nor made anew (mark left set).
    int recover_index_state() WQ_REQUIRES(m_lock);
    // The eviction limit for this root's volume (the smaller of half its free
    // space and the cap). 0, or -1 when the free space cannot be had.
    int eviction_limit(uint64_t *limit) const;
    // The object's data file is a plain file of at least `size` bytes (size > 0).
    bool data_file_whole(const unsigned char *file_id, uint32_t size) const;
    // The kept index file of the present generation (see WQKeptIndexFile).
    WQ_FILE *index_file() WQ_REQUIRES(m_lock) { return m_index_file.get(m_shared.generation()); }
    // Lets go of the kept index file: for whoever replaces or removes it.
    void close_index_file() WQ_REQUIRES(m_lock) { m_index_file.close(); }
    // At the end of each operation (the transaction's).
    void end_hold() WQ_REQUIRES(m_lock) { m_index_file.end_hold(); }
    // The index file or the root vanished (removed from outside): both are made
    // again as a load makes them, one generation up so that every process
    // reloads, and the table let go of the objects that went with them.
    // 0, or -1 when they cannot be made.
    int remake_vanished_index() WQ_REQUIRES(m_lock);
    // The one compaction: replaces the index file with the `len` bytes at `bytes`
    // (the records that stay, behind room for the header, which this writes from
    // `old_header` with `replace_idx` and the next generation) and publishes the
    // new file, `removed_cnt` records of `removed_bytes` fewer, so that every
    // process reloads. On failure the old file and the shared block stay.
    wq_replace_result compact_index(unsigned char *bytes, uint32_t len, const index_header &old_header,
                                    uint32_t replace_idx, uint32_t removed_cnt, uint64_t removed_bytes)
        WQ_REQUIRES(m_lock);
    // The data files an eviction left to be deleted (wq_pending_deletions.h), a
    // few milliseconds' worth, then the sweep of the tree that follows them; run
    // by every locked operation while some may be left (m_deletions_due), once
    // its refresh put the table in step. wq_index_deletions.cpp.
    void run_deletion_slice() WQ_REQUIRES(m_lock);
    // The data file of an object that an eviction left to be deleted, unless the
    // object was written anew since: recorded again, or claimed by a writer.
    // REQUIRES: the table in step. False when the object was written anew (its
    // file stays); true when its file's deletion was made.
    // `levels_checked`: 256 bytes of what a slice found of the tree's levels.
    bool delete_evicted_data_file(const unsigned char *file_id, unsigned char *levels_checked) WQ_REQUIRES(m_lock);
    // Before a new writer of an object: a data file that an eviction left under
    // its name goes now, so that the writer's file can take the name.
    void clear_evicted_data_file(const unsigned char *file_id, unsigned char *levels_checked = nullptr)
        WQ_REQUIRES(m_lock);
    // A writer entry whose record could not be appended: its data file goes,
    // so that none stays behind unlisted.
    void drop_unrecorded_data(WQCacheEntry *entry) WQ_REQUIRES(m_lock);
    // The first half of open_entry (under the mutex); *finish tells the caller
    // to finish the entry's open after the mutex is released. `in_step`: the
    // refresh succeeded; without it no writer is made.
    int open_entry_locked(const WQCacheDesc *desc, unsigned char for_write, WQEntryTable::Found *opened,
                          bool *finish, bool in_step, wq::TraceHold *access_lines) WQ_REQUIRES(m_lock);
    // True when the entry may not write (see write).
    // *generation: the table's generation at the check.
    bool write_refused(WQCacheEntry *entry, uint32_t *generation);
    // The protocol of write and write_raw around the entry's own write.
    template <class EntryWrite> int write_object(WQCacheEntry *entry, EntryWrite entry_write);
    // An open for writing that finds a watcher entry whose writer ended without a
    // record: the entry becomes this process's writer, listed again, and the
    // opener gets Cache_W_Ready with one more reference; its other holders see
    // Cache_W_Pending until the write. REQUIRES: the table in step.
    int watch(const WQCacheDesc *desc, WQEntryTable::Found *opened) WQ_REQUIRES(m_lock);
    int take_over_write(const WQEntryTable::Found &watcher, const WQCacheDesc *desc, WQEntryTable::Found *opened)
        WQ_REQUIRES(m_lock);

    // Neither changes after construction.
    WQIndexLock m_lock;

    WQSharedIndexState m_shared WQ_GUARDED_BY(m_lock);   // the shared block and mark
    WQAccessStamps m_stamps;     // lock-free; flushed under m_lock
    // The process's own lock: every transaction holds it, after the index mutex,
    // and an open_hit holds it alone, so that the hit sees the table, the local
    // state and m_table_stale as no index operation of this process is changing
    // them. Order: the index mutex, this, an entry's lock.
    WQ_Critical_Section m_local;
    index_info m_local_info WQ_GUARDED_BY(m_lock);         // what the entry table reflects
    // A refresh or reload failed since the last whole reload: the table may lag
    // behind the file anywhere, and m_local_info says nothing about where.
    bool m_table_stale WQ_GUARDED_BY(m_lock);
    // The root given at construction; copied into m_cache_root by init.
    const char16_t *m_root_source;
    // Set by init, then constant.
    char16_t m_cache_root[wq_path_units];
    char16_t m_index_file_name[wq_path_units];
    WQEntryTable m_entries WQ_GUARDED_BY(m_lock);   // read lock-free only by entry_of and a hit
    WQSharedPendingList m_global_pending_list WQ_GUARDED_BY(m_lock);
    WQKeptIndexFile m_index_file WQ_GUARDED_BY(m_lock);
    // A list of deletions may wait: set by this process's eviction and by every
    // load and reload (another process's eviction comes with a new generation),
    // cleared once a slice finds no list.
    bool m_deletions_due WQ_GUARDED_BY(m_lock);
    // A root this process may only read (wq_shared_private): nothing is written
    // there, no writer is made; set before init, fixed for the index's life.
    bool m_read_only;
};

#endif
