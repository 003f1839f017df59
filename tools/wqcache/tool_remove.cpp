// The tool's removal goes through the module's: one compaction of the index file
// for all the objects, under the index mutex.
#include "tool_remove.h"

#include <string.h>

#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/wqcache/wq_module_remove.h"
#include "wqcache_tool.h"

namespace wqtool {

// Packs the ids of all items into one array, has the module remove them in a single call, and
// carries each result code and size back to its item by index. A negative answer from the module
// returns before any item is touched, so the items keep what they held. A data file that stayed
// behind still counts as removed, but its id is collected in left and turns the answer to false.
// In that case every item has its result filled in, so callers can read them after false too.
bool remove_objects(std::vector<Removal> *items, std::string *why, bool only_if_lost) {
    const size_t n = items->size();
    if (n == 0) return true;
    std::vector<unsigned char> ids(n * 32);
    for (size_t i = 0; i < n; ++i) memcpy(&ids[i * 32], (*items)[i].file_id, 32);
    std::vector<int> results(n, wq_remove_not_recorded);
    std::vector<uint32_t> sizes(n, 0);
    // The vector is contiguous, so its n * 32 bytes can be passed as n rows of 32, in the order of
    // the items.
    const int r = wq_module_remove_objects(reinterpret_cast<const unsigned char(*)[32]>(ids.data()), n,
                                           results.data(), sizes.data(), only_if_lost);
    if (r < 0) {
        char last[1024];
        wq_last_input_error_msg(last, sizeof(last));
        *why = last[0] ? std::string(last) : std::string("the cache refused");
        return false;
    }
    std::string left;
    for (size_t i = 0; i < n; ++i) {
        Removal &item = (*items)[i];
        item.size = sizes[i];
        switch (results[i]) {
        case wq_remove_removed: item.result = Removal::removed; break;
        case wq_remove_being_written: item.result = Removal::being_written; break;
        case wq_remove_data_whole: item.result = Removal::data_whole; break;
        case wq_remove_data_file_left:
            item.result = Removal::removed;
            left += (left.empty() ? "" : ", ") + hex_id(item.file_id);
            break;
        default: item.result = Removal::not_recorded; break;
        }
    }
    if (!left.empty()) {
        *why = "the record is gone, but its data file could not be deleted (" + left +
               "); 'wqcache verify --repair' removes it";
        return false;
    }
    return true;
}

} // namespace wqtool
