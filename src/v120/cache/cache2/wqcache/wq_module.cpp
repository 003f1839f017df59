#include "v120/cache/cache2/wqcache/wq_module.h"

WQCacheIndex *g_index = nullptr;
WQ_Mutex g_index_mutex("wqcacheindexmutex");
