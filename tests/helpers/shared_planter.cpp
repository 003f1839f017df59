// Holds a shared state under the cache's name that the cache must refuse (on
// POSIX the state file in the cache root, WQCACHE_DIR; on Windows the named
// segment) with a layout of its own, creates READY, waits (60 s at most) for GO,
// then detaches.
//
//   shared_planter short|magic|version|sizes READY GO
//
//   short    a room of one page: too short for the cache's layout
//   magic    the cache's sizes, another magic number in the room's header (bytes
//            from outside: the file's own header names the cache's layout)
//   version  the cache's sizes, another layout version of the regions in the
//            file's header (another build of the cache)
//   sizes    the cache's magic and version, another room size in the room's header
//
// Exit code: 0, 2 when it could not attach, 3 when GO never came.
#include <stdio.h>
#include <string.h>
#include <string>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

namespace {

const char *s_kind = "";

// The planted state's layout header, as the kind asks (POSIX: the state file
// is made by this process's index mutex, with a room of the kind's size).
void plant_made(void *room) {
    const std::string kind = s_kind;
    if (kind == "short") return;  // one page: no layout of the cache's fits
    wq_shared_layout_header h = wq_shared_layout_expected();
    if (kind == "magic") h.magic = 0x4C494E4Bu;
    if (kind == "version") h.layout_version += 1;
    if (kind == "sizes") h.room_size += 8;
    memcpy(room, &h, sizeof(h));
}

bool wait_for_go(const char *go_path) {
    for (int i = 0; i < 6000; ++i) {
        if (wqtest::file_exists(go_path)) return true;
        wq_sleep_ms(10);
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 1;
    const std::string kind = argv[1];
    s_kind = argv[1];
    const size_t room_bytes = kind == "short" ? 4096 : sizeof(wq_shared_room);
#if defined(_WIN32)
    bool created = false;
    void *slots = nullptr, *room = nullptr;
    WQ_Shared_Segment *seg;
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        if (!lock.held()) return 2;
        seg = wq_shared_attach("wqcache_pending_shared_data", cache_shared_size, room_bytes, &created, &slots,
                               &room);
    }
    if (!seg || !created || !room) return 2;
    plant_made(room);
    wqtest::write_file(argv[2], "1");
    const bool go = wait_for_go(argv[3]);
    WQ_Mutex_Hold lock(g_index_mutex);
    wq_shared_detach(seg, lock.held());
    return go ? 0 : 3;
#else
    // The file in the root, made by this process alone and held (LOCK_SH) until GO.
    const char16_t *root = wqcfg_get_cache_dir_unicode();
    const uint32_t layout = kind == "version" ? wq_shared_layout_version + 1 : wq_shared_layout_version;
    if (!root || g_index_mutex.bind_state(root, wq_shared_state_file_name, cache_shared_size, room_bytes, layout) != 0)
        return 2;
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        if (!lock.held() || !g_index_mutex.state_room()) return 2;
        plant_made(g_index_mutex.state_room());
    }
    wqtest::write_file(argv[2], "1");
    const bool go = wait_for_go(argv[3]);
    g_index_mutex.unbind_state();
    return go ? 0 : 3;
#endif
}
