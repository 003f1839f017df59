// The tool's removal goes through the module's: one compaction of the index file
// for all the objects, under the index mutex.
#include "tool_remove.h"

#include <string.h>

#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/wqcache/wq_module_remove.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

// A stat that fails for whatever reason counts as no file, so true means the file's size could be
// read just now.
bool data_file_exists(const std::u16string &root, const unsigned char *file_id) {
    int64_t size = 0;
    return wq_stat_size(data_file_path(root, file_id).c_str(), &size) == 0;
}

} // namespace

bool remove_objects(std::vector<Removal> *items, std::string *why, bool only_if_lost) {
    const size_t n = items->size();
    // An empty list succeeds without calling the module, and *why stays as the caller left it.
    if (n == 0) return true;
    const char16_t *r16 = wqcfg_get_cache_dir_unicode();
    const std::u16string root = r16 ? r16 : u"";
    // One flat buffer, item i at bytes i * 32 to i * 32 + 31 (item 2 at 64 to 95), which the call
    // below views as rows of 32 bytes.
    std::vector<unsigned char> ids(n * 32);
    // Whose data file is there now: the module deletes data files before it
    // replaces the index, and a replacement that fails then leaves records
    // whose data file went.
    std::vector<bool> had_file(n, false);
    for (size_t i = 0; i < n; ++i) {
        memcpy(&ids[i * 32], (*items)[i].file_id, 32);
        had_file[i] = data_file_exists(root, (*items)[i].file_id);
    }
    // An entry the module does not fill in reads as not recorded, with size 0.
    std::vector<int> results(n, wq_remove_not_recorded);
    std::vector<uint32_t> sizes(n, 0);
    // Must come before the removal: library_reason() below should find only the lines of this
    // call.
    forget_library_reasons();
    const int r = wq_module_remove_objects(reinterpret_cast<const unsigned char(*)[32]>(ids.data()), n,
                                           results.data(), sizes.data(), only_if_lost);
    for (size_t i = 0; i < n; ++i) {
        Removal &item = (*items)[i];
        item.size = sizes[i];
        item.data_file_deleted = false;
        switch (results[i]) {
        case wq_remove_removed: item.result = Removal::removed; break;
        case wq_remove_being_written: item.result = Removal::being_written; break;
        case wq_remove_data_whole: item.result = Removal::data_whole; break;
        case wq_remove_data_file_left: item.result = Removal::data_file_left; break;
        default: item.result = Removal::not_recorded; break;
        }
        // A negative answer overrides only the two results that claim the record went;
        // being_written, data_whole and not_recorded stand. The file is looked up again: there
        // before and gone now sets data_file_deleted, while one already missing before the call
        // leaves it false.
        if (r < 0 && (item.result == Removal::removed || item.result == Removal::data_file_left)) {
            item.result = Removal::record_left;
            item.data_file_deleted = had_file[i] && !data_file_exists(root, item.file_id);
        }
    }
    if (r < 0) {
        const std::string reason = library_reason(root);
        *why = reason.empty() ? std::string("the cache refused") : reason;
        return false;
    }
    // True speaks for the index as a whole: single items may still be being_written, data_whole or
    // data_file_left, so callers read each result.
    return true;
}

// Only data_file_left and record_left add words; other results are passed over. One
// remove_objects() call yields one kind or the other, since a failure turns data_file_left into
// record_left.
std::string removal_leftovers(const std::vector<Removal> &items) {
    std::string records, files, deleted;
    for (const Removal &item : items) {
        const std::string id = hex_id(item.file_id);
        if (item.result == Removal::data_file_left) files += (files.empty() ? "" : ", ") + id;
        if (item.result == Removal::record_left) {
            records += (records.empty() ? "" : ", ") + id;
            // These ids are a subset of records, so such an object is named twice in the message.
            if (item.data_file_deleted) deleted += (deleted.empty() ? "" : ", ") + id;
        }
    }
    std::string out;
    if (!records.empty()) {
        out += "the record stayed in the index (" + records + ")";
        if (!deleted.empty())
            out += "; its data file was deleted all the same (" + deleted +
                   "): the object reads as lost, and 'wqcache verify --repair' drops the record once the root "
                   "can be written";
    }
    if (!files.empty()) {
        out += std::string(out.empty() ? "" : "; ") + "the record went, but the data file stayed (" + files +
               "); 'wqcache verify --repair' removes it";
    }
    return out;
}

} // namespace wqtool
