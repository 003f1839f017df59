// Holds one object open for writing while another program looks at it.
//
//   wqtest_tool_holder ROOT KEY READY_FILE GO_FILE HOLD_MS TEXT
//
// Opens KEY for writing in the cache at ROOT (it must answer Cache_W_Ready),
// creates READY_FILE, waits until GO_FILE exists (60 s at most), sleeps HOLD_MS
// milliseconds more, then writes TEXT as the object's bytes and releases it.
//
// Exit code: 0 when all of that held, 2 on bad arguments, 3 when the module
// could not be initialised, 4 when the open answered something else, 5 when
// READY_FILE could not be made or GO_FILE never came, 6 when the write failed.
#include <stdlib.h>
#include <string.h>

#include <string>

#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"

int main(int argc, char **argv) {
    if (argc != 7) return 2;
    const std::string key = argv[2];
    const std::string go = argv[4];
    const unsigned hold_ms = (unsigned)strtoul(argv[5], nullptr, 10);
    const std::string text = argv[6];
    if (key.empty() || text.empty()) return 2;

    wqcfg_set_cache_dir(argv[1]);
    if (wqcache_init() != 0) return 3;
    WQCacheDesc desc;
    wqcache_generate_desc(key.data(), (uint32_t)key.size(), desc.file_id);
    void *h = nullptr;
    int st = wqcache_open(&desc, 1, &h);
    int rc = 0;
    if (st != Cache_W_Ready) {
        rc = 4;
    } else {
        wqtest::write_file(argv[3], "ready\n");
        if (!wqtest::file_exists(argv[3])) rc = 5;
        if (!wqtest::wait_for_file(go)) rc = 5;
        wq_sleep_ms(hold_ms);
        cache_head head = {};
        if (wqcache_write_raw_data(h, (const unsigned char *)text.data(), (uint32_t)text.size(), &head) != 0 &&
            rc == 0)
            rc = 6;
    }
    if (h) wqcache_release(h, 0);
    wqcache_cleanup();
    return rc;
}
