// Holds a segment under the cache's name that the cache must refuse: it attaches
// (cache root from WQCACHE_DIR) with a layout of its own, creates READY, waits (60
// s at most) for GO, then detaches.
//
//   shared_planter short|magic|version|sizes READY GO
//
//   short    a room of one page: too short for the cache's layout
//   magic    the cache's sizes, another magic number
//   version  the cache's sizes and magic, another layout version
//   sizes    the cache's magic and version, another room size in the header
//
// Exit code: 0, 2 when it could not attach, 3 when GO never came.
#include <stdio.h>
#include <string.h>
#include <string>

#include "support/test_support.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

int main(int argc, char **argv) {
    if (argc != 4) return 1;
    const std::string kind = argv[1];
    const size_t room_bytes = kind == "short" ? 4096 : sizeof(wq_shared_room);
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
    wq_shared_layout_header h = wq_shared_layout_expected();
    if (kind == "magic") h.magic = 0x4C494E4Bu;
    if (kind == "version") h.layout_version += 1;
    if (kind == "sizes") h.room_size += 8;
    if (kind != "short") memcpy(room, &h, sizeof(h));

    wqtest::write_file(argv[2], "1");
    const bool go = wqtest::wait_for_file(argv[3]);
    WQ_Mutex_Hold lock(g_index_mutex);
    wq_shared_detach(seg, lock.held());
    return go ? 0 : 3;
}
