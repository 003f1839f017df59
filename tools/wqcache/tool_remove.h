// Removing objects from the cache. The index file is compacted once for all of
// them: it is written anew without their records and renamed over the old one,
// its generation one higher so that every process reloads its tables before it
// touches the file again; then their data files go. Kept apart behind this one
// function so that a removal of the library's own can take its place.
#ifndef WQCACHE_TOOL_REMOVE_H
#define WQCACHE_TOOL_REMOVE_H

#include <stdint.h>

#include <string>
#include <vector>

namespace wqtool {

struct Removal {
    unsigned char file_id[32];
    enum Result { not_recorded, removed, being_written } result = not_recorded;
    uint32_t size = 0;      // the removed record's bytes
};

// Fills each item's result. False, with *why, when nothing could be changed, or
// when the records went but a data file could not be deleted (its name in *why;
// 'wqcache verify --repair' removes it later).
// REQUIRES: an initialised module (wqcache_init); takes the index mutex.
bool remove_objects(const std::u16string &root, std::vector<Removal> *items, std::string *why);

} // namespace wqtool

#endif
