// The thirteen exported functions. They check the module state and the handle and
// forward to the index or to the entry behind the handle; no exception leaves them.
#include "orb_conf_wqcache.h"

#include <memory>
#include <new>
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_sha256.h"
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "v120/cache/cache2/wqcache/wq_module.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

// A child of a fork holds a copy of its parent's index, handles and attachment:
// using them would act for the parent. Refused, with a line, until the child
// calls wqcache_cleanup and wqcache_init.
bool refused_after_fork()
{
    if (!wq_module_forked()) {
        return false;
    }
    trace_line(0, "wqcache: called in a child process after fork: refused until the child calls "
                  "wqcache_cleanup and wqcache_init");
    return true;
}

// The entry behind a handle that the index holds, or null.
WQCacheEntry *checked_entry(void *handle)
{
    if (g_index == nullptr || refused_after_fork()) {
        return nullptr;
    }
    return g_index->entry_of(handle);
}

} // namespace

extern "C" {

WQCACHE_API int32_t wqcache_generate_desc(const void *data, uint32_t length, unsigned char *digest)
{
    try {
        if (digest == nullptr || data == nullptr) {
            return -1;
        }
        return wq_sha256_digest(static_cast<const unsigned char *>(data), length, digest) == digest ? 0 : -1;
    } catch (...) {
        return -1;
    }
}

WQCACHE_API const WQCacheDesc *wqcache_get_desc(void *handle)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        return entry != nullptr ? &entry->desc() : nullptr;
    } catch (...) {
        return nullptr;
    }
}

WQCACHE_API int32_t wqcache_open(const WQCacheDesc *desc, unsigned char for_write, void **handle)
{
    if (handle == nullptr) {
        return -1;
    }
    *handle = nullptr;
    try {
        if (g_index == nullptr || refused_after_fork()) {
            return -1;
        }
        return g_index->open_entry(desc, for_write, handle);
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_query_status(void *handle, cache_head *head)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        if (entry == nullptr || head == nullptr) {
            return -1;
        }
        return g_index->query_entry_status(entry, head);
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_read(void *handle, cache_head *head, unsigned char **data)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        if (entry == nullptr) {
            return -1;
        }
        return entry->read(head, data);
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_read_raw_data(void *handle, unsigned char *buffer, uint32_t *size)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        if (entry == nullptr) {
            return -1;
        }
        return entry->read_raw_data(buffer, size);
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_write(void *handle, cache_head *head, const unsigned char *data)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        return entry != nullptr ? g_index->write(entry, head, data) : -1;
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_write_raw_data(void *handle, const unsigned char *data, uint32_t size,
                                           cache_head *head)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        return entry != nullptr ? g_index->write_raw(entry, data, size, head) : -1;
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_reference(void *handle)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        if (entry == nullptr) {
            return -1;
        }
        return entry->reference();
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_release(void *handle, uint32_t unused)
{
    try {
        WQCacheEntry *entry = checked_entry(handle);
        if (entry == nullptr) {
            return -1;
        }
        return g_index->release_entry(entry, unused);
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_init(void)
{
    try {
        if (refused_after_fork()) {
            return -1;
        }
        if (g_index != nullptr) {
            trace_line(0, "wqcache: wqcache module initialize shared data failed, g_index is not null.");
            return 0;
        }
        // A child of a fork that cleaned up (or never had an index) sets up its own.
        (void)g_index_mutex.reset_after_fork();

        const char16_t *root = wqcfg_get_cache_dir_unicode();
        const size_t root_len = wq_u16len(root);
        if (root_len == 0) {
            // Paths would be taken from the file system's root.
            char why[512];
            wqcfg_cache_dir_problem(why, sizeof(why));
            trace_line(0, "wqcache: cache root " << (why[0] ? why : "is empty"));
            return -1;
        }
        if (root_len > (size_t)wq_max_cache_root_units) {
            trace_line(0, "wqcache: cache root is too long, length=" << (unsigned)root_len);
            return -1;
        }

        // The mutex, the shared state and the index all serve this root until
        // the cleanup, whatever the setting says meanwhile.
        if (initialize_shared_data(g_index_mutex, root) != 0) {
            trace_line(0, "wqcache: wqcache module initialize shared data failed");
            return -1;
        }

        // The root is fixed here for the index, its entries and the shared state:
        // a change of the setting takes effect at the next wqcache_init.
        std::unique_ptr<WQCacheIndex> index;
        int made = -1;
        try {
            index.reset(new WQCacheIndex(&g_index_mutex, &s_shared_room->header, &s_basic_cache_shared_data,
                                         s_shared_room->info, &s_shared_room->index_dirty, root,
                                         &s_shared_room->stamps));
            index->set_read_only(wq_shared_private());
            made = index->init();
        } catch (...) {
            made = -1;
        }
        if (made != 0) {
            // Without an index nothing can be done: the module stays closed and a
            // later wqcache_init tries again.
            // An index that was made holds no writer entries yet (a load makes
            // recorded ones only): its destruction lets go of all it has.
            trace_line(0, "wqcache: the cache index could not be made; not initialised");
            index.reset();
            uninitialize_shared_data(g_index_mutex);
            return -1;
        }
        g_index = index.release();
        wq_module_note_made();
        return 0;
    } catch (...) {
        return -1;
    }
}

WQCACHE_API int32_t wqcache_cleanup(void)
{
    // In a child of a fork the teardown runs under a mutex attachment of its own;
    // the parent's stays as it is.
    (void)g_index_mutex.reset_after_fork();
    if (g_index != nullptr) {
        const bool inherited = wq_module_forked();
        WQCacheIndex *index = g_index;
        g_index = nullptr;
        try {
            trace_line(2, "[V120] wqcache_cleanup");
            if (inherited) {
                // The parent's writers stay listed and its objects as they are.
                index->abandon_after_fork();
            } else {
                index->uninitialize();
            }
        } catch (...) {
        }
        delete index;
    }
    try {
        uninitialize_shared_data(g_index_mutex);
    } catch (...) {
    }
    return 0;
}

WQCACHE_API int32_t wqcache_delete_dir(void)
{
    try {
        if (g_index != nullptr && !refused_after_fork()) {
            g_index->delete_dir();
        }
    } catch (...) {
    }
    return -1;
}

} // extern "C"
