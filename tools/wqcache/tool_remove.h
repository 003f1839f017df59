// Removing objects from the cache through the module's removal: their data files
// go, then the index file is compacted once for all of them, with a generation
// one higher so that every process reloads its tables before it touches the file
// again.
#ifndef WQCACHE_TOOL_REMOVE_H
#define WQCACHE_TOOL_REMOVE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace wqtool {

struct Removal {
    unsigned char file_id[32];
    enum Result {
        not_recorded,
        removed,          // record and data file gone
        being_written,    // left alone
        data_whole,       // only_if_lost: left alone
        data_file_left,   // the record is gone, the data file stayed
        record_left       // the removal failed: the record stays
    } result = not_recorded;
    uint32_t size = 0;                 // the record's bytes
    bool data_file_deleted = false;    // record_left: its data file went all the same
};

// Fills each item's result. False, with *why in plain words, when the index could
// not be changed: every recorded item is then record_left, and data_file_deleted
// tells whose data file went before the index could not be replaced.
// With `only_if_lost`, only objects whose data file is missing or shorter than
// their record go; the others come back as data_whole.
// REQUIRES: an initialised module (wqcache_init); takes the index mutex.
bool remove_objects(std::vector<Removal> *items, std::string *why, bool only_if_lost = false);

// What stayed, in words: "" when everything asked for went.
std::string removal_leftovers(const std::vector<Removal> &items);

} // namespace wqtool

#endif
