// Another process of the cache for the interface tests. It runs its arguments as
// commands in order (cache root from WQCACHE_DIR):
//
//   init | cleanup | delete_dir     the exports of the same names
//   init_fails                      wqcache_init answers -1 and leaves no index
//   fsize:N                         limits the size of every file this process writes to N
//   end                             ends at once with 0: no cleanup, no exit handlers
//   write:KEY:SIZE                  opens KEY for writing, stores SIZE bytes, releases
//   write_fails:KEY:SIZE            opens KEY for writing, its write of SIZE bytes
//                                   answers -1, releases
//   readable:KEY:SIZE               opens KEY for reading: ready, with exactly its bytes
//   absent:KEY                      opening KEY for reading finds nothing
//   unwritable:KEY                  opening KEY for writing answers -1 (a root this
//                                   process may only read)
//   lost:KEY                        opening KEY for reading answers pending with no
//                                   bytes (its data file is gone); releases it
//   claim:KEY                       opens KEY for writing and keeps the handle unwritten:
//                                   this process stays listed as the object's writer
//   watch:KEY                       opens KEY for reading while another process writes
//                                   it: pending, the handle is kept
//   drop:KEY                        releases the kept handle of KEY
//   ready:KEY:SIZE                  polls the kept handle (60 s at most) until ready,
//                                   checks its head and bytes, releases it
//   kill_at_step:N                  (POSIX) ends this process with SIGKILL at step N
//                                   of its next data file's write (g_wq_write_step_hook)
//   place:KEY:SIZE                  claims KEY as its writers do (wq_claims_take, kept until
//                                   this process ends) and puts SIZE bytes of KEY at the
//                                   object's data file name itself: a second writer, as
//                                   one through a state made anew would be
//   named_files                     writes data files under temporary names, as where
//                                   the system makes no unnamed files
//   signal:PATH                     creates the file PATH
//   wait:PATH                       waits (60 s at most) until PATH exists
//   kill                            (POSIX) ends this process with SIGKILL at once
//   write_range:PREFIX:N:SIZE       write: of PREFIX0 ... PREFIX(N-1), SIZE bytes each
//   hold_deletions                  this process runs no slice of an eviction's
//                                   deletions (wq_deletions_held_hook)
//   pause_at_step:N:SIGNAL:WAIT     at step N of its next data file's write, creates
//                                   SIGNAL and waits (60 s at most) for WAIT
//   read_loop:PREFIX:N:SIZE:STOP    until STOP exists, opens PREFIX0 ... PREFIX(N-1)
//                                   for reading, round after round: every one found
//                                   ready has exactly its own SIZE bytes; at least
//                                   one round ends after STOP was seen
//
// Exit code: 0 when every command held, 10 + k when the k-th argument failed.
#include <stdlib.h>
#include <cstdlib>
#include <string.h>
#include <filesystem>
#include <map>
#include <string>

#include "api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/hex.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/entry/wq_cache_entry.h"
#include "v120/cache/cache2/index/wq_index_test_hooks.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

using wqtest_api::key_bytes;
using wqtest_api::key_desc;

namespace {

std::map<std::string, void *> g_held;

// "KEY:SIZE" or "KEY".
void split(const std::string &rest, std::string *key, uint32_t *size) {
    size_t colon = rest.rfind(':');
    if (colon == std::string::npos) {
        *key = rest;
        *size = 0;
        return;
    }
    *key = rest.substr(0, colon);
    *size = (uint32_t)strtoul(rest.c_str() + colon + 1, nullptr, 10);
}

bool has_bytes(void *h, const std::string &expected) {
    cache_head head;
    unsigned char *data = nullptr;
    if (wqcache_read(h, &head, &data) != 0 || data == nullptr) return false;
    return head.compress_data_size == expected.size() && memcmp(data, expected.data(), expected.size()) == 0;
}

// Opens key for writing, stores size bytes and releases the writer: true when
// the write answers `expected` and the rest succeeds.
bool write_as_expected(const std::string &key, uint32_t size, int32_t expected) {
    WQCacheDesc d = key_desc(key);
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready || h == nullptr) return false;
    std::string bytes = key_bytes(key, size);
    cache_head head;
    memset(&head, 0, sizeof(head));
    if (wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head) != expected) return false;
    return wqcache_release(h, 0) == 0;
}

bool run(const std::string &cmd) {
    std::string key;
    uint32_t size = 0;
    if (cmd == "init") return wqcache_init() == 0;
    if (cmd.rfind("kill_at_step:", 0) == 0) {
#if defined(_WIN32)
        return false;
#else
        static int s_step = 0;
        s_step = atoi(cmd.c_str() + 13);
        g_wq_write_step_hook = [](int step) {
            if (step == s_step) raise(SIGKILL);
        };
        return true;
#endif
    }
    if (cmd == "named_files") {
        wq_refuse_unnamed_files(true);
        return true;
    }
    if (cmd == "end") std::_Exit(0);
#if !defined(_WIN32)
    if (cmd == "kill") raise(SIGKILL);
#endif
    if (cmd == "hold_deletions") {
        wq_deletions_held_hook = [] { return true; };
        return true;
    }
    if (cmd.rfind("pause_at_step:", 0) == 0) {
        static int s_step = 0;
        static std::string s_signal, s_wait;
        const std::string rest = cmd.substr(14);
        const size_t a = rest.find(':'), b = rest.find(':', a + 1);
        if (a == std::string::npos || b == std::string::npos) return false;
        s_step = atoi(rest.c_str());
        s_signal = rest.substr(a + 1, b - a - 1);
        s_wait = rest.substr(b + 1);
        g_wq_write_step_hook = [](int step) {
            if (step != s_step) return;
            wqtest::write_file(s_signal, "1");
            (void)wqtest::wait_for_file(s_wait);
        };
        return true;
    }
    if (cmd.rfind("write_range:", 0) == 0) {
        std::string prefix_n;
        split(cmd.substr(12), &prefix_n, &size);
        std::string prefix;
        uint32_t n = 0;
        split(prefix_n, &prefix, &n);
        for (uint32_t i = 0; i < n; ++i) {
            if (!write_as_expected(prefix + std::to_string(i), size, 0)) return false;
        }
        return true;
    }
    if (cmd.rfind("read_loop:", 0) == 0) {
        std::string rest = cmd.substr(10), stop;
        const size_t last = rest.rfind(':');
        if (last == std::string::npos) return false;
        stop = rest.substr(last + 1);
        rest = rest.substr(0, last);
        std::string prefix_n, prefix;
        uint32_t n = 0;
        split(rest, &prefix_n, &size);
        split(prefix_n, &prefix, &n);
        for (bool last_round = false;;) {
            const bool stopping = wqtest::file_exists(stop);
            for (uint32_t i = 0; i < n; ++i) {
                const std::string k = prefix + std::to_string(i);
                WQCacheDesc d = key_desc(k);
                void *h = nullptr;
                const int r = wqcache_open(&d, 0, &h);
                const bool ok = r != Cache_R_Ready || has_bytes(h, key_bytes(k, size));
                if (h) (void)wqcache_release(h, 0);
                if (!ok) return false;
            }
            if (last_round) return true;
            last_round = stopping;
        }
    }
    if (cmd == "init_fails") return wqcache_init() == -1 && wqcache_cleanup() == 0;
    if (cmd.rfind("fsize:", 0) == 0) return wq_limit_file_size(strtoull(cmd.c_str() + 6, nullptr, 10)) == 0;
    if (cmd == "cleanup") return wqcache_cleanup() == 0;
    if (cmd == "delete_dir") return wqcache_delete_dir() == -1;
    if (cmd.rfind("signal:", 0) == 0) {
        wqtest::write_file(cmd.substr(7), "1");
        return wqtest::file_exists(cmd.substr(7));
    }
    if (cmd.rfind("wait:", 0) == 0) return wqtest::wait_for_file(cmd.substr(5));
    if (cmd.rfind("place:", 0) == 0) {
        split(cmd.substr(6), &key, &size);
        const WQCacheDesc d = key_desc(key);
        static WQ_Claims *s_claims = wq_claims_open(wqcfg_get_cache_dir_unicode());
        if (s_claims == nullptr || wq_claims_take(s_claims, d.file_id) != 1) return false;
        const std::string h = wqtest::hex_of(d.file_id, 1);
        const std::string dir = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode()) + "/" + h.substr(0, 1) + "/" + h;
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const std::string path = dir + "/" + wqtest::hex_of(d.file_id, 32) + ".dat";
        wqtest::write_file(path, key_bytes(key, size));
        return wqtest::read_file(path) == key_bytes(key, size);
    }
    if (cmd.rfind("write:", 0) == 0) {
        split(cmd.substr(6), &key, &size);
        return write_as_expected(key, size, 0);
    }
    if (cmd.rfind("write_fails:", 0) == 0) {
        split(cmd.substr(12), &key, &size);
        return write_as_expected(key, size, -1);
    }
    if (cmd.rfind("readable:", 0) == 0) {
        split(cmd.substr(9), &key, &size);
        WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        if (wqcache_open(&d, 0, &h) != Cache_R_Ready || h == nullptr) return false;
        bool ok = has_bytes(h, key_bytes(key, size));
        return wqcache_release(h, 0) == 0 && ok;
    }
    if (cmd.rfind("unwritable:", 0) == 0) {
        WQCacheDesc d = key_desc(cmd.substr(11));
        void *h = &d;
        return wqcache_open(&d, 1, &h) == -1 && h == nullptr;
    }
    if (cmd.rfind("absent:", 0) == 0) {
        WQCacheDesc d = key_desc(cmd.substr(7));
        void *h = &d;
        return wqcache_open(&d, 0, &h) == Cache_Not_Open && h == nullptr;
    }
    if (cmd.rfind("lost:", 0) == 0) {
        WQCacheDesc d = key_desc(cmd.substr(5));
        void *h = nullptr;
        if (wqcache_open(&d, 0, &h) != Cache_W_Pending || h == nullptr) return false;
        cache_head head;
        unsigned char *data = &d.file_id[0];
        const bool none = wqcache_read(h, &head, &data) == 0 && data == nullptr;
        return wqcache_release(h, 0) == 0 && none;
    }
    if (cmd.rfind("claim:", 0) == 0) {
        key = cmd.substr(6);
        WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        if (wqcache_open(&d, 1, &h) != Cache_W_Ready || h == nullptr) return false;
        g_held[key] = h;
        return true;
    }
    if (cmd.rfind("watch:", 0) == 0) {
        key = cmd.substr(6);
        WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        if (wqcache_open(&d, 0, &h) != Cache_W_Pending || h == nullptr) return false;
        cache_head head;
        if (wqcache_query_status(h, &head) != Cache_W_Pending) return false;
        g_held[key] = h;
        return true;
    }
    if (cmd.rfind("drop:", 0) == 0) {
        auto it = g_held.find(cmd.substr(5));
        if (it == g_held.end()) return false;
        void *h = it->second;
        g_held.erase(it);
        return wqcache_release(h, 0) == 0;
    }
    if (cmd.rfind("ready:", 0) == 0) {
        split(cmd.substr(6), &key, &size);
        void *h = g_held[key];
        cache_head head;
        memset(&head, 0, sizeof(head));
        int status = -1;
        wqtest::wait_until([&] {
            status = wqcache_query_status(h, &head);
            return status != Cache_W_Pending;
        }, 60000, 10);
        if (status != Cache_R_Ready || head.compress_data_size != size || head.raw_data_size != size) return false;
        bool ok = has_bytes(h, key_bytes(key, size));
        g_held.erase(key);
        return wqcache_release(h, 0) == 0 && ok;
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        if (!run(argv[i])) return 10 + i;
    }
    return 0;
}
