// The cache root, the module session, the shared view and small text helpers of
// the tool.
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/wqcache/wq_module_observer.h"
#include "wqcache_tool.h"

namespace wqtool {

// Settles which cache root a command works on, opens and closes the library on it, and holds the
// waiting, parsing and wording helpers. select_root fills in the root that Cache_Session::open
// then takes, and the session's close or destructor ends the library's use. select_root and open
// print their own complaints; the parsers only return false and leave the message to the caller.
// The two waiting loops poll the library's status and hand back its codes.
int select_root(const char *command, const Args &args, bool must_exist, std::u16string *root) {
    if (args.has("--root")) {
        std::string dir = args.value("--root");
        if (dir.empty()) return usage_error(command, "option '--root' needs a directory");
        wqcfg_set_cache_dir(dir.c_str());
    }
    // Naming the root creates it: a look at a mistyped or not yet used root must not.
    const std::string configured = wqcfg_configured_cache_dir();
    if (must_exist && !configured.empty()) {
        // "/." so that a root reached through a symbolic link is followed.
        std::vector<wq_dir_item> items;
        if (wq_list_directory(utf16(configured + "/.").c_str(), &items) != 0) {
            // Fetched before the message is built, since the calls in between could change it.
            int err = wq_errno();
            complain(command, "no cache at " + configured + ": " + wq_strerror(err));
            return exit_problem;
        }
    }
    const char16_t *r = wqcfg_get_cache_dir_unicode();
    if (!r || !*r) {
        char why[512];
        // An empty reason falls through to the general message below, whose words depend on
        // whether --root was given.
        wqcfg_cache_dir_problem(why, sizeof(why));
        if (why[0]) {
            complain(command, std::string("cannot use the cache root: ") + why);
            return exit_failure;
        }
        complain(command, args.has("--root") ? "cannot use the cache root " + args.value("--root") +
                                                   ": it can be neither created nor named"
                                             : std::string("no cache root can be named: set WQCACHE_DIR or HOME, "
                                                           "or give --root DIR"));
        return exit_failure;
    }
    *root = r;
    // -1 tells the caller to go on with *root; on the other returns, which are exit codes, *root
    // is left as it was.
    return -1;
}

Cache_Session::~Cache_Session() { close(); }

// May run twice: m_open is false after the first call, so the destructor does not clean up again
// after an explicit close.
void Cache_Session::close() {
    if (m_open) wqcache_cleanup();
    m_open = false;
}

bool Cache_Session::open(const char *command, const std::u16string &root) {
    // Set before wqcache_init, so that close runs the cleanup after a failed open too.
    m_open = true;
    // Drops lines kept from earlier failures, or with_reason below could quote a cause that has
    // nothing to do with this open.
    forget_library_reasons();
    if (wqcache_init() == 0 && wq_observe_index_open()) return true;
    complain(command, with_reason("cannot open the cache at " + utf8(root), root));
    return false;
}

int refuse_without_mutex(const char *command) {
    complain(command, with_reason("cannot take the cache's lock, nothing done", std::u16string()));
    return exit_failure;
}

bool has_index_file(const std::u16string &root) { return wq_dir_item_kind(root.c_str(), u"wqcache.idx") == WQ_ITEM_FILE; }

// Returns the first status that is not Cache_W_Pending, or Cache_W_Pending once the time is up.
// The status is read before the count is checked, so 0 seconds still gives one look; 0.05 seconds
// gives steps = 5, thus six looks and five sleeps. Only the sleeps are counted, so slow queries
// make the wait longer than asked.
int wait_until_ready(void *handle, double seconds, cache_head *head) {
    const unsigned step_ms = 10;
    const double steps = seconds * 1000.0 / step_ms;
    for (double done = 0;; done += 1) {
        int st = wqcache_query_status(handle, head);
        if (st != Cache_W_Pending) return st;
        if (done >= steps) return st;
        wq_sleep_ms(step_ms);
    }
}

// Waits like wait_until_ready but also notices a writer that has gone. Cache_W_Ready with *writer
// set means this call got the object open for writing, and that handle is left for the caller to
// release; on the other ways out *writer stays null.
int watch_writer(void *handle, const WQCacheDesc *desc, double seconds, cache_head *head, void **writer) {
    *writer = nullptr;
    const unsigned step_ms = 10;
    const double steps = seconds * 1000.0 / step_ms;
    for (double done = 0;; done += 1) {
        const int st = wqcache_query_status(handle, head);
        if (st != Cache_W_Pending) return st;
        // The status stays pending after its writer ended without a record; an
        // open for writing tells: while that writer lives it is pending too.
        void *again = nullptr;
        const int w = wqcache_open(desc, 1, &again);
        if (w == Cache_W_Ready && again != nullptr) {
            *writer = again;
            return Cache_W_Ready;
        }
        // A handle that does not make us the writer goes back at once, or one more could be held
        // after each step.
        if (again != nullptr) wqcache_release(again, 0);
        if (w == Cache_R_Ready) {
            // Recorded between the two looks: the status says so now.
            const int now = wqcache_query_status(handle, head);
            if (now != Cache_W_Pending) return now;
        }
        if (done >= steps) return Cache_W_Pending;
        wq_sleep_ms(step_ms);
    }
}

std::string hex_id(const unsigned char *file_id) {
    static const char digits[] = "0123456789abcdef";
    std::string s(64, '0');
    for (int i = 0; i < 32; ++i) {
        // The high half comes first: 0x3a gives '3' and then 'a'.
        s[2 * i] = digits[file_id[i] >> 4];
        s[2 * i + 1] = digits[file_id[i] & 0x0f];
    }
    return s;
}

// Reverses hex_id, taking capitals as well. The bytes are stored as they are parsed, so after a
// bad digit file_id may already be partly overwritten.
bool parse_hex_id(const std::string &text, unsigned char *file_id) {
    if (text.size() != 64) return false;
    for (int i = 0; i < 32; ++i) {
        unsigned v = 0;
        for (int k = 0; k < 2; ++k) {
            char c = text[2 * i + k];
            unsigned d;
            if (c >= '0' && c <= '9') d = (unsigned)(c - '0');
            else if (c >= 'a' && c <= 'f') d = (unsigned)(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') d = (unsigned)(c - 'A' + 10);
            else return false;
            // For "3a" v goes from 3 to 3 * 16 + 10 = 58.
            v = v * 16 + d;
        }
        file_id[i] = (unsigned char)v;
    }
    return true;
}

bool desc_of_key(const std::string &key, WQCacheDesc *desc) {
    memset(desc, 0, sizeof(*desc));
    // The key goes with its length, so a zero byte inside it does not end it.
    return wqcache_generate_desc(key.data(), (uint32_t)key.size(), desc->file_id) == 0;
}

std::string utf8(const std::u16string &s) { return wq_utf16_to_utf8(s.c_str()); }

std::u16string utf16(const std::string &s) { return wq_utf8_to_utf16(s.c_str()); }

std::string human_size(uint64_t bytes) {
    static const char *const units[] = {"KiB", "MiB", "GiB", "TiB"};
    if (bytes < 1024) return std::to_string(bytes) + " B";
    double v = (double)bytes / 1024.0;
    int u = 0;
    // Stopping at u = 3 keeps the index inside units; larger sizes stay in TiB. 1536 bytes never
    // enter the loop and show as "1.5 KiB".
    while (v >= 1024.0 && u < 3) {
        v /= 1024.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof(buf), "%.1f %s", v, units[u]);
    return buf;
}

// The smallest of half the free space, max_cache_limit and the user's limit, or 0 when the free
// space cannot be read. With 600 MiB free, half is 300 MiB, and a user limit of 200 MiB brings it
// down to 200 MiB.
uint64_t computed_limit(const std::u16string &dir) {
    uint64_t free_bytes = 0;
    if (wq_disk_free_bytes(dir.c_str(), &free_bytes) != 0) return 0;
    uint64_t limit = free_bytes / 2 < max_cache_limit ? free_bytes / 2 : max_cache_limit;
    const uint64_t user_limit = wqcfg_get_max_bytes();
    // A user limit of 0 means none is set; it must not win as the smallest.
    if (user_limit != 0 && user_limit < limit) limit = user_limit;
    return limit;
}

// Finds out which rule decided by comparing, so limit should come from computed_limit under the
// same user setting.
std::string limit_words(uint64_t limit) {
    const uint64_t user_limit = wqcfg_get_max_bytes();
    if (user_limit != 0 && user_limit == limit) return "WQCACHE_MAX_BYTES";
    if (user_limit != 0 && user_limit > limit) return "half the volume's free space, at most 1 GiB, below WQCACHE_MAX_BYTES";
    return "half the volume's free space, at most 1 GiB";
}

std::string counted(uint64_t n, const char *one, const char *many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string json_string(const std::string &s) {
    std::string out = "\"";
    // Unsigned, so that bytes from 0x80 up, as in UTF-8 text, are copied as they are; as negative
    // chars they would pass for control characters.
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                snprintf(buf, sizeof(buf), "\\u%04x", (unsigned)c);
                out += buf;
            } else {
                out += (char)c;
            }
        }
    }
    out += '"';
    return out;
}

bool parse_seconds(const std::string &text, double *seconds) {
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
    char *end = nullptr;
    double v = strtod(text.c_str(), &end);
    // strtod stops at what it cannot read, so "5s" fails on *end; it does accept "inf" and "nan",
    // which isfinite turns away.
    if (!end || *end != 0 || !isfinite(v) || v < 0 || v > 1e6) return false;
    *seconds = v;
    return true;
}

bool parse_count(const std::string &text, unsigned min, unsigned max, unsigned *value) {
    // Nine digits reach at most 999999999, so v cannot overflow a 32-bit unsigned; leading zeros
    // count toward the nine.
    if (text.empty() || text.size() > 9) return false;
    unsigned v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (unsigned)(c - '0');
    }
    if (v < min || v > max) return false;
    *value = v;
    return true;
}

} // namespace wqtool
