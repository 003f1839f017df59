// libFuzzer target: an index file made of the input's bytes is loaded by a
// process of the cache, then every descriptor that the file names is opened
// for reading and for writing, read, queried, referenced and released, one new
// object is written (an append, and an eviction under the small limit), and the
// cache is emptied for the next input. A data file is laid out for the first
// records, a few bytes short or long of what they record, so that reads reach
// the file. Nothing may crash, read past a buffer or hand out bytes beyond the
// size the head gives.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "orb_conf_wqcache.h"
#include "support/hex.h"
#include "support/util/wq_config.h"
#include "support/util/wq_trace.h"

namespace {

const size_t k_header = 8;
const size_t k_record = 307;
const size_t k_max_opened = 64;     // records opened per input
const size_t k_data_files = 4;      // records given a data file
const uint32_t k_max_data = 8192;

std::string g_dir;   // made by this process, removed at its exit
std::string g_root;

void write_file(const std::string &path, const void *data, size_t n) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) return;
    if (n) fwrite(data, 1, n, f);
    fclose(f);
}

// Lays out the data file of descriptor `id` with `size` bytes.
void write_data_file(const unsigned char *id, uint32_t size) {
    const std::string h = wqtest::hex_of(id, 1);
    std::string dir = g_root + "/" + h.substr(0, 1);
    mkdir(dir.c_str(), 0700);
    dir += "/" + h;
    mkdir(dir.c_str(), 0700);
    std::vector<unsigned char> bytes(size, 0xA5);
    write_file(dir + "/" + wqtest::hex_of(id, 32) + ".dat", bytes.data(), bytes.size());
}

uint32_t le32(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24; }

// Every byte that the cache lends is touched, so that a lent buffer shorter than
// its head says shows under AddressSanitizer.
volatile unsigned g_sink;
void touch(const unsigned char *data, uint32_t n) {
    unsigned s = 0;
    for (uint32_t i = 0; i < n; ++i) s += data[i];
    g_sink = s;
}

void use(void *h, std::vector<unsigned char> &buffer) {
    cache_head status;
    memset(&status, 0, sizeof(status));
    const int32_t st = wqcache_query_status(h, &status);
    cache_head head;
    memset(&head, 0, sizeof(head));
    unsigned char *data = nullptr;
    if (wqcache_read(h, &head, &data) == 0 && data != nullptr) touch(data, head.compress_data_size);
    // read_raw_data copies the whole object: a caller sizes the buffer by the head
    // that the status gave.
    if (st == Cache_R_Ready && status.compress_data_size <= buffer.size()) {
        uint32_t size = 0;
        if (wqcache_read_raw_data(h, buffer.data(), &size) == 0 && size > status.compress_data_size) abort();
    }
    if (wqcache_reference(h) > 0) (void)wqcache_release(h, 0);
}

int remove_entry(const char *path, const struct stat *, int kind, struct FTW *) {
    (void)(kind == FTW_DP ? rmdir(path) : unlink(path));
    return 0;
}

// At the end of a run (libFuzzer returns through exit): the directory of this
// process, walked without following a link.
void remove_own_directory() {
    if (!g_dir.empty()) (void)nftw(g_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    char tmpl[] = "/tmp/wqcache-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    g_dir = tmpl;
    atexit(remove_own_directory);
    g_root = g_dir + "/cache";
    wqcfg_set_cache_dir(g_root.c_str());
    wq_set_trace_level(0);
    wq_set_trace_hook([](int, const char *, void *) {}, nullptr);
    // A small eviction limit: loads and appends of big records evict.
    setenv("WQCACHE_TEST_FREE_BYTES", "65536", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    mkdir(g_root.c_str(), 0700);
    write_file(g_root + "/wqcache.idx", data, size);
    const size_t records = size >= k_header ? (size - k_header) / k_record : 0;
    for (size_t i = 0; i < records && i < k_data_files; ++i) {
        const uint8_t *rec = data + k_header + i * k_record;
        uint32_t recorded = le32(rec + 34);
        if (recorded > k_max_data) recorded = k_max_data;
        // Whole, one short or one long.
        const uint32_t on_disk = i % 3 == 0 ? recorded : i % 3 == 1 ? (recorded ? recorded - 1 : 0) : recorded + 1;
        write_data_file(rec + 1, on_disk);
    }

    if (wqcache_init() != 0) return 0;
    std::vector<unsigned char> buffer(k_max_data + 16);
    for (size_t i = 0; i < records && i < k_max_opened; ++i) {
        WQCacheDesc d;
        memcpy(d.file_id, data + k_header + i * k_record + 1, 32);
        for (unsigned char for_write = 0; for_write < 2; ++for_write) {
            void *h = nullptr;
            const int32_t r = wqcache_open(&d, for_write, &h);
            if (h == nullptr) continue;
            if (r == Cache_W_Ready) {
                unsigned char bytes[16] = {1, 2, 3};
                cache_head head;
                memset(&head, 0, sizeof(head));
                (void)wqcache_write_raw_data(h, bytes, sizeof(bytes), &head);
            }
            use(h, buffer);
            (void)wqcache_release(h, 0);
        }
    }
    // One object of our own: an append after whatever the load made of the file.
    WQCacheDesc own;
    wqcache_generate_desc("fuzz-own", 8, own.file_id);
    void *h = nullptr;
    if (wqcache_open(&own, 1, &h) == Cache_W_Ready) {
        std::vector<unsigned char> bytes(40000, 0x5C);
        cache_head head;
        memset(&head, 0, sizeof(head));
        (void)wqcache_write_raw_data(h, bytes.data(), (uint32_t)bytes.size(), &head);
    }
    if (h) {
        use(h, buffer);
        (void)wqcache_release(h, 0);
    }
    (void)wqcache_delete_dir();
    (void)wqcache_cleanup();
    return 0;
}
