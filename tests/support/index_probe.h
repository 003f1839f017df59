// Looking inside an index from a test: through the library's read-only
// interface only, never through the index's members.
#ifndef WQ_TEST_INDEX_PROBE_H
#define WQ_TEST_INDEX_PROBE_H

#include <string.h>
#include "support/index_arrange.h"
#include "v120/cache/cache2/index/wq_index_observer.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

namespace wqtest {

// Copies kept per thread, so that a test can take their address (memcmp) or
// read a field within one expression.
inline const index_info &local_info(WQCacheIndex &index) {
    static thread_local index_info copy;
    copy = WQIndexObserver::state(index).local;
    return copy;
}
inline const index_info &shared_info(WQCacheIndex &index) {
    static thread_local index_info copy;
    copy = WQIndexObserver::state(index).shared;
    return copy;
}
inline size_t recorded_count(WQCacheIndex &index) { return WQIndexObserver::state(index).recorded; }
inline size_t pending_count(WQCacheIndex &index) { return WQIndexObserver::state(index).pending; }
inline WQEntryState entry_state(WQCacheEntry *e) { return WQIndexObserver::entry(e); }
// The entry behind a handle of the process's index, or null.
inline WQCacheEntry *handle_entry(void *handle) { return g_index != nullptr ? g_index->entry_of(handle) : nullptr; }
template <class P> WQEntryState entry_state(const P &owner) { return WQIndexObserver::entry(&*owner); }

// open_entry, answering the entry behind the handle it gives.
inline int open_entry(WQCacheIndex &index, const WQCacheDesc *desc, unsigned char for_write, WQCacheEntry **entry) {
    void *handle = nullptr;
    const int r = index.open_entry(desc, for_write, entry != nullptr ? &handle : nullptr);
    if (entry != nullptr) *entry = index.entry_of(handle);
    return r;
}

// The local block changed as a failure or another process would leave it.
template <class F> void change_local_info(WQCacheIndex &index, F change) {
    index_info info = WQIndexObserver::state(index).local;
    change(info);
    WQIndexArrange::set_local_info(index, info);
}

} // namespace wqtest

#endif
