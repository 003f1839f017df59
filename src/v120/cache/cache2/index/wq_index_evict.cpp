// Eviction: when the cached bytes have passed the limit, the least recently
// accessed objects leave the index until about a third of the bytes is gone: the
// index file is rewritten with the records that remain, and the victims' data
// files are listed for deletion after the hold (wq_index_deletions.cpp). One
// read of the file into one buffer, the order kept as a key per record, the
// records moved within the buffer, one write.
#include <stdio.h>
#include <string.h>
#include <algorithm>
#include <new>
#include <vector>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_data.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_file.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/index/file/wq_pending_deletions.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"

namespace {

const char *error_text()
{
    return wq_strerror(wq_errno());
}

// A record's place in the order of eviction: by access time, equal times in
// file order (which makes the sort stable).
struct Eviction_Key {
    int64_t access_time;
    uint32_t index;   // the record's number in the file
};

bool before(const Eviction_Key &a, const Eviction_Key &b)
{
    return a.access_time < b.access_time || (a.access_time == b.access_time && a.index < b.index);
}

// Moves the records of `records` (each index_record_size bytes) so that place j
// holds the one that was at source(j), for a permutation `source` of [0, n):
// each cycle of it with one record of room, each record moved once.
template <class Source>
bool permute_records(unsigned char *records, uint32_t n, Source source)
{
    std::vector<uint64_t> placed;
    try {
        placed.assign(n / 64 + 1, 0);
    } catch (...) {
        return false;
    }
    unsigned char held[index_record_size];
    for (uint32_t first = 0; first < n; ++first) {
        if (placed[first / 64] >> (first % 64) & 1) continue;
        uint32_t j = first;
        uint32_t from = source(j);
        if (from != first) memcpy(held, records + (size_t)first * index_record_size, index_record_size);
        while (from != first) {
            placed[j / 64] |= (uint64_t)1 << (j % 64);
            memcpy(records + (size_t)j * index_record_size, records + (size_t)from * index_record_size,
                   index_record_size);
            j = from;
            from = source(j);
        }
        placed[j / 64] |= (uint64_t)1 << (j % 64);
        if (j != first) memcpy(records + (size_t)j * index_record_size, held, index_record_size);
    }
    return true;
}

} // namespace

int WQCacheIndex::remove_old_entries_from_index_file(bool reload_after)
{
    if (!m_shared.over_limit()) {
        return 0;
    }
    trace_line(2, "WQCacheIndex::remove_old_entries_from_index_file before remove entries"
                      << " total_file_size: " << (unsigned long long)m_shared.info().total_file_size
                      << " total_entry_cnt: " << (unsigned)m_shared.info().total_entry_cnt);

    WQIndexFileHandle file;
    if (!file.open(m_index_file_name, "rb")) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "
                          << error_text());
        return -1;
    }

    const uint32_t file_len = m_shared.append_pos();
    WQ_Data tmp_buffer;
    // The records chosen from must be the file's.
    const wq_read_result r = read_whole_file(file.get(), tmp_buffer, "WQCacheIndex::remove_old_entries_from_index_file");
    if (r == wq_read_other_file) {
        return -1;
    }
    if (r == wq_read_no_buffer) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        return -1;
    }
    bool complete = r == wq_read_ok;
    if (complete && file_len < (uint32_t)index_header_size) {
        // Not even a header: rewriting it would invent the version bytes.
        wq_set_errno(22);
        complete = false;
    }
    if (!complete) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file read index file failed: "
                          << error_text());
        return -1;
    }
    (void)file.close();

    const index_header old_header = read_header_bytes(tmp_buffer.buffer, file_len);
    // Only whole records; a cut-off tail is left out of the rewrite.
    unsigned char *const records = tmp_buffer.buffer + index_header_size;
    const uint32_t read_cnt = (whole_records_end(file_len) - index_header_size) / index_record_size;
    std::vector<Eviction_Key> order;
    try {
        order.resize(read_cnt);
    } catch (...) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        return -1;
    }
    const int64_t now = wq_time_now();
    for (uint32_t i = 0; i < read_cnt; ++i) {
        unsigned char *rec = records + (size_t)i * index_record_size;
        int64_t t = record_access_time_at(rec);
        if (t > now) {
            index_record future;
            memset(&future, 0, sizeof(future));
            WQ_Byte_Stream in(rec, index_record_size);
            read_index_record(in, future);
            // The name field need not be terminated: 128 units of room plus one.
            char16_t file_name[129];
            memset(file_name, 0, sizeof(file_name));
            memcpy(file_name, future.data_file_name, sizeof(future.data_file_name));
            trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file the time in the future"
                              << " file name = " << (const char16_t *)file_name);
            t = 0;
            set_record_access_time_at(rec, 0);
        }
        order[i] = Eviction_Key{t, i};
    }
    trace_assert(read_cnt == m_shared.info().total_entry_cnt, "i == total_cnt");

    // Least recently accessed first; equal times keep their file order.
    std::sort(order.begin(), order.end(), before);

    // The victims: from the front until a third of the bytes is reached; the most
    // recently accessed record always stays.
    const uint64_t target = m_shared.info().total_file_size / 3;
    uint64_t removed_bytes = 0;
    uint32_t first = 0;
    while (target != 0 && read_cnt - first > 1) {
        removed_bytes += record_data_size_at(records + (size_t)order[first].index * index_record_size);
        first += 1;
        if (removed_bytes >= target) {
            break;
        }
    }
    const uint32_t removed_cnt = first;

    // Their data files are deleted after this hold, by whichever process runs
    // the next slices: the list is on disk before the index leaves them out, so
    // that no kill can leave a data file that neither names.
    if (removed_cnt > 0) {
        std::vector<unsigned char> ids;
        try {
            ids.resize((size_t)removed_cnt * wq_deletions_id_size);
        } catch (...) {
            trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
            return -1;
        }
        for (uint32_t v = 0; v < removed_cnt; ++v) {
            memcpy(&ids[(size_t)v * wq_deletions_id_size],
                   records + (size_t)order[v].index * index_record_size + index_record_id_at, wq_deletions_id_size);
        }
        if (!WQPendingDeletions(m_cache_root).add(ids.data(), removed_cnt)) {
            trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file write deletions file failed: "
                              << error_text());
            return -1;
        }
    }

    // In place, the buffer being the new file: the records that stay to the
    // front in their order, the victims behind them. Its header is written by
    // the compaction.
    if (!permute_records(records, read_cnt,
                         [&](uint32_t j) { return order[(j + removed_cnt) % read_cnt].index; })) {
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: tmp_buffer == NULL");
        return -1;
    }
    const uint32_t new_len = index_header_size + (read_cnt - removed_cnt) * index_record_size;

    switch (compact_index(tmp_buffer.buffer, new_len, old_header, read_cnt, removed_cnt, removed_bytes)) {
    case wq_replace_ok:
        break;
    case wq_replace_open_failed:
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file open index file failed: "
                          << error_text());
        return -1;
    case wq_replace_write_failed:
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file write index file failed: "
                          << error_text());
        return -1;
    case wq_replace_rename_failed:
        trace_line(0, "WQCacheIndex::remove_old_entries_from_index_file rename index file failed: "
                          << error_text());
        return -1;
    }
    wq_shared_count(wq_counter_evictions, removed_cnt);

    trace_line(2, "WQCacheIndex::remove_old_entries_from_index_file after remove entries"
                      << " total_file_size: " << (unsigned long long)m_shared.info().total_file_size
                      << " total_entry_cnt: " << (unsigned)m_shared.info().total_entry_cnt);
    // The reload that follows takes the new file from the buffer it was written
    // from, in place of a second read of it.
    if (reload_after) {
        reload_from(tmp_buffer.buffer, new_len);
    }
    return 0;
}

wq_replace_result WQCacheIndex::compact_index(unsigned char *bytes, uint32_t len, const index_header &old_header,
                                              uint32_t replace_idx, uint32_t removed_cnt, uint64_t removed_bytes)
{
    index_header header = old_header;
    header.replace_idx = replace_idx;
    header.local_version_num = (uint16_t)((m_shared.generation() + 1) & 0xFFFF);
    unsigned char header_block[index_header_size];
    header_bytes(header_block, header);
    memcpy(bytes, header_block, sizeof(header_block));

    // From the rename until the shared block describes the new file, the two are
    // out of step: a holder that dies in between leaves the mark for the next one.
    WQIndexDirtyMark dirty = m_shared.mark();
    dirty.set();
    // Not kept open across its replacement (where that would even be allowed).
    close_index_file();
    const wq_replace_result r = replace_index_file(m_cache_root, m_index_file_name, bytes, len);
    if (r != wq_replace_ok) {
        return r;   // the old file stands as it was
    }
    m_shared.publish_compaction(len, replace_idx, removed_cnt, removed_bytes);
    return wq_replace_ok;
}
