// WQCacheEntry: the object's head and bytes between a caller, the entry and the
// data file. The data file holds exactly compress_data_size bytes and nothing else.
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"

#include <stdio.h>

#include <atomic>
#include <string>

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/tree/wq_tree_sweep.h"

int WQCacheEntry::write(cache_head *head, const unsigned char *data) {
    if (!data || !head) {
        trace_line(1, "write data = " << (const void *)data << ", head = " << (const void *)head);
        return -1;
    }
    WQEntryGuard guard(m_lock);
    head->reserved = 0;
    m_cache_head = *head;
    m_cache_head.access_time = wq_time_now();
    wq_free_data(m_data_buffer);
    m_data_buffer = wq_alloc_data(m_cache_head.compress_data_size);
    if (!m_data_buffer) return -1;
    trace_return_check(wq::memcpy_s(m_data_buffer, m_cache_head.compress_data_size, data,
                                    m_cache_head.compress_data_size),
                       "memcpy_s(m_data_buffer, head->compress_data_size, data, head->compress_data_size)");
    if (write_data_to_file() != 0) {
        wq_free_data(m_data_buffer);
        m_data_buffer = nullptr;
        trace_entry_line(this, 0, "write error");
        return -1;
    }
    m_status = Cache_R_Ready;
    trace_entry_line(this, 2, "write status" << (int)m_status);
    return 0;
}

int WQCacheEntry::write_raw_data(cache_head *head, uint32_t size, const unsigned char *data) {
    if (size == 0 || !data || !head) {
        trace_entry_line(this, 1, "write_raw_data data = " << (const void *)data << ", head = " << (const void *)head
                                                           << ", size = " << (unsigned)size);
        return -1;
    }
    WQEntryGuard guard(m_lock);
    m_cache_head.access_time = wq_time_now();
    m_cache_head.raw_data_size = size;
    m_cache_head.compress_data_size = size;
    m_cache_head.compress_flag = 0;
    m_cache_head.reserved = 0;
    head->reserved = 0;
    wq_free_data(m_data_buffer);
    m_data_buffer = wq_alloc_data(size);
    if (!m_data_buffer) return -1;
    trace_return_check(wq::memcpy_s(m_data_buffer, size, data, size),
                       "memcpy_s(m_data_buffer, m_cache_head.compress_data_size, data, "
                       "m_cache_head.compress_data_size)");
    if (write_data_to_file() != 0) {
        wq_free_data(m_data_buffer);
        m_data_buffer = nullptr;
        trace_entry_line(this, 0, "write_raw_data write_data_to_file error");
        return -1;
    }
    *head = m_cache_head;
    m_status = Cache_R_Ready;
    trace_entry_line(this, 2, "write_raw_data status " << (int)m_status);
    return 0;
}

// Lends m_data_buffer: valid while the caller's reference lasts and no write or
// load replaces it. A failed load answers 0 with a null byte pointer.
int WQCacheEntry::read(cache_head *head, unsigned char **data) {
    if (!data || !head) {
        trace_entry_line(this, 1, "read data = " << (const void *)data << ", head = " << (const void *)head);
        return -1;
    }
    WQEntryGuard guard(m_lock);
    if (!m_data_buffer) {
        trace_entry_line(this, 2, "read data from disk");
        read_data_from_file();
    }
    m_cache_head.access_time = wq_time_now();
    *data = m_data_buffer;
    *head = m_cache_head;
    return 0;
}

// Copies raw_data_size bytes into the caller's buffer; only bytes already in
// memory, never the data file.
int WQCacheEntry::read_raw_data(unsigned char *data, uint32_t *size) {
    WQEntryGuard guard(m_lock);
    if (!m_data_buffer || !data || !size) {
        trace_entry_line(this, 0, "read_raw_data data = " << (const void *)data << ", size = " << (const void *)size
                                                          << ", m_data_buffer = " << (const void *)m_data_buffer);
        return -1;
    }
    // A head written with a raw size above the stored size: the buffer holds
    // fewer bytes than a copy of raw_data_size would read.
    if (m_cache_head.raw_data_size > m_cache_head.compress_data_size) {
        trace_entry_line(this, 0, "read_raw_data raw_data_size = " << (unsigned)m_cache_head.raw_data_size
                                                                   << " above compress_data_size = "
                                                                   << (unsigned)m_cache_head.compress_data_size);
        return -1;
    }
    m_cache_head.access_time = wq_time_now();
    *size = m_cache_head.raw_data_size;
    trace_return_check(wq::memcpy_s(data, *size, m_data_buffer, *size), "memcpy_s(data, *size, m_data_buffer, *size)");
    return 0;
}

// REQUIRES: m_lock held.
int WQCacheEntry::read_data_from_file() {
    if (open_data_file() != 0) return -1;
    return read_opened_data_file();
}

// REQUIRES: m_lock held. Opens the data file and checks that it holds the
// record's size: a file that passes is read by read_opened_data_file.
int WQCacheEntry::open_data_file() {
    wq_free_data(m_data_buffer);
    m_data_buffer = nullptr;
    close_data_file();
    const uint32_t size = m_cache_head.compress_data_size;
    // Built afresh from the root and file_id: a name taken from an index record
    // never decides which file is read, and a cut name opens nothing.
    char16_t path[wq_path_units];
    m_named = true;
    if (data_file_path(path) < 0) {
        trace_entry_line(this, 0, "read_data_from_file open: " << path << " for read: name cut short"
                                                               << " data_size = " << (unsigned)size);
        return -1;
    }
    WQ_FILE *f = wq_fopen(path, "rb");
    if (f) {
        m_dirs_made = true;   // a file opened: its directories are there
    } else {
        const int err = wq_errno();
        // The entry's first read makes the directories, as its first write
        // does: only where the file did not open need any be made.
        if (!m_dirs_made) {
            char16_t again[wq_path_units];
            (void)make_data_file_path(again);
        }
        trace_entry_line(this, 0, "read_data_from_file open: " << path << " for read: " << wq_strerror(err)
                                                               << " errno = " << err << " data_size = " << (unsigned)size);
        return -1;
    }
    // A short file leaves the error number alone; clear it so the line does not
    // show a stale one.
    wq_set_errno(0);
    // The size comes from an index record, which may be damaged: a file shorter
    // than it is refused before a buffer of that size is taken, so that a record
    // claiming gigabytes costs no allocation of gigabytes. The open's own check
    // of the file gave its size; only where it did not is it asked for.
    int64_t file_size = wq_fsize_at_open(f);
    if (file_size < 0) file_size = wq_fsize(f);
    if (size == 0 || file_size < (int64_t)size) {
        const int err = wq_errno();
        trace_entry_line(this, 0, "read_data_from_file: " << path << " : " << wq_strerror(err)
                                                          << " errno = " << err << " data_size = " << (unsigned)size);
        wq_fclose(f);
        return -1;
    }
    m_data_file = f;
    return 0;
}

// REQUIRES: m_lock held, m_data_file open (by open_data_file).
int WQCacheEntry::read_opened_data_file() {
    WQ_FILE *f = m_data_file;
    m_data_file = nullptr;
    const uint32_t size = m_cache_head.compress_data_size;
    m_data_buffer = wq_alloc_data(size);
    if (!m_data_buffer) {
        trace_entry_line(this, 0, "read_data_from_file create data failed ");
        wq_fclose(f);
        return -1;
    }
    wq_set_errno(0);
    if (wq_fread(m_data_buffer, size, f) != size) {
        const int err = wq_errno();
        trace_entry_line(this, 0, "read_data_from_file: " << data_file_name().units << " : " << wq_strerror(err)
                                                          << " errno = " << err << " data_size = " << (unsigned)size);
        wq_free_data(m_data_buffer);
        m_data_buffer = nullptr;
        wq_fclose(f);
        return -1;
    }
    m_cache_head.reserved = 0;
    wq_fclose(f);
    trace_entry_line(this, 2, "read_data_from_file success");
    return 0;
}

// REQUIRES: m_lock held.
void WQCacheEntry::close_data_file() {
    if (m_data_file) {
        (void)wq_fclose(m_data_file);
        m_data_file = nullptr;
    }
}

int WQCacheEntry::finish_open() {
    WQEntryGuard guard(m_lock);
    // Another thread's open of the same entry may have read the bytes first, or
    // be the one that finds the file open.
    if (m_data_buffer || (m_data_file && read_opened_data_file() == 0)) {
        return Cache_R_Ready;
    }
    m_data_lost = true;
    // Stays Cache_R_Ready without bytes: the next open or read tries again.
    trace_entry_line(this, 1, "open not read data from filename = " << data_file_name().units);
    return Cache_W_Pending;
}

void WQCacheEntry::remove_data_file() {
    WQEntryGuard guard(m_lock);
    if (m_cache_root == nullptr) return;
    if (wq_remove_file(data_file_name().units) == 0) m_placed = false;
}

void (*g_wq_write_step_hook)(int step) = nullptr;

namespace {

// This process's id, asked of the system once per fork.
uint32_t current_pid() {
    static std::atomic<uint64_t> s_pid{0};   // (fork generation + 1) << 32 | pid
    const uint64_t generation = (uint64_t)wq_fork_generation() + 1;
    uint64_t v = s_pid.load(std::memory_order_relaxed);
    if ((v >> 32) != generation) {
        v = (generation << 32) | wq_current_pid();
        s_pid.store(v, std::memory_order_relaxed);
    }
    return (uint32_t)v;
}

// The temporary name of a data file being written where the system makes no
// unnamed files: its own name, then this process's id and a count of its own,
// then ".tmp", so that no two writers, even of one object, share it, and the
// tree sweep (wq_tree_sweep.h) tells whose it is.
std::u16string temporary_name_of(const char16_t *path) {
    static std::atomic<uint32_t> s_count{0};
    char tail[40];
    snprintf(tail, sizeof tail, ".%lx.%lx.tmp", (unsigned long)current_pid(),
             (unsigned long)s_count.fetch_add(1, std::memory_order_relaxed));
    std::u16string t = path;
    for (const char *c = tail; *c; ++c) t += (char16_t)*c;
    return t;
}

void write_step(int step) {
    if (g_wq_write_step_hook) g_wq_write_step_hook(step);
}

} // namespace

// REQUIRES: m_lock held; `path` is taken by something other than a directory.
// A plain file under the name gives way to this entry's new bytes when it is
// this entry's own earlier one, or one that a writer left which ended before
// its record (this process writes the object, and no other claims it): it is
// removed, and the name holds nothing until the new file is placed. A live
// writer's file, and anything not a plain file, keep the name.
bool WQCacheEntry::name_given_way(const char16_t *path) {
    const bool own = m_placed;
    m_placed = false;
    if ((!own && !wq_tree_left_by_ended_writer(m_cache_desc.file_id)) || wq_stat_size(path, nullptr) != 0 ||
        (wq_remove_file(path) != 0 && wq_errno() != WQ_ENOENT)) {
        wq_set_errno(WQ_EEXIST);
        return false;
    }
    if (!own) trace_entry_line(this, 1, "write_data_to_file removed a data file no writer owns: " << path);
    return true;
}

// REQUIRES: m_lock held. The bytes are in the file when this returns 0 (the
// platform's file handles do not buffer). The data file's name holds a whole
// object or nothing, whenever this process is killed, and a name already taken
// is never replaced (another process may have put the object there through a
// state made anew): the file is made with no name in the data file's directory
// and linked to its name once whole, or, where the system makes no unnamed
// files, written under a temporary name and renamed without replacing. Only a
// file that no live writer owns is removed first (name_given_way). What a
// killed writer leaves under a temporary name goes with the tree sweep once no
// live writer claims the object. Every failure is reported under
// m_data_file_name: the naming is the open of the name.
int WQCacheEntry::write_data_to_file() {
    if (!m_data_buffer) return -1;
    char16_t path[wq_path_units];
    const uint32_t size = m_cache_head.compress_data_size;
    if (make_data_file_path(path) < 0) {
        // Without a root there is no name, and a cut one names no object: nothing
        // is made, not even in the working directory.
        if (path[0] == 0) {
            trace_entry_line(this, 0, "write_data_to_file2: m_data_file_name=" << path << " for write: "
                                          << wq_strerror(WQ_ENOENT) << " errno = " << WQ_ENOENT
                                          << " data_size = " << (unsigned)size);
        } else {
            trace_entry_line(this, 0, "write_data_to_file2: m_data_file_name=" << path
                                          << " for write: name cut short data_size = " << (unsigned)size);
        }
        return -1;
    }
    const auto open_failed = [&](int err) {
        trace_entry_line(this, 0, "write_data_to_file2: m_data_file_name=" << path << " for write: "
                                                                           << wq_strerror(err) << " errno = " << err
                                                                           << " data_size = " << (unsigned)size);
        return -1;
    };
    bool refused = false;
    WQ_FILE *f = wq_fopen_unnamed(path, &refused);
    std::u16string temporary;
    if (refused) {
        try {
            temporary = temporary_name_of(path);
        } catch (...) {
            return open_failed(WQ_ENOMEM);
        }
        // "wb" reaches the file through levels opened without following a link
        // and makes it exclusively: nothing planted in the tree is written through.
        f = wq_fopen(temporary.c_str(), "wb");
    }
    if (!f) return open_failed(wq_errno());
    const auto discard = [&] {
        wq_fclose(f);
        if (refused) (void)wq_remove_file(temporary.c_str());
    };
    write_step(wq_write_made);
    wq_set_errno(0);
    if (size == 0 || wq_fwrite(m_data_buffer, size, f) != size) {
        const int err = wq_errno();
        trace_entry_line(this, 0, "write_data_to_file: " << path << " : " << wq_strerror(err)
                                                         << " errno = " << err << " data_size = " << (unsigned)size);
        discard();
        return -1;
    }
    write_step(wq_write_written);
    if (refused) {
        wq_fclose(f);
        f = nullptr;
        write_step(wq_write_closed);
    }
    int placed = -1;
    for (int attempt = 0; attempt < 2; ++attempt) {
        placed = refused ? wq_rename_new(temporary.c_str(), path) : wq_flink(f, path);
        if (placed == 0 || attempt > 0 || wq_errno() != WQ_EEXIST || !name_given_way(path)) break;
    }
    if (placed != 0) {
        const int err = wq_errno();
        if (refused) {
            (void)wq_remove_file(temporary.c_str());
        } else {
            wq_fclose(f);
        }
        return open_failed(err);
    }
    m_placed = true;
    write_step(wq_write_placed);
    if (!refused) {
        wq_fclose(f);
        write_step(wq_write_closed);
    }
    trace_entry_line(this, 2, "write_data_to_file success");
    return 0;
}
