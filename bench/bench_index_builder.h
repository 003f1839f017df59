// Caches of many objects made in a moment: the index file written record by record
// in the cache's own format, with data files only for the objects a run opens.
#ifndef WQ_BENCH_INDEX_BUILDER_H
#define WQ_BENCH_INDEX_BUILDER_H

#include <stddef.h>
#include <stdint.h>
#include <string>
#include <vector>

namespace wqbench {

// Writes in `root` (which exists) the cache's "wqcache.idx" with one record per
// object of `numbers`, each `size` bytes, the oldest access first; the floor's
// index file with as many records; and the data files, shared by the floor and
// the cache, of the objects in `with_data`.
bool build_index_tree(const std::string &root, const std::vector<uint64_t> &numbers, size_t size,
                      const std::vector<uint64_t> &with_data);

} // namespace wqbench

#endif
