// A second process of the cache for the refresh, eviction and recovery tests. It
// runs its arguments as commands in order (cache root from WQCACHE_DIR):
//
//   init | cleanup         wqcache_init / wqcache_cleanup
//   write:N:SIZE           opens object N for writing, stores SIZE bytes, releases
//   begin:N                opens object N for writing and keeps the handle
//   finish:N:SIZE          stores SIZE bytes through the kept handle and releases it
//   readable:N:SIZE        opens object N for reading: ready, with exactly its bytes
//   absent:N               opening object N for reading finds nothing
//   signal:PATH            creates the file PATH
//   wait:PATH              waits (60 s at most) until PATH exists
//
// Exit code: 0 when every command held, 10 + k when the k-th argument failed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <map>
#include <string>

#include "orb_conf_wqcache.h"
#include "refresh_common.h"
#include "support/test_support.h"
#include "support/util/wq_platform.h"

using wqtest_refresh::desc_of;
using wqtest_refresh::payload_of;

namespace {

std::map<unsigned, void *> g_held;

bool arg_num(const std::string &s, size_t at, unsigned *n, size_t *next) {
    char *end = nullptr;
    unsigned long v = strtoul(s.c_str() + at, &end, 10);
    if (end == s.c_str() + at) return false;
    *n = (unsigned)v;
    *next = (size_t)(end - s.c_str());
    return true;
}

bool store(void *h, unsigned n, unsigned size) {
    std::string bytes = payload_of(n, size);
    cache_head head;
    memset(&head, 0, sizeof(head));
    if (wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head) != 0) return false;
    return wqcache_release(h, 0) == 0;
}

bool run(const std::string &cmd) {
    unsigned n = 0, size = 0;
    size_t p = 0;
    if (cmd == "init") return wqcache_init() == 0;
    if (cmd == "cleanup") return wqcache_cleanup() == 0;
    if (cmd.rfind("signal:", 0) == 0) {
        FILE *f = fopen(cmd.c_str() + 7, "wb");
        if (!f) return false;
        fclose(f);
        return true;
    }
    if (cmd.rfind("wait:", 0) == 0) return wqtest::wait_for_file(cmd.substr(5));
    if (cmd.rfind("write:", 0) == 0 && arg_num(cmd, 6, &n, &p) && arg_num(cmd, p + 1, &size, &p)) {
        WQCacheDesc d = desc_of(n);
        void *h = nullptr;
        if (wqcache_open(&d, 1, &h) != Cache_W_Ready || !h) return false;
        return store(h, n, size);
    }
    if (cmd.rfind("begin:", 0) == 0 && arg_num(cmd, 6, &n, &p)) {
        WQCacheDesc d = desc_of(n);
        void *h = nullptr;
        if (wqcache_open(&d, 1, &h) != Cache_W_Ready || !h) return false;
        g_held[n] = h;
        return true;
    }
    if (cmd.rfind("finish:", 0) == 0 && arg_num(cmd, 7, &n, &p) && arg_num(cmd, p + 1, &size, &p)) {
        if (!g_held.count(n)) return false;
        void *h = g_held[n];
        g_held.erase(n);
        return store(h, n, size);
    }
    if (cmd.rfind("readable:", 0) == 0 && arg_num(cmd, 9, &n, &p) && arg_num(cmd, p + 1, &size, &p)) {
        WQCacheDesc d = desc_of(n);
        void *h = nullptr;
        if (wqcache_open(&d, 0, &h) != Cache_R_Ready || !h) return false;
        cache_head head;
        unsigned char *data = nullptr;
        bool ok = wqcache_read(h, &head, &data) == 0 && data && head.compress_data_size == size &&
                  std::string((const char *)data, size) == payload_of(n, size);
        return wqcache_release(h, 0) == 0 && ok;
    }
    if (cmd.rfind("absent:", 0) == 0 && arg_num(cmd, 7, &n, &p)) {
        WQCacheDesc d = desc_of(n);
        void *h = (void *)1;
        return wqcache_open(&d, 0, &h) == Cache_Not_Open && h == nullptr;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    for (int k = 1; k < argc; ++k) {
        if (!run(argv[k])) {
            fprintf(stderr, "refresh_peer: %s failed\n", argv[k]);
            return 10 + k;
        }
    }
    return 0;
}
