// Built with narrow handle counters (a few bits of epoch and generation, see
// tests/CMakeLists.txt), so that their ends come within a test's reach. The
// cache root comes from WQCACHE_DIR.
//
//   generation CYCLES   opens a new object for writing and releases it unwritten,
//                       CYCLES times, then writes and reads one object: no handle
//                       value may come twice, and every ended one stays refused
//   epoch               cleanup and init until init refuses: every table had
//                       handles of its own, none accepted by a later table, and
//                       the refusing init leaves the module closed
//
// Exit code: 0 when all held; 1 and a line on standard error otherwise.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <string>
#include <vector>

#include "orb_conf_wqcache.h"

namespace {

int fail(const std::string &why) {
    fprintf(stderr, "handle_wrap: %s\n", why.c_str());
    return 1;
}

WQCacheDesc desc_of(const std::string &key) {
    WQCacheDesc d;
    wqcache_generate_desc(key.data(), (uint32_t)key.size(), d.file_id);
    return d;
}

// Stores a few bytes under key; the written handle, still held, or null.
void *store(const std::string &key) {
    WQCacheDesc d = desc_of(key);
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready || h == nullptr) return nullptr;
    cache_head head;
    memset(&head, 0, sizeof(head));
    if (wqcache_write_raw_data(h, (const unsigned char *)key.data(), (uint32_t)key.size(), &head) != 0) return nullptr;
    return h;
}

int generation(unsigned long cycles) {
    if (wqcache_init() != 0) return fail("init");
    std::set<void *> seen;
    std::vector<void *> ended;
    for (unsigned long i = 0; i < cycles; ++i) {
        WQCacheDesc d = desc_of("w" + std::to_string(i));
        void *h = nullptr;
        if (wqcache_open(&d, 1, &h) != Cache_W_Ready || h == nullptr) return fail("open " + std::to_string(i));
        if (!seen.insert(h).second) return fail("handle value handed out twice at cycle " + std::to_string(i));
        if (wqcache_release(h, 0) != 0) return fail("release");
        ended.push_back(h);
    }
    void *kept = store("kept");
    if (kept == nullptr || seen.count(kept) != 0) return fail("the written object's handle");
    for (void *h : ended) {
        if (wqcache_get_desc(h) != nullptr || wqcache_reference(h) != -1) return fail("an ended handle accepted");
    }
    cache_head head;
    unsigned char *data = nullptr;
    if (wqcache_read(kept, &head, &data) != 0 || data == nullptr || memcmp(data, "kept", 4) != 0)
        return fail("the written object's bytes");
    wqcache_release(kept, 0);
    wqcache_cleanup();
    return 0;
}

int epoch() {
    std::vector<void *> before;   // one handle of each earlier table, held at its cleanup
    for (int tables = 0;; ++tables) {
        if (tables > 100000) return fail("init never refused");
        if (wqcache_init() != 0) {
            if (tables == 0) return fail("the first init");
            // Refused for good, the module closed: nothing answers.
            WQCacheDesc d = desc_of("after");
            void *h = &d;
            if (wqcache_open(&d, 1, &h) != -1 || h != nullptr) return fail("an open after the refused init");
            if (wqcache_init() != -1) return fail("a second init after the refusal");
            for (void *old : before) {
                if (wqcache_get_desc(old) != nullptr) return fail("an earlier table's handle accepted");
            }
            wqcache_cleanup();
            printf("tables %d\n", tables);
            return 0;
        }
        for (void *old : before) {
            if (wqcache_get_desc(old) != nullptr || wqcache_release(old, 0) != -1)
                return fail("table " + std::to_string(tables) + " accepted an earlier table's handle");
        }
        void *h = store("t" + std::to_string(tables));
        if (h == nullptr) return fail("store in table " + std::to_string(tables));
        before.push_back(h);
        wqcache_cleanup();
    }
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "generation") == 0) return generation(strtoul(argv[2], nullptr, 10));
    if (argc >= 2 && strcmp(argv[1], "epoch") == 0) return epoch();
    return fail("usage: handle_wrap generation CYCLES | epoch");
}
