// The demo's objects, their bytes and the processes' reports, known alike to
// the demo and to each of its worker processes.
#ifndef WQCACHE_DEMO_OBJECTS_H
#define WQCACHE_DEMO_OBJECTS_H

#include <stdint.h>
#include <string>
#include <vector>

#include "orb_conf_wqcache.h"

namespace wqtool {

// "wqcache-demo/<run>/<what>": every run has keys of its own, so that each run
// writes its objects afresh.
std::string demo_key(const std::string &run, const std::string &what);

// The bytes that belong under a key: their size and contents follow from the
// key's descriptor, so that any process can check what it reads.
std::vector<unsigned char> demo_bytes(const WQCacheDesc &desc, uint32_t min_size, uint32_t max_size);

// What one worker process did.
struct Demo_Tally {
    unsigned stored = 0;   // objects this process wrote
    unsigned read = 0;     // objects it read and compared
    unsigned waited = 0;   // opens that answered Cache_W_Pending and became ready
    uint64_t bytes = 0;    // bytes compared
    unsigned errors = 0;
    std::string first_error;
};

std::string format_tally(const Demo_Tally &t);
bool parse_tally(const std::string &text, Demo_Tally *t);

// How long the first process keeps the slow object open before writing it.
const unsigned demo_slow_write_ms = 400;
// The longest any process waits for another's write.
const double demo_wait_seconds = 15;

} // namespace wqtool

#endif
