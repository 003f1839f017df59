// The cache tree as the reliability suite looks at it after (or between) the
// workers' calls: the records of "wqcache.idx", read with the library's own
// header and record readers, and the data files below the root.
#ifndef WQ_TEST_REL_INDEX_H
#define WQ_TEST_REL_INDEX_H

#include <stdint.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "support/util/wq_byte_stream.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_index_format.h"

namespace wqtest_rel {

inline std::string hex_of(const unsigned char *p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

// root/h/hl/<64 hex digits>.dat, the name the library gives an object's data file.
inline std::string data_file_of(const std::string &root, const unsigned char *file_id) {
    const std::string h = hex_of(file_id, 1);
    return root + "/" + h.substr(0, 1) + "/" + h + "/" + hex_of(file_id, 32) + ".dat";
}

struct Index_File {
    bool present = false;
    bool whole_records = false;   // the header, then whole records only
    uint8_t minor_version = 0, main_version = 0;
    std::vector<index_record> records;
};

// REQUIRES: g_index_mutex held, or no process running on the root.
inline Index_File read_index_file(const std::string &root) {
    Index_File f;
    const std::u16string path = wq_utf8_to_utf16((root + "/wqcache.idx").c_str());
    WQ_FILE *in = wq_fopen(path.c_str(), "rb");
    if (in == nullptr) return f;
    f.present = true;
    const int64_t size = wq_fsize(in);
    std::vector<unsigned char> bytes(size > 0 && size < (1ll << 31) ? (size_t)size : 0);
    const bool read = size >= 0 && (bytes.empty() || wq_fread(bytes.data(), bytes.size(), in) == bytes.size());
    wq_fclose(in);
    if (!read || bytes.size() < (size_t)index_header_size) return f;
    WQ_Byte_Stream header(bytes.data(), index_header_size);
    uint32_t replace_idx;
    uint16_t generation;
    read_index_header(header, &replace_idx, &f.minor_version, &f.main_version, &generation);
    const size_t body = bytes.size() - index_header_size;
    f.whole_records = body % index_record_size == 0;
    const uint32_t whole = (uint32_t)(body - body % index_record_size);
    WQ_Byte_Stream records(bytes.data() + index_header_size, whole);
    while (records.position < whole) {
        index_record r;
        memset(&r, 0, sizeof(r));
        const uint32_t before = records.position;
        read_index_record(records, r);
        if (records.position <= before) break;
        f.records.push_back(r);
    }
    return f;
}

// What the tree holds against its index file.
struct Tree_State {
    uint64_t records = 0;
    uint64_t data_files = 0;
    uint64_t stuck = 0;     // records whose data file is missing or shorter than recorded
    uint64_t orphans = 0;   // data files that no record names
};

// REQUIRES: g_index_mutex held, or no process running on the root.
inline Tree_State look_at_tree(const std::string &root) {
    Tree_State t;
    const Index_File index = read_index_file(root);
    std::set<std::string> named;
    for (const index_record &r : index.records) {
        t.records += 1;
        const std::string path = data_file_of(root, r.file_id);
        named.insert(path);
        int64_t on_disk = -1;
        if (wq_stat_size(wq_utf8_to_utf16(path.c_str()).c_str(), &on_disk) != 0 || on_disk < (int64_t)r.compress_data_size)
            t.stuck += 1;
    }
    std::vector<wq_dir_item> top;
    if (wq_list_directory(wq_utf8_to_utf16(root.c_str()).c_str(), &top) != 0) return t;
    for (const wq_dir_item &a : top) {
        if (a.kind != WQ_ITEM_DIRECTORY) continue;
        const std::string pa = root + "/" + wq_utf16_to_utf8(a.name.c_str());
        std::vector<wq_dir_item> mid;
        if (wq_list_directory(wq_utf8_to_utf16(pa.c_str()).c_str(), &mid) != 0) continue;
        for (const wq_dir_item &b : mid) {
            if (b.kind != WQ_ITEM_DIRECTORY) continue;
            const std::string pb = pa + "/" + wq_utf16_to_utf8(b.name.c_str());
            std::vector<wq_dir_item> leaf;
            if (wq_list_directory(wq_utf8_to_utf16(pb.c_str()).c_str(), &leaf) != 0) continue;
            for (const wq_dir_item &c : leaf) {
                const std::string name = wq_utf16_to_utf8(c.name.c_str());
                if (c.kind != WQ_ITEM_FILE || name.size() != 68 || name.compare(64, 4, ".dat") != 0) continue;
                t.data_files += 1;
                if (named.count(pb + "/" + name) == 0) t.orphans += 1;
            }
        }
    }
    return t;
}

} // namespace wqtest_rel

#endif
