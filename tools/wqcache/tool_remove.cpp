// One compaction of the index file without the records of some objects, in the
// steps the library's own compaction takes, so that every other process sees it
// as one: under the index mutex, the new file is written whole beside the old one
// and renamed over it, and the shared index state then describes it. The shared
// "operation under way" flag covers the steps between the rename and the last
// change of the shared state, so that the next holder of the mutex rebuilds the
// state from the file if this process dies there.
#include "tool_remove.h"

#include <errno.h>
#include <string.h>

#include "support/util/wq_data.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/index/wq_index_format.h"
#include "v120/cache/cache2/wqcache/wq_module.h"
#include "v120/cache/cache2/wqcache/wq_shared_data.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

// Deletes the object's data file when every level above it is a directory of its
// own: a link planted in the tree is never deleted through. 0 when it is gone.
// REQUIRES: the index mutex held (no new writer of the object meanwhile).
int delete_data_file(const std::u16string &root, const unsigned char *file_id) {
    const std::string hex = hex_id(file_id);
    const std::u16string level1 = utf16(hex.substr(0, 1)), level2 = utf16(hex.substr(0, 2));
    const std::u16string dir1 = root + WQ_PATH_SEP + level1;
    const std::u16string dir2 = dir1 + WQ_PATH_SEP + level2;
    const std::u16string name = utf16(hex) + u".dat";
    if (wq_dir_item_kind(root.c_str(), level1.c_str()) != WQ_ITEM_DIRECTORY ||
        wq_dir_item_kind(dir1.c_str(), level2.c_str()) != WQ_ITEM_DIRECTORY)
        return 0;  // no tree of the cache's own there: no data file either
    const int kind = wq_dir_item_kind(dir2.c_str(), name.c_str());
    if (kind == 0) return 0;
    if (kind != WQ_ITEM_FILE) {
        wq_set_errno(EISDIR);
        return -1;
    }
    return wq_remove_file((dir2 + WQ_PATH_SEP + name).c_str());
}

Removal *find_item(std::vector<Removal> *items, const unsigned char *file_id) {
    for (Removal &r : *items)
        if (memcmp(r.file_id, file_id, sizeof(r.file_id)) == 0) return &r;
    return nullptr;
}

} // namespace

bool remove_objects(const std::u16string &root, std::vector<Removal> *items, std::string *why) {
    for (Removal &r : *items) r.result = Removal::not_recorded;
    WQ_Mutex_Hold hold(g_index_mutex);
    if (!hold.held()) {
        *why = "the index mutex could not be taken";
        return false;
    }
    if (!g_index || !s_shared_room || !s_basic_cache_shared_data) {
        *why = "the cache's shared state is not available";
        return false;
    }
    if (s_shared_room->index_dirty != 0) {
        *why = "an index change of another process was cut short; any cache operation repairs it, try again";
        return false;
    }
    index_info &info = s_shared_room->info;

    // Objects being written now keep their claim; their records do not exist yet.
    for (Removal &r : *items) {
        WQCacheDesc desc;
        memcpy(desc.file_id, r.file_id, sizeof(desc.file_id));
        if (g_index->m_global_pending_list.find(&desc)) r.result = Removal::being_written;
    }

    const std::u16string index_path = root + WQ_PATH_SEP u"wqcache.idx";
    const std::u16string tmp_path = root + WQ_PATH_SEP u"wqcache.idx.tmp";
    const uint32_t len = info.append_pos;
    if (len < (uint32_t)index_header_size || (len - index_header_size) % index_record_size != 0) {
        *why = "the shared index state names no whole index file (" + std::to_string(len) + " bytes)";
        return false;
    }
    WQ_Data old_file;
    if (old_file.allocate_buffer(len) != 0 || old_file.buffer == nullptr) {
        *why = "no memory for the index file";
        return false;
    }
    WQ_FILE *f = wq_fopen(index_path.c_str(), "rb");
    if (!f) {
        *why = "cannot open " + utf8(index_path) + ": " + wq_strerror(wq_errno());
        return false;
    }
    const size_t got = wq_fread(old_file.buffer, len, f);
    const int read_err = wq_errno();
    wq_fclose(f);
    if (got != len) {
        *why = "cannot read " + utf8(index_path) + ": " + (got < len ? std::string("shorter than the shared state says")
                                                                     : std::string(wq_strerror(read_err)));
        return false;
    }

    WQ_Byte_Stream in(old_file.buffer, len);
    uint32_t replace_idx = 0;
    uint8_t minor = 0, main = 0;
    uint16_t generation = 0;
    read_index_header(in, &replace_idx, &minor, &main, &generation);
    if (main * 256u + minor != (unsigned)index_format_version) {
        *why = utf8(index_path) + " has another format version";
        return false;
    }

    // The kept records go over unchanged, byte for byte, in their order.
    std::vector<unsigned char> out(old_file.buffer, old_file.buffer + index_header_size);
    const uint32_t record_cnt = (len - index_header_size) / index_record_size;
    uint32_t removed_cnt = 0;
    uint64_t removed_bytes = 0;
    for (uint32_t i = 0; i < record_cnt; ++i) {
        const uint32_t pos = index_header_size + i * (uint32_t)index_record_size;
        WQ_Byte_Stream one(old_file.buffer + pos, index_record_size);
        index_record rec;
        memset(&rec, 0, sizeof(rec));
        read_index_record(one, rec);
        Removal *item = find_item(items, rec.file_id);
        if (item && item->result != Removal::being_written) {
            // A later duplicate of the id, which a load ignores, goes too.
            if (item->result == Removal::not_recorded) item->size = rec.compress_data_size;
            item->result = Removal::removed;
            removed_cnt += 1;
            removed_bytes += rec.compress_data_size;
            continue;
        }
        out.insert(out.end(), old_file.buffer + pos, old_file.buffer + pos + index_record_size);
    }
    if (removed_cnt == 0) return true;

    const uint32_t new_generation = info.local_version_num + 1;
    WQ_Byte_Stream header(out.data(), index_header_size);
    write_index_header(header, record_cnt, minor, main, (uint16_t)(new_generation & 0xFFFF));

    (void)wq_remove_file(tmp_path.c_str());  // a link planted there goes, not what it names
    WQ_FILE *t = wq_fopen(tmp_path.c_str(), "wb");
    if (!t) {
        *why = "cannot create " + utf8(tmp_path) + ": " + wq_strerror(wq_errno());
        return false;
    }
    bool written = wq_fwrite(out.data(), out.size(), t) == out.size();
    const int write_err = wq_errno();
    written = wq_fclose(t) == 0 && written;
    if (!written) {
        *why = "cannot write " + utf8(tmp_path) + ": " + wq_strerror(write_err ? write_err : EIO);
        (void)wq_remove_file(tmp_path.c_str());
        return false;
    }

    s_shared_room->index_dirty = 1;
    if (wq_rename_file(tmp_path.c_str(), index_path.c_str()) != 0) {
        *why = "cannot replace " + utf8(index_path) + ": " + wq_strerror(wq_errno());
        (void)wq_remove_file(tmp_path.c_str());
        s_shared_room->index_dirty = 0;
        return false;
    }
    info.local_version_num = new_generation;
    info.append_pos = (uint32_t)out.size();
    info.replace_idx = record_cnt;
    info.total_entry_cnt = info.total_entry_cnt > removed_cnt ? info.total_entry_cnt - removed_cnt : 0;
    info.total_file_size =
        info.total_file_size > removed_bytes ? info.total_file_size - (uint32_t)removed_bytes : 0;
    s_shared_room->index_dirty = 0;

    // Still under the mutex: a new writer of one of these objects must not lose
    // its fresh data file to this deletion.
    bool all_gone = true;
    for (const Removal &r : *items) {
        if (r.result != Removal::removed) continue;
        if (delete_data_file(root, r.file_id) != 0) {
            const int err = wq_errno();
            if (all_gone) *why = "the record is gone, but its data file could not be deleted";
            *why += ": " + hex_id(r.file_id) + " (" + wq_strerror(err) + ")";
            all_gone = false;
        }
    }
    if (!all_gone) *why += "; 'wqcache verify --repair' removes it";
    return all_gone;
}

} // namespace wqtool
