// Removal of single objects for programs that manage a cache (the tool), through
// the module's open index. Not one of the thirteen exports.
#ifndef WQ_MODULE_REMOVE_H
#define WQ_MODULE_REMOVE_H

#include <stddef.h>
#include <stdint.h>

// See WQCacheIndex::remove_records (results are its wq_remove_* values); with
// `only_if_lost`, only objects whose data file is missing or shorter than their
// record. -1 too when the module is not initialised. Takes the index mutex.
int wq_module_remove_objects(const unsigned char (*ids)[32], size_t count, int *results, uint32_t *sizes,
                             bool only_if_lost = false);

#endif
