// Removing objects from the cache through the module's removal: the index file
// is compacted once for all of them, with a generation one higher so that every
// process reloads its tables before it touches the file again; then their data
// files go.
#ifndef WQCACHE_TOOL_REMOVE_H
#define WQCACHE_TOOL_REMOVE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace wqtool {

struct Removal {
    unsigned char file_id[32];
    enum Result { not_recorded, removed, being_written, data_whole } result = not_recorded;
    uint32_t size = 0;      // the removed record's bytes
};

// Fills each item's result. False, with *why, when nothing could be changed, or
// when the records went but a data file could not be deleted (its name in *why;
// 'wqcache verify --repair' removes it later).
// With `only_if_lost`, only objects whose data file is missing or shorter than
// their record go; the others come back as data_whole.
// REQUIRES: an initialised module (wqcache_init); takes the index mutex.
bool remove_objects(std::vector<Removal> *items, std::string *why, bool only_if_lost = false);

} // namespace wqtool

#endif
