// WQCacheEntry: construction, destruction, references and the copies between an
// entry and its index record.
#include "v120/cache/cache2/index/wq_cache_entry.h"

#include <limits.h>
#include <string.h>
#include <new>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"

namespace {

// The key names the entry by its address. "%lx" needs a pointer-sized long; where
// long is narrower (64-bit Windows) the full address takes "%llx".
int format_obj_key(char (&key)[64], const void *self) {
#if ULONG_MAX >= UINTPTR_MAX
    // The longest key is 13 characters of prefix and 16 hex digits, 29 in all, so the 64-byte
    // field holds it with its terminator.
    return wq::snprintf_s(key, sizeof(key), sizeof(key) - 1, "CacheEntry_0x%lx",
                          (unsigned long)(uintptr_t)self);
#else
    return wq::snprintf_s(key, sizeof(key), sizeof(key) - 1, "CacheEntry_0x%llx",
                          (unsigned long long)(uintptr_t)self);
#endif
}

// Only text for the trace check, shared by both constructors: changing it does not change the call
// made in format_obj_key.
#define WQ_OBJ_KEY_CHECK_TEXT \
    "snprintf_s(m_obj_key, sizeof(m_obj_key), sizeof(m_obj_key) - 1, \"CacheEntry_0x%lx\", (long)this)"
#define WQ_CACHE_ROOT_CHECK_TEXT                                                         \
    "wcsncpy_s(m_cache_root, sizeof(m_cache_root)/sizeof(wchar_t), wqcfg_get_cache_dir_unicode(), " \
    "(sizeof(m_cache_root)/sizeof(wchar_t)) -1)"

} // namespace

// Makes an entry for an object the index already records. It starts as Cache_Not_Open with no
// reference and no bytes, so the first open() loads the data file. Of the descriptor only file_id
// is filled from the record. A null record gives a zeroed entry.
WQCacheEntry::WQCacheEntry(const index_record *ebp)
    : m_obj_key(), m_cache_desc(), m_lock(), m_cache_head(), m_status(Cache_Not_Open), m_opened(0),
      m_ref_cnt(0), m_data_buffer(nullptr), m_offset(0), m_desc_string(), m_cache_root(),
      m_data_file_name(), m_watcher(false), m_data_lost(false) {
    if (ebp) {
        trace_return_check(wq::memcpy_s(m_cache_desc.file_id, sizeof(m_cache_desc.file_id), ebp->file_id,
                                        sizeof(ebp->file_id)),
                           "memcpy_s(m_cache_desc.file_id, sizeof(m_cache_desc.file_id), ebp->file_id, "
                           "sizeof(ebp->file_id))");
        // The data file name comes from the record as stored, at most 128 units; unlike the
        // writer's constructor, this one does not build the path from the root. No lock is needed
        // yet, as nobody else can reach the entry.
        take_record_fields(*ebp);
    } else {
        trace_return_check(wq::memset_s(&m_cache_head, sizeof(m_cache_head), 0, sizeof(m_cache_head)),
                           "memset_s(&m_cache_head, sizeof(m_cache_head), 0, sizeof(m_cache_head))");
        trace_return_check(wq::memset_s(&m_cache_desc, sizeof(m_cache_desc), 0, sizeof(m_cache_desc)),
                           "memset_s(&m_cache_desc, sizeof(m_cache_desc), 0, sizeof(m_cache_desc))");
        trace_return_check(wq::memset_s(m_data_file_name, sizeof(m_data_file_name), 0, sizeof(m_data_file_name)),
                           "memset_s(m_data_file_name, sizeof(m_data_file_name), 0, sizeof(m_data_file_name))");
        m_opened = 0;
    }
    trace_return_check(wq::memset_s(m_desc_string, sizeof(m_desc_string), 0, sizeof(m_desc_string)),
                       "memset_s(m_desc_string, sizeof(m_desc_string), 0, sizeof(m_desc_string))");
    // The count is one unit less than the field, so a root that is too long is cut and still
    // leaves room for the terminator.
    trace_return_check(wq::wcsncpy_s(m_cache_root, sizeof(m_cache_root) / sizeof(m_cache_root[0]),
                                     wqcfg_get_cache_dir_unicode(),
                                     (sizeof(m_cache_root) / sizeof(m_cache_root[0])) - 1),
                       WQ_CACHE_ROOT_CHECK_TEXT);
    trace_format_check(format_obj_key(m_obj_key, this), WQ_OBJ_KEY_CHECK_TEXT);
    trace_entry_line(this, 3, "WQCacheEntry file_name = " << m_data_file_name);
}

// A writer entry starts with the one reference that its opener receives.
WQCacheEntry::WQCacheEntry(const WQCacheDesc *desc)
    : m_obj_key(), m_cache_desc(), m_lock(), m_cache_head(), m_status(Cache_W_Ready), m_opened(0), m_ref_cnt(1),
      m_data_buffer(nullptr), m_offset(0), m_desc_string(), m_cache_root(), m_data_file_name(),
      m_watcher(false), m_data_lost(false) {
    if (desc) {
        m_cache_desc = *desc;
    } else {
        trace_return_check(wq::memset_s(&m_cache_desc, sizeof(m_cache_desc), 0, sizeof(m_cache_desc)),
                           "memset_s(&m_cache_desc, sizeof(m_cache_desc), 0, sizeof(m_cache_desc))");
    }
    trace_return_check(wq::memset_s(m_cache_root, sizeof(m_cache_root), 0, sizeof(m_cache_root)),
                       "memset_s(m_cache_root, sizeof(m_cache_root), 0, sizeof(m_cache_root))");
    trace_return_check(wq::wcsncpy_s(m_cache_root, sizeof(m_cache_root) / sizeof(m_cache_root[0]),
                                     wqcfg_get_cache_dir_unicode(),
                                     (sizeof(m_cache_root) / sizeof(m_cache_root[0])) - 1),
                       WQ_CACHE_ROOT_CHECK_TEXT);
    trace_return_check(wq::memset_s(m_desc_string, sizeof(m_desc_string), 0, sizeof(m_desc_string)),
                       "memset_s(m_desc_string, sizeof(m_desc_string), 0, sizeof(m_desc_string))");
    // Has to follow the copies of the descriptor and the root, because the path is built from
    // both, and to precede the trace line below, which prints it.
    make_data_file_path();
    trace_return_check(wq::memset_s(&m_cache_head, sizeof(m_cache_head), 0, sizeof(m_cache_head)),
                       "memset_s(&m_cache_head, sizeof(m_cache_head), 0, sizeof(m_cache_head))");
    trace_format_check(format_obj_key(m_obj_key, this), WQ_OBJ_KEY_CHECK_TEXT);
    trace_entry_line(this, 3, "WQCacheEntry file_name = " << m_data_file_name);
}

// Runs inside the index with no other user left: takes no lock.
WQCacheEntry::~WQCacheEntry() {
    wq_free_data(m_data_buffer);
    m_data_buffer = nullptr;
    trace_entry_line(this, 3, "~WQCacheEntry file_name = " << m_data_file_name);
}

// Takes one reference, and answers by where the object stands: a closed entry becomes
// Cache_R_Ready with a count of 1, a readable one counts up, and one still being written counts up
// and answers Cache_W_Pending. Cache_W_Pending also comes back when the bytes cannot be read; the
// reference is taken there too, so the caller still owes a release. Only -1 leaves the caller
// without one. The flag is traced and decides nothing.
int WQCacheEntry::open(unsigned char flag) {
    WQEntryGuard guard(m_lock);
    // Written under the lock: other threads may be reading or writing the entry,
    // and the line shows its status and buffer.
    trace_entry_line(this, 2, "open, flag = " << flag << " m_status = " << (int)m_status
                                              << ", m_data_buffer=" << (const void *)m_data_buffer);
    int result;
    if (m_status == Cache_Not_Open) {
        // Set before bytes are there: Cache_R_Ready says that the object is recorded, while
        // m_data_buffer tells whether it is loaded.
        m_status = Cache_R_Ready;
        m_ref_cnt = 1;
    } else {
        // The count never wraps: the release that reaches 0 frees the bytes.
        if (m_ref_cnt >= wq_max_ref_cnt) {
            // At 255 one more would turn the 8-bit count into 0. Nothing has been changed at this
            // point.
            trace_entry_line(this, 0, "open refused, m_ref_cnt = " << m_ref_cnt);
            return -1;
        }
        if (m_status == Cache_R_Ready) {
            ++m_ref_cnt;
        } else {
            // A writer entry: its bytes are not there yet; the file is not touched.
            trace_assert(m_ref_cnt > 0, "m_ref_cnt > 0");
            ++m_ref_cnt;
            m_opened = 1;
            m_cache_head.access_time = wq_time_now();
            return Cache_W_Pending;
        }
    }
    // Cleared before each try, so a later successful open withdraws the mark of an earlier failed
    // one.
    m_data_lost = false;
    // Bytes already in memory serve every further opener; the file is read only when there is no
    // buffer.
    if (m_data_buffer || read_data_from_file() == 0) {
        result = Cache_R_Ready;
    } else {
        // WQCacheIndex::release_entry asks for this after the last release and then has the record
        // removed, so that the object can be written again.
        m_data_lost = true;
        // Stays Cache_R_Ready without bytes: the next open or read tries again.
        trace_entry_line(this, 1, "open not read data from filename = " << m_data_file_name);
        result = Cache_W_Pending;
    }
    m_opened = 1;
    m_cache_head.access_time = wq_time_now();
    return result;
}

// Only counts: unlike open(), it neither changes the status nor loads bytes. A success answers 1
// to 255, which cannot be mistaken for -1.
int WQCacheEntry::reference() {
    WQEntryGuard guard(m_lock);
    if (m_ref_cnt >= wq_max_ref_cnt) {
        trace_entry_line(this, 0, "reference refused, m_ref_cnt = " << m_ref_cnt);
        return -1;
    }
    ++m_ref_cnt;
    m_cache_head.access_time = wq_time_now();
    return m_ref_cnt;
}

// Drops one reference; the last one frees the bytes and closes the entry whatever its status was.
// A caller that needs to know whether it was a writer entry must therefore ask before, as
// WQCacheIndex::release_entry does.
int WQCacheEntry::release() {
    WQEntryGuard guard(m_lock);
    // A release at 0 leaves the count at 0; without the test it would wrap to 255 and the entry
    // would seem held.
    if (m_ref_cnt > 0) {
        --m_ref_cnt;
        m_cache_head.access_time = wq_time_now();
    }
    if (m_ref_cnt == 0) {
        trace_entry_line(this, 2, "release m_ref_cnt = " << m_ref_cnt);
        wq_free_data(m_data_buffer);
        // open() takes a non-null pointer for loaded bytes, and the destructor frees what it finds
        // here, so the freed address must not stay.
        m_data_buffer = nullptr;
        m_status = Cache_Not_Open;
    }
    return 0;
}

void WQCacheEntry::fill_index_record(index_record *ebp) {
    if (!ebp) return;
    WQEntryGuard guard(m_lock);
    ebp->record_mark = 0xFF;
    trace_return_check(wq::memcpy_s(ebp->file_id, sizeof(ebp->file_id), m_cache_desc.file_id, sizeof(ebp->file_id)),
                       "memcpy_s(ebp->file_id, sizeof(ebp->file_id), m_cache_desc.file_id, sizeof(ebp->file_id))");
    ebp->compress_flag = m_cache_head.compress_flag;
    // The raw size is not saved. An entry with 1000 raw and 400 stored bytes comes back through
    // take_record_fields with 400 for both.
    ebp->compress_data_size = m_cache_head.compress_data_size;
    ebp->reserved = m_cache_head.reserved;
    ebp->access_time = m_cache_head.access_time;
    // The first 128 units of the path; a longer path loses its tail and terminator.
    trace_return_check(wq::memcpy_s(ebp->data_file_name, sizeof(ebp->data_file_name), m_data_file_name,
                                    sizeof(ebp->data_file_name)),
                       "memcpy_s(ebp->data_file_name, sizeof(ebp->data_file_name), m_data_file_name, "
                       "sizeof(ebp->data_file_name))");
    ebp->opened = m_opened;
}

// The record must be the same object's: its file_id is not compared. Status, references, loaded
// bytes and offset stay as they are.
void WQCacheEntry::update_from_index_record(const index_record *ebp) {
    if (!ebp) return;
    WQEntryGuard guard(m_lock);
    take_record_fields(*ebp);
}

void WQCacheEntry::take_record_fields(const index_record &rec) {
    // The record keeps no raw size: the stored size stands for both.
    m_cache_head.compress_flag = rec.compress_flag;
    // The buffer is not touched here, yet its length is this field, so an entry with loaded bytes
    // needs a record that gives the size they were loaded with.
    m_cache_head.compress_data_size = rec.compress_data_size;
    m_cache_head.raw_data_size = rec.compress_data_size;
    m_cache_head.reserved = rec.reserved;
    m_cache_head.access_time = rec.access_time;
    m_opened = rec.opened;
    // The record holds 128 units, maybe without a terminator; the rest of the
    // cleared field terminates the name.
    trace_return_check(wq::memset_s(m_data_file_name, sizeof(m_data_file_name), 0, sizeof(m_data_file_name)),
                       "memset_s(m_data_file_name, sizeof(m_data_file_name), 0, sizeof(m_data_file_name))");
    // Sized by the source, 128 units. A path that was longer stays cut in memory until
    // rebuild_data_file_path() builds it again.
    trace_return_check(wq::memcpy_s(m_data_file_name, sizeof(m_data_file_name), rec.data_file_name,
                                    sizeof(rec.data_file_name)),
                       "memcpy_s(m_data_file_name, sizeof(m_data_file_name), ebp->data_file_name, "
                       "sizeof(ebp->data_file_name))");
}

// Takes the lock for make_data_file_path, which does not take it itself because a constructor
// calls it too.
int WQCacheEntry::rebuild_data_file_path() {
    WQEntryGuard guard(m_lock);
    return make_data_file_path();
}

int32_t WQCacheEntry::offset() {
    WQEntryGuard guard(m_lock);
    return m_offset;
}

// Changes the entry's note of the position only; no record is moved or written.
void WQCacheEntry::set_offset(int32_t offset) {
    WQEntryGuard guard(m_lock);
    m_offset = offset;
}

// Both answers come from one hold of the lock, so no open can slip in between them. `held` is
// written without a test and must not be null.
int32_t WQCacheEntry::offset_and_held(bool *held) {
    WQEntryGuard guard(m_lock);
    *held = m_status != Cache_Not_Open || m_ref_cnt != 0;
    return m_offset;
}

int32_t WQCacheEntry::status() {
    WQEntryGuard guard(m_lock);
    return m_status;
}

uint8_t WQCacheEntry::ref_cnt() {
    WQEntryGuard guard(m_lock);
    return m_ref_cnt;
}

// One hold keeps the status and the head in step. With any status but Cache_R_Ready the caller's
// head is left untouched, so it must look at the answer first.
int32_t WQCacheEntry::status_and_head(cache_head *head) {
    WQEntryGuard guard(m_lock);
    if (m_status == Cache_R_Ready && head != nullptr) {
        *head = m_cache_head;
    }
    return m_status;
}

// release() does not clear the mark, so it can still be asked for once the last reference is gone.
bool WQCacheEntry::data_lost() {
    WQEntryGuard guard(m_lock);
    return m_data_lost;
}

// References and bytes stay. With this status further opens answer Cache_W_Pending, and the last
// release through the index takes the object off the pending list.
void WQCacheEntry::mark_unwritten() {
    WQEntryGuard guard(m_lock);
    m_status = Cache_W_Ready;
}

void WQCacheEntry::make_watcher() {
    WQEntryGuard guard(m_lock);
    m_watcher = true;
}

bool WQCacheEntry::is_watcher() {
    WQEntryGuard guard(m_lock);
    return m_watcher;
}

// Clears the flag alone; become_recorded() also changes the status and loads the bytes.
void WQCacheEntry::set_recorded() {
    WQEntryGuard guard(m_lock);
    m_watcher = false;
}

bool WQCacheEntry::become_recorded() {
    WQEntryGuard guard(m_lock);
    m_status = Cache_R_Ready;
    // Read before the flag is cleared below; afterwards the answer would be true for a watcher
    // too.
    const bool was_writer = !m_watcher;
    m_watcher = false;
    (void)read_data_from_file();
    return was_writer;
}

// Copies everything under one hold, so the fields belong to the same moment.
WQEntryState WQCacheEntry::state() {
    WQEntryState st;
    memset(&st, 0, sizeof(st));
    WQEntryGuard guard(m_lock);
    st.desc = m_cache_desc;
    st.head = m_cache_head;
    st.status = m_status;
    st.opened = m_opened;
    st.ref_cnt = m_ref_cnt;
    // The address, not a copy of the bytes: the last release frees them, so it is good only while
    // the caller holds a reference.
    st.data = m_data_buffer;
    st.offset = m_offset;
    st.watcher = m_watcher;
    // The sizes are those of the destination, so the arrays in WQEntryState must stay as long as
    // the entry's own.
    memcpy(st.obj_key, m_obj_key, sizeof(st.obj_key));
    memcpy(st.cache_root, m_cache_root, sizeof(st.cache_root));
    memcpy(st.data_file_name, m_data_file_name, sizeof(st.data_file_name));
    return st;
}
