#include "v120/cache/cache2/wqcache/wq_module.h"

#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

WQCacheIndex *g_index = nullptr;
WQ_Mutex g_index_mutex("wqcacheindexmutex");

namespace {
// In the same unit as the mutex, so that it runs after the mutex is made.
const bool s_default_state = wq_shared_set_default_state(g_index_mutex);
} // namespace

namespace {
unsigned s_made_fork_generation = 0;
} // namespace

void wq_module_note_made() { s_made_fork_generation = wq_fork_generation(); }

bool wq_module_forked() { return g_index != nullptr && wq_fork_generation() != s_made_fork_generation; }
