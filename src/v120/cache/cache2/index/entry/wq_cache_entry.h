// One cached object in memory. Made and destroyed only by the entry table
// (WQEntryTable); callers hold a handle to it. Its state is its own: every
// operation below takes the entry's lock itself unless it says otherwise.
#ifndef WQ_CACHE_ENTRY_H
#define WQ_CACHE_ENTRY_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/entry/wq_entry_data_buffer.h"
#include "v120/cache/cache2/index/entry/wq_entry_lock.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"

enum { wq_max_ref_cnt = 255 };

// A copy of an entry's state, for the read-only observer.
struct WQEntryState {
    WQCacheDesc desc;
    cache_head head;
    int32_t status;
    uint8_t opened;
    uint8_t ref_cnt;
    unsigned char *data;            // the bytes in memory, or null
    int32_t offset;                 // position of the record in the index file; 0: none
    bool watcher;
    char obj_key[64];
    char16_t cache_root[wq_path_units];
    char16_t data_file_name[wq_path_units];
};

// The entry's trace tag, "CacheEntry_0x" and its address in hexadecimal.
struct WQEntryTag {
    char text[64];
};

// A data file path, built from the entry's root and file_id when asked for.
struct WQEntryPath {
    char16_t units[wq_path_units];
};

class WQCacheEntry {
public:
    // `root`: the cache root as wq_entry_root keeps it (the index's, fixed at
    // wqcache_init); the one-argument forms take the root configured now.
    // Either pointer may be null.
    explicit WQCacheEntry(const index_record *ebp);
    explicit WQCacheEntry(const WQCacheDesc *desc);
    WQCacheEntry(const index_record *ebp, const char16_t *root);
    WQCacheEntry(const WQCacheDesc *desc, const char16_t *root);
    ~WQCacheEntry();
    WQCacheEntry(const WQCacheEntry &) = delete;
    WQCacheEntry &operator=(const WQCacheEntry &) = delete;

    int open(unsigned char flag);   // Cache_R_Ready, Cache_W_Pending, or -1 at 255 references
    // open in two steps, so that the index mutex is held for the first only.
    // begin_open (REQUIRES: the index mutex held, or for a hit the index's own
    // lock with the shared step checked before and after) takes the reference; it answers
    // Cache_W_Pending for an entry still being written, -1 at 255 references, and
    // otherwise Cache_R_Ready for now: an entry without its bytes has its data
    // file opened here, so that no eviction can remove the file before it is read.
    // finish_open (REQUIRES: the index mutex not held; only after a begin_open
    // that answered Cache_R_Ready) reads the bytes under the entry's lock and
    // answers Cache_R_Ready, or Cache_W_Pending when they could not be read.
    int begin_open(unsigned char flag);
    int finish_open();
    // Its bytes are in memory, or its data file is open for them (begin_open).
    bool readable_now();
    // Removes the entry's data file (a write whose record could not be appended).
    void remove_data_file();
    // New count, or -1 at 255 references or when no reference is held (a
    // reference needs one to copy).
    int reference();
    int release();
    // Drops one reference unless the release is one the index must see: the
    // last reference of an entry made for a write that never completed, of one
    // whose data file was found lost, or of one swept out of the entry map while
    // held (set_detached). True when it did; those go through release(), which
    // the index runs in its transaction. Takes the entry's lock only.
    bool release_unless_index_needed();
    // Swept out of the entry map while held: its last release destroys it.
    // REQUIRES: the index mutex held.
    void set_detached();
    void fill_index_record(index_record *ebp);
    void update_from_index_record(const index_record *ebp);

    int write(cache_head *head, const unsigned char *data);
    int write_raw_data(cache_head *head, uint32_t size, const unsigned char *data);
    int read(cache_head *head, unsigned char **data);
    int read_raw_data(unsigned char *data, uint32_t *size);

    // Never changes after construction: read without the lock.
    const WQCacheDesc &desc() const { return m_cache_desc; }
    WQEntryTag trace_tag() const;

    // Builds the data file path again from the root and file_id, and makes its
    // directories again;
    // the units of the path, or -1 when it was cut.
    int rebuild_data_file_path();

    // What the index asks of and tells an entry.
    int32_t offset();
    void set_offset(int32_t offset);
    // The offset, and whether a caller holds the entry (open or referenced).
    int32_t offset_and_held(bool *held);
    int32_t status();
    uint8_t ref_cnt();
    // The status; the head too when it is Cache_R_Ready and `head` is given.
    int32_t status_and_head(cache_head *head);
    // Its last open found the data file missing or shorter than the record.
    bool data_lost();
    // A writer entry whose record could not be appended: unwritten again.
    void mark_unwritten();
    // Made while another process writes the object: its release never takes the
    // descriptor off the shared list. Set before the entry is shared.
    void make_watcher();
    bool is_watcher();
    // A watcher entry whose writer ended takes the write over: a writer entry now,
    // with one more reference. False (nothing changed) at 255 references.
    bool become_writer();
    // The object is recorded now: the entry waits for nobody any more.
    void set_recorded();
    // A pending entry that took its object's record: readable now, its bytes
    // loaded from the data file. True when it was this process's writer entry.
    bool become_recorded();

    WQEntryState state();

private:
    friend class WQEntryArrange;
    friend class WQEntryTable;

    int read_data_from_file() WQ_REQUIRES(m_lock);
    // The two halves of read_data_from_file: the open keeps the file in m_data_file.
    int open_data_file() WQ_REQUIRES(m_lock);
    int read_opened_data_file() WQ_REQUIRES(m_lock);
    void close_data_file() WQ_REQUIRES(m_lock);
    int write_data_to_file() WQ_REQUIRES(m_lock);
    bool name_given_way(const char16_t *path) WQ_REQUIRES(m_lock);
    // Fills `path` and, at the entry's first call, makes its directories; the
    // units of the path, or -1 when it was cut or the entry has no root.
    // REQUIRES: m_lock held, or the entry under construction.
    int make_data_file_path(char16_t (&path)[wq_path_units]) WQ_REQUIRES(m_lock);
    // The path alone, nothing made: units, or -1 when it was cut or the entry
    // names no file. REQUIRES: m_lock held, or no other user.
    int data_file_path(char16_t (&path)[wq_path_units]) WQ_REQUIRES(m_lock);
    // The path alone, nothing made. REQUIRES: m_lock held, or no other user.
    WQEntryPath data_file_name() WQ_REQUIRES(m_lock);
    // The head and opened flag of a record; the descriptor stays.
    void take_record_fields(const index_record &rec) WQ_REQUIRES(m_lock);

    // Laid out small: a cache of many objects holds one of these per object.
    // Paths and the trace tag are made from these fields when needed.
    WQCacheDesc m_cache_desc;
    cache_head m_cache_head WQ_GUARDED_BY(m_lock);
    unsigned char *m_data_buffer WQ_GUARDED_BY(m_lock);   // compress_data_size bytes, 64-byte aligned, or null
    const char16_t *m_cache_root WQ_GUARDED_BY(m_lock);   // kept by wq_entry_root; null: none
    WQ_FILE *m_data_file WQ_GUARDED_BY(m_lock);   // opened by begin_open, read by finish_open; or null
    int32_t m_offset WQ_GUARDED_BY(m_lock);
    uint32_t m_slot;                // the entry table's slot; set before the entry is shared
    int32_t m_status WQ_GUARDED_BY(m_lock);
    uint8_t m_opened WQ_GUARDED_BY(m_lock);
    uint8_t m_ref_cnt WQ_GUARDED_BY(m_lock);
    bool m_watcher WQ_GUARDED_BY(m_lock);
    // Whether the entry names a data file yet (one made from no record does not
    // until its path is first built).
    bool m_named WQ_GUARDED_BY(m_lock);
    // The data file's directories were made (once per entry, at its first use
    // of the path).
    bool m_dirs_made WQ_GUARDED_BY(m_lock);
    // The file under the data file's name is the one this entry put there.
    bool m_placed WQ_GUARDED_BY(m_lock);
    // Its open found the data file missing or short: the last release removes the record.
    bool m_data_lost WQ_GUARDED_BY(m_lock);
    bool m_detached WQ_GUARDED_BY(m_lock);
    mutable WQEntryLock m_lock;
};

// Tests only: called at each step of a data file's write, so that a test can
// end the process at each. Null in use. A file made with no name is named
// before it is closed; one made under a temporary name is closed, then renamed.
enum { wq_write_made = 1, wq_write_written = 2, wq_write_closed = 3, wq_write_placed = 4 };
extern void (*g_wq_write_step_hook)(int step);

#endif
