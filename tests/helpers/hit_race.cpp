// A process whose next open of KEY is a hit that stops at one of its points
// until another process has done its index work (cache root from WQCACHE_DIR):
//
//   hit_race POINT KEY SIZE EXPECT PAUSED GO
//       POINT 1 (checked) or 2 (opened), see wq_index_test_hooks.h. After
//       wqcache_init, opens KEY for reading; at POINT the open creates PAUSED
//       and waits (two minutes at most) until GO exists. EXPECT: "ready" (the
//       answer is 1 with SIZE bytes of KEY, wqtest_api::key_bytes) or "absent"
//       (the answer is 0 and no handle). Then it releases and cleans up.
//
// Exit code: 0 when the open answered as expected, 1 otherwise (a line says
// what came), 2 for bad arguments, 3 when the point was never reached.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "v120/cache/cache2/index/wq_index_test_hooks.h"

namespace {

int g_point = 0;
bool g_reached = false;
std::string g_paused, g_go;

void pause_at(int point) {
    if (point != g_point || g_reached) return;
    g_reached = true;
    wqtest::write_file(g_paused, "1");
    (void)wqtest::wait_for_file(g_go, 120000);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 7) return 2;
    g_point = atoi(argv[1]);
    const std::string key = argv[2];
    const uint32_t size = (uint32_t)strtoul(argv[3], nullptr, 10);
    const std::string expect = argv[4];
    g_paused = argv[5];
    g_go = argv[6];
    if (wqcache_init() != 0) return 1;

    wq_hit_test_hook = pause_at;
    const WQCacheDesc d = wqtest_api::key_desc(key);
    void *h = nullptr;
    const int32_t r = wqcache_open(&d, 0, &h);
    wq_hit_test_hook = nullptr;
    if (!g_reached) {
        fprintf(stderr, "hit_race: the open of %s was no hit (answer %d)\n", key.c_str(), (int)r);
        return 3;
    }
    bool ok;
    if (expect == "absent") {
        ok = r == Cache_Not_Open && h == nullptr;
    } else {
        cache_head head;
        unsigned char *data = nullptr;
        ok = r == Cache_R_Ready && h != nullptr && wqcache_read(h, &head, &data) == 0 && data != nullptr &&
             head.compress_data_size == size &&
             memcmp(data, wqtest_api::key_bytes(key, size).data(), size) == 0;
    }
    if (!ok) fprintf(stderr, "hit_race: open of %s answered %d, handle %p, expected %s\n", key.c_str(), (int)r, h,
                     expect.c_str());
    if (h != nullptr) wqcache_release(h, 0);
    wqcache_cleanup();
    return ok ? 0 : 1;
}
