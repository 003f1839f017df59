// One cached object in memory. Made and destroyed only by the entry table
// (WQEntryTable); callers hold a handle to it. Its state is its own: every
// operation below takes the entry's lock itself unless it says otherwise.
#ifndef WQ_CACHE_ENTRY_H
#define WQ_CACHE_ENTRY_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/wq_entry_data_buffer.h"
#include "v120/cache/cache2/index/wq_entry_lock.h"
#include "v120/cache/cache2/index/wq_index_format.h"

enum { wq_max_ref_cnt = 255 };

// A copy of an entry's state, for the inspection interface.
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

class WQCacheEntry {
public:
    explicit WQCacheEntry(const index_record *ebp);  // may be null
    explicit WQCacheEntry(const WQCacheDesc *desc);  // may be null
    ~WQCacheEntry();
    WQCacheEntry(const WQCacheEntry &) = delete;
    WQCacheEntry &operator=(const WQCacheEntry &) = delete;

    int open(unsigned char flag);   // Cache_R_Ready, Cache_W_Pending, or -1 at 255 references
    int reference();                // new count, or -1 at 255 references
    int release();
    void fill_index_record(index_record *ebp);
    void update_from_index_record(const index_record *ebp);

    int write(cache_head *head, const unsigned char *data);
    int write_raw_data(cache_head *head, uint32_t size, const unsigned char *data);
    int read(cache_head *head, unsigned char **data);
    int read_raw_data(unsigned char *data, uint32_t *size);

    // Never changes after construction: read without the lock.
    const WQCacheDesc &desc() const { return m_cache_desc; }

    // Builds the data file path again from the root and file_id (and its directory);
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
    // The object is recorded now: the entry waits for nobody any more.
    void set_recorded();
    // A pending entry that took its object's record: readable now, its bytes
    // loaded from the data file. True when it was this process's writer entry.
    bool become_recorded();

    WQEntryState state();

private:
    friend class WQEntryArrange;

    int read_data_from_file() WQ_REQUIRES(m_lock);
    int write_data_to_file() WQ_REQUIRES(m_lock);
    // Answers the units of the file path, or -1 when it was cut.
    // REQUIRES: m_lock held, or the entry under construction.
    int make_data_file_path() WQ_REQUIRES(m_lock);
    // The head, opened flag and stored name of a record; the descriptor stays.
    void take_record_fields(const index_record &rec) WQ_REQUIRES(m_lock);

    char m_obj_key[64];             // the entry's trace tag; set once by the constructor
    WQCacheDesc m_cache_desc;
    mutable WQEntryLock m_lock;
    cache_head m_cache_head WQ_GUARDED_BY(m_lock);
    int32_t m_status WQ_GUARDED_BY(m_lock);
    uint8_t m_opened WQ_GUARDED_BY(m_lock);
    uint8_t m_ref_cnt WQ_GUARDED_BY(m_lock);
    unsigned char *m_data_buffer WQ_GUARDED_BY(m_lock);   // compress_data_size bytes, 64-byte aligned, or null
    int32_t m_offset WQ_GUARDED_BY(m_lock);
    char m_desc_string[64];
    char16_t m_cache_root[wq_path_units] WQ_GUARDED_BY(m_lock);
    char16_t m_data_file_name[wq_path_units] WQ_GUARDED_BY(m_lock);
    bool m_watcher WQ_GUARDED_BY(m_lock);
    bool m_data_lost WQ_GUARDED_BY(m_lock);
};

#endif
