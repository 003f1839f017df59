// Child process for the utility library's cross-process tests. Usage:
//   util_probe hold-mutex NAME READY RELEASE   lock, create READY, wait for RELEASE, unlock
//   util_probe try-mutex NAME                  exit 0 when try_lock succeeds, 3 when it is held
//   util_probe segment NAME REPORT HOLD VALUE  attach under the mutex, report, fill the first
//                                              bytes with VALUE (or "-"), create HOLD+".ready",
//                                              wait for HOLD (or "-": no wait), detach;
//                                              VALUE "limit": attach with a 1 KiB file-size
//                                              limit, report "null" when that fails
//   util_probe cache-dir REPORT                the cache root as this process sees it
//   util_probe trace REPORT LEVEL TEXT [N]     report the trace settings, write TEXT at LEVEL
//                                              (N times, default once)
//   util_probe env REPORT NAME                 the value of NAME ("<unset>" when absent)
//   util_probe exit CODE                       exit with CODE
//   util_probe sleep                           sleep until killed
#include <stdlib.h>
#include <string.h>

#include <string>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

namespace {

const char *k_segment_mutex = "wqtest_util_segment_mutex";

int hold_mutex(const char *name, const std::string &ready, const std::string &release) {
    WQ_Mutex m(name);
    WQ_Mutex_Hold hold(m);
    wqtest::write_file(ready, "held");
    return wqtest::wait_for_file(release, 120000) ? 0 : 6;
}

int try_mutex(const char *name) {
    WQ_Mutex m(name);
    if (!m.try_lock()) return 3;
    m.unlock();
    return 0;
}

int segment(const char *name, const std::string &report, const std::string &hold, const char *value) {
    WQ_Mutex m(k_segment_mutex);
    bool created = false;
    void *slots = nullptr, *room = nullptr;
    WQ_Shared_Segment *seg;
    const bool limit = strcmp(value, "limit") == 0;
    if (limit && wq_limit_file_size(1024) != 0) return 3;
    {
        WQ_Mutex_Hold g(m);
        seg = wq_shared_attach(name, 4096, 4096, &created, &slots, &room);
    }
    if (!seg && limit) {
        wqtest::write_file(report, "null");
        return 0;
    }
    if (!seg) return 2;
    std::string r = std::string("created=") + (created ? "1" : "0");
    if (slots && room) {
        r += " slots=" + std::to_string(((unsigned char *)slots)[0]) +
             " room=" + std::to_string(((unsigned char *)room)[0]);
        if (strcmp(value, "-") != 0 && !limit) {
            unsigned char v = (unsigned char)atoi(value);
            ((unsigned char *)slots)[0] = v;
            ((unsigned char *)room)[0] = v;
        }
    } else {
        r += " unmapped";
    }
    wqtest::write_file(report, r);
    if (hold != "-") {
        wqtest::write_file(hold + ".ready", "attached");
        if (!wqtest::wait_for_file(hold, 120000)) return 6;
    }
    WQ_Mutex_Hold g(m);
    wq_shared_detach(seg);
    return 0;
}

int trace(const std::string &report, int level, const char *text, int times) {
    wqtest::write_file(report, "level=" + std::to_string(wq_trace_level()) +
                                   " file_line=" + std::to_string(wq_get_trace_file_line() != 0));
    for (int i = 0; i < times; ++i) wq_trace_write(level, text, 0);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) return 100;
    std::string cmd = argv[1];
    if (cmd == "hold-mutex" && argc == 5) return hold_mutex(argv[2], argv[3], argv[4]);
    if (cmd == "try-mutex" && argc == 3) return try_mutex(argv[2]);
    if (cmd == "segment" && argc == 6) return segment(argv[2], argv[3], argv[4], argv[5]);
    if (cmd == "cache-dir" && argc == 3) {
        wqtest::write_file(argv[2], wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode()));
        return 0;
    }
    if (cmd == "trace" && (argc == 5 || argc == 6))
        return trace(argv[2], atoi(argv[3]), argv[4], argc == 6 ? atoi(argv[5]) : 1);
    if (cmd == "env" && argc == 4) {
        const char *v = getenv(argv[3]);
        wqtest::write_file(argv[2], v ? v : "<unset>");
        return 0;
    }
    if (cmd == "exit" && argc == 3) return atoi(argv[2]);
    if (cmd == "sleep") {
        for (;;) wq_sleep_ms(1000);
    }
    return 100;
}
