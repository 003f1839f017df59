// WQCacheEntry: construction, destruction, references and the copies between an
// entry and its index record.
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"

#include <limits.h>
#include <string.h>
#include <new>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/entry/wq_entry_root.h"

namespace {

// The key names the entry by its address. "%lx" needs a pointer-sized long; where
// long is narrower (64-bit Windows) the full address takes "%llx".
int format_obj_key(char (&key)[64], const void *self) {
#if ULONG_MAX >= UINTPTR_MAX
    return wq::snprintf_s(key, sizeof(key), sizeof(key) - 1, "CacheEntry_0x%lx",
                          (unsigned long)(uintptr_t)self);
#else
    return wq::snprintf_s(key, sizeof(key), sizeof(key) - 1, "CacheEntry_0x%llx",
                          (unsigned long long)(uintptr_t)self);
#endif
}

#define WQ_OBJ_KEY_CHECK_TEXT \
    "snprintf_s(m_obj_key, sizeof(m_obj_key), sizeof(m_obj_key) - 1, \"CacheEntry_0x%lx\", (long)this)"
#define WQ_CACHE_ROOT_CHECK_TEXT                                                         \
    "wcsncpy_s(m_cache_root, sizeof(m_cache_root)/sizeof(wchar_t), wqcfg_get_cache_dir_unicode(), " \
    "(sizeof(m_cache_root)/sizeof(wchar_t)) -1)"

// The configured root as an entry keeps it: its first 255 units.
const char16_t *configured_root() {
    char16_t root[wq_path_units];
    memset(root, 0, sizeof(root));
    trace_return_check(wq::wcsncpy_s(root, wq_path_units, wqcfg_get_cache_dir_unicode(), wq_path_units - 1),
                       WQ_CACHE_ROOT_CHECK_TEXT);
    return wq_entry_root(root);
}

} // namespace

WQCacheEntry::WQCacheEntry(const index_record *ebp) : WQCacheEntry(ebp, configured_root()) {}

WQCacheEntry::WQCacheEntry(const WQCacheDesc *desc) : WQCacheEntry(desc, configured_root()) {}

WQCacheEntry::WQCacheEntry(const index_record *ebp, const char16_t *root)
    : m_cache_desc(), m_cache_head(), m_data_buffer(nullptr), m_cache_root(root), m_data_file(nullptr), m_offset(0),
      m_slot(UINT32_MAX), m_status(Cache_Not_Open), m_opened(0), m_ref_cnt(0), m_watcher(false),
      m_named(ebp != nullptr), m_dirs_made(false), m_placed(false), m_data_lost(false), m_detached(false),
      m_lock() {
    if (ebp) {
        trace_return_check(wq::memcpy_s(m_cache_desc.file_id, sizeof(m_cache_desc.file_id), ebp->file_id,
                                        sizeof(ebp->file_id)),
                           "memcpy_s(m_cache_desc.file_id, sizeof(m_cache_desc.file_id), ebp->file_id, "
                           "sizeof(ebp->file_id))");
        take_record_fields(*ebp);
    }
    trace_entry_line(this, 3, "WQCacheEntry file_name = " << data_file_name().units);
}

// A writer entry starts with the one reference that its opener receives.
WQCacheEntry::WQCacheEntry(const WQCacheDesc *desc, const char16_t *root)
    : m_cache_desc(), m_cache_head(), m_data_buffer(nullptr), m_cache_root(root), m_data_file(nullptr), m_offset(0),
      m_slot(UINT32_MAX), m_status(Cache_W_Ready), m_opened(0), m_ref_cnt(1), m_watcher(false), m_named(true),
      m_dirs_made(false), m_placed(false), m_data_lost(false), m_detached(false), m_lock() {
    if (desc) {
        m_cache_desc = *desc;
    }
    // The directory is made now; a path that cannot be built shows when the
    // data file is written.
    char16_t path[wq_path_units];
    (void)make_data_file_path(path);
    trace_entry_line(this, 3, "WQCacheEntry file_name = " << path);
}

// Runs inside the index with no other user left: takes no lock.
WQCacheEntry::~WQCacheEntry() {
    if (m_data_file) (void)wq_fclose(m_data_file);
    wq_free_data(m_data_buffer);
    m_data_buffer = nullptr;
    trace_entry_line(this, 3, "~WQCacheEntry file_name = " << data_file_name().units);
}

WQEntryTag WQCacheEntry::trace_tag() const {
    WQEntryTag tag;
    memset(&tag, 0, sizeof(tag));
    trace_format_check(format_obj_key(tag.text, this), WQ_OBJ_KEY_CHECK_TEXT);
    return tag;
}

int WQCacheEntry::open(unsigned char flag) {
    const int result = begin_open(flag);
    return result == Cache_R_Ready ? finish_open() : result;
}

int WQCacheEntry::begin_open(unsigned char flag) {
    WQEntryGuard guard(m_lock);
    // Written under the lock: other threads may be reading or writing the entry,
    // and the line shows its status and buffer.
    trace_entry_line(this, 2, "open, flag = " << flag << " m_status = " << (int)m_status
                                              << ", m_data_buffer=" << (const void *)m_data_buffer);
    // The count never wraps: the release that reaches 0 frees the bytes. A
    // known, released entry counts on from a reference taken meanwhile through
    // its kept handle.
    if (m_ref_cnt >= wq_max_ref_cnt) {
        trace_entry_line(this, 0, "open refused, m_ref_cnt = " << m_ref_cnt);
        return -1;
    }
    ++m_ref_cnt;
    if (m_status == Cache_Not_Open) {
        m_status = Cache_R_Ready;
    } else if (m_status != Cache_R_Ready) {
        // A writer entry: its bytes are not there yet; the file is not touched.
        trace_assert(m_ref_cnt > 1, "m_ref_cnt > 0");
        m_opened = 1;
        m_cache_head.access_time = wq_time_now();
        return Cache_W_Pending;
    }
    // The bytes are read by finish_open, which also tells whether they are lost;
    // a file another open of this entry opened and has not read yet serves both.
    m_data_lost = false;
    if (!m_data_buffer && !m_data_file && open_data_file() == 0) {
        // The file holds the whole object: the load clears the word, and the
        // access record written before it must carry what the load leaves.
        m_cache_head.reserved = 0;
    }
    m_opened = 1;
    m_cache_head.access_time = wq_time_now();
    return Cache_R_Ready;
}

int WQCacheEntry::reference() {
    WQEntryGuard guard(m_lock);
    // The status is not looked at: the kept handle of a released entry takes a
    // reference as well, which its holder releases.
    if (m_ref_cnt >= wq_max_ref_cnt) {
        trace_entry_line(this, 0, "reference refused, m_ref_cnt = " << m_ref_cnt);
        return -1;
    }
    ++m_ref_cnt;
    m_cache_head.access_time = wq_time_now();
    return m_ref_cnt;
}

int WQCacheEntry::release() {
    WQEntryGuard guard(m_lock);
    if (m_ref_cnt > 0) {
        --m_ref_cnt;
        m_cache_head.access_time = wq_time_now();
    }
    if (m_ref_cnt == 0) {
        trace_entry_line(this, 2, "release m_ref_cnt = " << m_ref_cnt);
        wq_free_data(m_data_buffer);
        m_data_buffer = nullptr;
        close_data_file();
        m_status = Cache_Not_Open;
    }
    return 0;
}

bool WQCacheEntry::release_unless_index_needed() {
    WQEntryGuard guard(m_lock);
    if (m_ref_cnt > 1) {
        --m_ref_cnt;
        m_cache_head.access_time = wq_time_now();
        return true;
    }
    if (m_status == Cache_W_Ready || m_data_lost || m_detached) {
        return false;
    }
    // A known entry: it stays in the table, unheld, its handle valid.
    if (m_ref_cnt > 0) {
        --m_ref_cnt;
        m_cache_head.access_time = wq_time_now();
    }
    trace_entry_line(this, 2, "release m_ref_cnt = " << m_ref_cnt);
    wq_free_data(m_data_buffer);
    m_data_buffer = nullptr;
    close_data_file();
    m_status = Cache_Not_Open;
    return true;
}

bool WQCacheEntry::readable_now() {
    WQEntryGuard guard(m_lock);
    return m_data_buffer != nullptr || m_data_file != nullptr;
}

void WQCacheEntry::set_detached() {
    WQEntryGuard guard(m_lock);
    m_detached = true;
}

void WQCacheEntry::fill_index_record(index_record *ebp) {
    if (!ebp) return;
    WQEntryGuard guard(m_lock);
    ebp->record_mark = 0xFF;
    trace_return_check(wq::memcpy_s(ebp->file_id, sizeof(ebp->file_id), m_cache_desc.file_id, sizeof(ebp->file_id)),
                       "memcpy_s(ebp->file_id, sizeof(ebp->file_id), m_cache_desc.file_id, sizeof(ebp->file_id))");
    ebp->compress_flag = m_cache_head.compress_flag;
    ebp->compress_data_size = m_cache_head.compress_data_size;
    ebp->reserved = m_cache_head.reserved;
    ebp->access_time = m_cache_head.access_time;
    // The first 128 units of the path; a longer path loses its tail and terminator.
    const WQEntryPath name = data_file_name();
    trace_return_check(wq::memcpy_s(ebp->data_file_name, sizeof(ebp->data_file_name), name.units,
                                    sizeof(ebp->data_file_name)),
                       "memcpy_s(ebp->data_file_name, sizeof(ebp->data_file_name), m_data_file_name, "
                       "sizeof(ebp->data_file_name))");
    ebp->opened = m_opened;
}

void WQCacheEntry::update_from_index_record(const index_record *ebp) {
    if (!ebp) return;
    WQEntryGuard guard(m_lock);
    take_record_fields(*ebp);
}

void WQCacheEntry::take_record_fields(const index_record &rec) {
    // The record keeps no raw size: the stored size stands for both.
    m_cache_head.compress_flag = rec.compress_flag;
    m_cache_head.compress_data_size = rec.compress_data_size;
    m_cache_head.raw_data_size = rec.compress_data_size;
    m_cache_head.reserved = rec.reserved;
    m_cache_head.access_time = rec.access_time;
    m_opened = rec.opened;
    m_named = true;
    // The record's path text is not kept: the entry builds its path from its
    // root and file_id, as it does before every access to the data file.
}

int WQCacheEntry::rebuild_data_file_path() {
    WQEntryGuard guard(m_lock);
    char16_t path[wq_path_units];
    m_dirs_made = false;
    return make_data_file_path(path);
}

int32_t WQCacheEntry::offset() {
    WQEntryGuard guard(m_lock);
    return m_offset;
}

void WQCacheEntry::set_offset(int32_t offset) {
    WQEntryGuard guard(m_lock);
    m_offset = offset;
}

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

int32_t WQCacheEntry::status_and_head(cache_head *head) {
    WQEntryGuard guard(m_lock);
    if (m_status == Cache_R_Ready && head != nullptr) {
        *head = m_cache_head;
    }
    return m_status;
}

bool WQCacheEntry::data_lost() {
    WQEntryGuard guard(m_lock);
    return m_data_lost;
}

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

bool WQCacheEntry::become_writer() {
    WQEntryGuard guard(m_lock);
    if (m_ref_cnt >= wq_max_ref_cnt) {
        trace_entry_line(this, 0, "open refused, m_ref_cnt = " << m_ref_cnt);
        return false;
    }
    // Cache_W_Ready already, as every entry made for a write not yet done.
    ++m_ref_cnt;
    m_watcher = false;
    m_opened = 1;
    m_cache_head.access_time = wq_time_now();
    return true;
}

void WQCacheEntry::set_recorded() {
    WQEntryGuard guard(m_lock);
    m_watcher = false;
}

bool WQCacheEntry::become_recorded() {
    WQEntryGuard guard(m_lock);
    m_status = Cache_R_Ready;
    const bool was_writer = !m_watcher;
    m_watcher = false;
    (void)read_data_from_file();
    return was_writer;
}

WQEntryState WQCacheEntry::state() {
    WQEntryState st;
    memset(&st, 0, sizeof(st));
    WQEntryGuard guard(m_lock);
    st.desc = m_cache_desc;
    st.head = m_cache_head;
    st.status = m_status;
    st.opened = m_opened;
    st.ref_cnt = m_ref_cnt;
    st.data = m_data_buffer;
    st.offset = m_offset;
    st.watcher = m_watcher;
    memcpy(st.obj_key, trace_tag().text, sizeof(st.obj_key));
    for (size_t i = 0; m_cache_root != nullptr && i + 1 < wq_path_units && m_cache_root[i] != 0; ++i) {
        st.cache_root[i] = m_cache_root[i];
    }
    const WQEntryPath name = data_file_name();
    memcpy(st.data_file_name, name.units, sizeof(st.data_file_name));
    return st;
}
