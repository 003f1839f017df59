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

// Noted by wqcache_init once g_index is made.
void wq_module_note_made();
// True in a child process forked since g_index was made: the index, its handles
// and the shared attachment are the parent's and must not be used here. Costs no
// system call.
bool wq_module_forked();

#endif
