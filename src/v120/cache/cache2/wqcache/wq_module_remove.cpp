/*
 * Passes a batch of object ids to the process's index for removal, or returns -1 when there is no
 * index or it belongs to the parent of a fork.
 */
#include "v120/cache/cache2/wqcache/wq_module_remove.h"

#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

int wq_module_remove_objects(const unsigned char (*ids)[32], size_t count, int *results, uint32_t *sizes,
                             bool only_if_lost)
{
    if (g_index == nullptr || wq_module_forked()) {
        return -1;
    }
    return g_index->remove_records(ids, count, results, sizes, only_if_lost);
}
