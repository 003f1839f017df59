// Module state of one process.
#ifndef WQ_MODULE_H
#define WQ_MODULE_H

#include "support/util/wq_mutex.h"

class WQCacheIndex;

// The process's single index object; null while the module is not initialised.
// Not locked: wqcache_init and wqcache_cleanup must not overlap other calls.
extern WQCacheIndex *g_index;
// The named cross-process mutex "wqcacheindexmutex", built when the library is
// loaded and destroyed when it is unloaded.
extern WQ_Mutex g_index_mutex;

#endif
