// The cache root setting. Entries ask for it once each, so the answer for one
// setting value is computed once (directory created, canonical form taken) and
// handed out again; every buffer once handed out stays alive for the process.
#include "support/util/wq_config.h"

#include <errno.h>
#include <stdlib.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "support/util/wq_util_internal.h"

namespace {

struct Resolved {
    std::string setting;      // the path as configured
    std::u16string canonical; // what it resolved to
    std::string canonical8;   // the same in UTF-8, as file calls see it
};

struct Config_State {
    std::mutex mutex;                    // guards every member
    bool overridden = false;
    std::string override_path;
    std::vector<Resolved *> resolved;    // never freed: callers keep the pointers
    Resolved *last = nullptr;
    std::string problem;                 // why the latest resolution failed
};

Config_State &state() {
    // Never destroyed: the root may be asked for during static destruction.
    alignas(Config_State) static unsigned char storage[sizeof(Config_State)];
    static Config_State *s = new (storage) Config_State();
    return *s;
}

// REQUIRES: state().mutex held.
std::string configured_path(const Config_State &s) {
    if (s.overridden) return s.override_path;
    const char *dir = wqutil::sys_getenv("WQCACHE_DIR");
    if (dir && *dir) return dir;
#if defined(_WIN32)
    // The user's local (never roamed) application data folder.
    const char *local = wqutil::sys_getenv("LOCALAPPDATA");
    if (local && *local && wqutil::sys_is_absolute(local)) return std::string(local) + "\\orb_conf\\wqcache";
    std::string profile = wqutil::sys_home_dir();
    if (profile.empty()) return std::string();
    return profile + "\\AppData\\Local\\orb_conf\\wqcache";
#endif
    // A relative XDG_CACHE_HOME is invalid and ignored, as the XDG rules say.
    const char *xdg = wqutil::sys_getenv("XDG_CACHE_HOME");
    if (xdg && *xdg && wqutil::sys_is_absolute(xdg)) return std::string(xdg) + "/orb_conf/wqcache";
    std::string home = wqutil::sys_home_dir();
    if (home.empty()) return std::string();
    return home + "/.cache/orb_conf/wqcache";
}

// The setting as a trace line can show it: bytes that are not printable ASCII
// as \xNN. A backslash stays one (Windows separates a path's parts with it),
// unless an x follows: every "\x" shown starts an escape.
std::string printable(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = (unsigned char)text[i];
        const bool escape_start = c == '\\' && i + 1 < text.size() && text[i + 1] == 'x';
        if (c >= 0x20 && c < 0x7f && !escape_start) {
            out += (char)c;
        } else {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 0x0f];
        }
    }
    return out;
}

// The entries of a root that the cache makes, whose owner is checked: the
// one-digit levels and the index files in the root, and the two-digit levels
// in a one-digit one.
bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool cache_made_entry(int depth, const std::string &parent, const std::string &name) {
    if (depth == 0) {
        return (name.size() == 1 && is_hex_digit(name[0])) || name == "wqcache.idx" || name == "wqcache.idx.tmp";
    }
    return name.size() == 2 && parent.size() == 1 && name[0] == parent[0] && is_hex_digit(name[1]);
}

} // namespace

namespace wqutil {

const char16_t *objects_root() { return wqcfg_get_cache_dir_unicode(); }

unsigned lock_wait_ms() { return wqcfg_get_lock_timeout_ms(); }

size_t tree_root_length(const std::string &utf8_path) {
    try {
        Config_State &s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        size_t best = 0;
        for (const Resolved *r : s.resolved) {
            const std::string &root = r->canonical8;
            const size_t n = root.size();
            if (n == 0 || n <= best || utf8_path.compare(0, n, root) != 0) continue;
            const bool boundary = utf8_path.size() == n || utf8_path[n] == '/' || root[n - 1] == '/'
#if defined(_WIN32)
                                  || utf8_path[n] == '\\' || root[n - 1] == '\\'
#endif
                ;
            if (boundary) best = n;
        }
        return best;
    } catch (...) {
        return 0;
    }
}

} // namespace wqutil

void wqcfg_cache_dir_problem(char *buf, size_t size) {
    if (buf == nullptr || size == 0) return;
    buf[0] = 0;
    try {
        Config_State &s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        const size_t n = s.problem.size() < size - 1 ? s.problem.size() : size - 1;
        s.problem.copy(buf, n);
        buf[n] = 0;
    } catch (...) {
        buf[0] = 0;
    }
}

const char16_t *wqcfg_get_cache_dir_unicode() {
    try {
        Config_State &s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        if (s.last && !s.overridden) {
            // The common case, without building the path: WQCACHE_DIR unchanged.
            const char *dir = wqutil::sys_getenv("WQCACHE_DIR");
            if (dir && *dir && s.last->setting == dir) {
                s.problem.clear();
                return s.last->canonical.c_str();
            }
        }
        std::string path = configured_path(s);
        if (path.empty()) {
            s.problem = "cannot be named: neither WQCACHE_DIR nor a home directory is set";
            return u"";
        }
        if (s.last && s.last->setting == path) {
            s.problem.clear();
            return s.last->canonical.c_str();
        }
        for (Resolved *r : s.resolved) {
            if (r->setting == path) {
                s.problem.clear();
                s.last = r;
                return r->canonical.c_str();
            }
        }
        // A root that cannot be used now is tried again at the next call.
        if (!wqutil::utf8_valid(path.c_str())) {
            // Converted, it would name another directory, which a second setting
            // could name as well.
            s.problem = printable(path) + " is not valid UTF-8";
            return u"";
        }
        // The cache refuses a root longer than 181 UTF-16 units (its data files'
        // names would be cut). A plain absolute path (no "." or ".." part, no
        // doubled separator) is as long as its canonical form or longer only by a
        // link: one that is too long is refused before any of it is made.
        {
            const std::u16string units = wq_utf8_to_utf16(path.c_str());
            const bool plain = (path[0] == '/' || (path.size() > 2 && path[1] == ':')) &&
                               path.find("/./") == std::string::npos && path.find("/../") == std::string::npos &&
                               path.find("//") == std::string::npos && path.find("\\.") == std::string::npos &&
                               path.compare(path.size() - 2, 2, "/.") != 0 &&
                               (path.size() < 3 || path.compare(path.size() - 3, 3, "/..") != 0);
            const size_t max_root_units = 181;
            const size_t n = units.size() - (path.back() == '/' ? 1 : 0);
            if (plain && n > max_root_units) {
                s.problem = printable(path) + " is longer than " + std::to_string(max_root_units) + " characters";
                return u"";
            }
        }
        std::unique_ptr<Resolved> r(new Resolved{path, std::u16string(), std::string()});
        std::string why, notice;
        // Another process may remove the root between its making and its check
        // (an emptying of the cache's parent): tried again a bounded number of times.
        for (int attempt = 0;; ++attempt) {
            if (!wqutil::sys_canonical_dir(path, r->canonical, &why)) {
                s.problem = why;
                return u"";
            }
            r->canonical8 = wq_utf16_to_utf8(r->canonical.c_str());
            wq_set_errno(0);
            if (wqutil::sys_check_root(r->canonical8, cache_made_entry, &why, &notice)) break;
            if (wq_errno() != WQ_ENOENT || attempt >= 100) {
                s.problem = why;
                return u"";
            }
        }
        if (!notice.empty()) {
            const std::string line = "wqcache: cache root " + notice;
            wq_trace_write(0, line.c_str(), 0);
            wq_trace_input_error_msg(0, line.c_str());
        }
        s.problem.clear();
        s.resolved.push_back(r.get());
        s.last = r.release();
        return s.last->canonical.c_str();
    } catch (...) {
        return u"";
    }
}

void wqcfg_set_cache_dir(const char *utf8_path) {
    try {
        Config_State &s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        s.overridden = utf8_path != nullptr;
        s.override_path = utf8_path ? utf8_path : "";
    } catch (...) {
        // the old setting stays
    }
}

namespace {

const unsigned k_default_lock_timeout_ms = 30000;

unsigned lock_timeout_from_environment() {
    const char *v = wqutil::sys_getenv("WQCACHE_LOCK_TIMEOUT_MS");
    if (!v || *v < '0' || *v > '9') return k_default_lock_timeout_ms;
    char *end = nullptr;
    errno = 0;
    unsigned long n = strtoul(v, &end, 10);
    if (*end != 0 || errno != 0 || n > 0x7fffffffUL) return k_default_lock_timeout_ms;
    return (unsigned)n;
}

// -1: no override.
std::atomic<long> s_lock_timeout_override{-1};

} // namespace

unsigned wqcfg_get_lock_timeout_ms() {
    const long o = s_lock_timeout_override.load(std::memory_order_relaxed);
    if (o >= 0) return (unsigned)o;
    static const unsigned from_env = lock_timeout_from_environment();
    return from_env;
}

void wqcfg_set_lock_timeout_ms(long ms) {
    if (ms > 0x7fffffffL) ms = 0x7fffffffL;
    s_lock_timeout_override.store(ms < 0 ? -1 : ms, std::memory_order_relaxed);
}

std::string wqcfg_configured_cache_dir() {
    try {
        Config_State &s = state();
        std::lock_guard<std::mutex> g(s.mutex);
        return configured_path(s);
    } catch (...) {
        return std::string();
    }
}

namespace {

std::atomic<uint64_t> s_max_bytes_override{0};

} // namespace

uint64_t wqcfg_get_max_bytes() {
    const uint64_t o = s_max_bytes_override.load(std::memory_order_relaxed);
    if (o != 0) return o;
    const char *v = wqutil::sys_getenv("WQCACHE_MAX_BYTES");
    if (!v || *v < '0' || *v > '9') return 0;
    char *end = nullptr;
    errno = 0;
    const unsigned long long n = strtoull(v, &end, 10);
    if (*end != 0 || errno != 0) return 0;
    return (uint64_t)n;
}

void wqcfg_set_max_bytes(uint64_t bytes) { s_max_bytes_override.store(bytes, std::memory_order_relaxed); }
