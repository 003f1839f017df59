// One cached object in memory. Made, found and destroyed by WQCacheIndex; callers
// hold its address as an opaque handle.
#ifndef WQ_CACHE_ENTRY_H
#define WQ_CACHE_ENTRY_H

#include <stdint.h>
#include "orb_conf_wqcache.h"
#include "support/util/wq_critical_section.h"
#include "wq_entry_data_buffer.h"
#include "wq_index_format.h"

enum { wq_max_ref_cnt = 255 };

class WQCacheEntry {
public:
    explicit WQCacheEntry(const index_record *ebp);  // may be null
    explicit WQCacheEntry(const WQCacheDesc *desc);  // may be null
    ~WQCacheEntry();
    WQCacheEntry(const WQCacheEntry &) = delete;
    WQCacheEntry &operator=(const WQCacheEntry &) = delete;

    // Each takes m_lock itself.
    int open(unsigned char flag);   // Cache_R_Ready, Cache_W_Pending, or -1 at 255 references
    int reference();                // new count, or -1 at 255 references
    int release();
    void fill_index_record(index_record *ebp);
    void update_from_index_record(const index_record *ebp);

    int write(cache_head *head, const unsigned char *data);
    int write_raw_data(cache_head *head, uint32_t size, const unsigned char *data);
    int read(cache_head *head, unsigned char **data);
    int read_raw_data(unsigned char *data, uint32_t *size);

    // REQUIRES: m_lock held.
    int read_data_from_file();
    int write_data_to_file();

    // REQUIRES: m_lock held, or the entry under construction.
    int make_data_file_path();
    // The head, opened flag and stored name of a record; the descriptor stays.
    // REQUIRES: m_lock held, or the entry under construction.
    void take_record_fields(const index_record &rec);

    char m_obj_key[64];
    WQCacheDesc m_cache_desc;
    cache_head m_cache_head;
    int32_t m_status;
    uint8_t m_opened;
    uint8_t m_ref_cnt;
    unsigned char *m_data_buffer;   // compress_data_size bytes, 64-byte aligned, or null
    int32_t m_offset;               // position of the record in the index file; 0: none
    char m_desc_string[64];
    char16_t m_cache_root[256];
    char16_t m_data_file_name[256];
    WQ_Critical_Section m_lock;     // guards the fields above once the entry is shared

    // Set by the index for an entry made while another process writes the object:
    // its release never takes the descriptor off the shared list.
    bool m_watcher;
};

#endif
