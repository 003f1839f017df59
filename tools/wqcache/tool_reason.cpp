// The library's reasons in the tool's words. The library writes one level-0
// trace line for every failure it meets, in its own terms (function names,
// object names, errno texts); the tool keeps those lines and says what they mean
// in plain words beside its own message, and -v shows the lines themselves.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/wq_cache_index.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

// The level-0 lines since the last forget_library_reasons, at most a few: the
// first ones name the cause, the later ones its consequences.
std::vector<std::string> g_lines;
const size_t kept_lines = 32;
bool g_forward = false;
int g_verbose_hint = 1;

bool contains(const std::string &s, const char *part) { return s.find(part) != std::string::npos; }

std::string lower_first(std::string s) {
    if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = (char)(s[0] - 'A' + 'a');
    return s;
}

// The text of the errno the line quotes (the library quotes wq_strerror's), the
// longest that matches: "No such file or directory" within a longer one loses.
std::string errno_words(const std::string &line, int *which) {
    std::string best;
    for (int e = 1; e < 200; ++e) {
        const std::string text = wq_strerror(e);
        if (text.size() < 6 || text.compare(0, 7, "Unknown") == 0) continue;
        if (contains(line, text.c_str()) && text.size() > best.size()) {
            best = text;
            *which = e;
        }
    }
    return best;
}

// A path of the cache root the line names, for the user to look at.
std::string path_in(const std::string &line, const std::string &root) {
    if (root.empty()) return std::string();
    const size_t at = line.find(root);
    if (at == std::string::npos) return std::string();
    size_t end = at;
    while (end < line.size() && line[end] != ' ' && line[end] != ',' && line[end] != ';' && line[end] != ')' &&
           line[end] != '\'' && line[end] != '"')
        ++end;
    std::string p = line.substr(at, end - at);
    while (!p.empty() && (p.back() == ':' || p.back() == '.')) p.pop_back();
    return p;
}

// After `marker` up to the first of `stops`.
std::string between(const std::string &line, const char *marker, const char *stop) {
    size_t at = line.find(marker);
    if (at == std::string::npos) return std::string();
    at += strlen(marker);
    size_t end = stop ? line.find(stop, at) : std::string::npos;
    return line.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// One line in plain words, or empty when the line says nothing the user can act on.
std::string plain_line(const std::string &line, const std::string &root) {
    // Causes without an errno, in the words the user can act on.
    if (contains(line, "WQ_Shared: shared object ") && contains(line, " belongs to ")) {
        return "the shared object " + between(line, "WQ_Shared: shared object ", " belongs to ") +
               " belongs to " + between(line, " belongs to ", " with mode ") +
               " or is open to others; remove it, or use another root (see Troubleshooting in the README)";
    }
    if (contains(line, "WQ_Mutex: timed out after ")) {
        return "another process has held the cache's lock for longer than " +
               between(line, "timed out after ", " ms") + " ms (WQCACHE_LOCK_TIMEOUT_MS)";
    }
    if (contains(line, "WQ_Mutex: ") && contains(line, " belongs to uid ")) {
        return "the cache's lock object belongs to another user (uid " + between(line, " belongs to uid ", " ") +
               "); remove it, or use another root";
    }
    if (contains(line, "another layout")) {
        return "a process of another version of the library uses this root; let it end, or give each version "
               "a root of its own";
    }
    if (contains(line, "not recoverable")) return "the cache's lock was left half released and cannot be used";
    if (contains(line, "cache root is too long")) {
        return "the cache root is longer than " + std::to_string((int)wq_max_cache_root_units) + " characters";
    }
    if (contains(line, "pending list is full")) return "too many objects are being written at once";
    if (contains(line, " is read-only for this process")) {
        return "the cache root is read-only for this process (" + root + "): nothing can be written there";
    }
    if (contains(line, "after fork")) return "the cache was used in a child process after fork";
    if (contains(line, "index state not recovered") || contains(line, "could not be brought up to date")) {
        return "the index could not be brought up to date after another process ended in the middle of a change";
    }
    int e = 0;
    const std::string err = errno_words(line, &e);
    if (err.empty()) return std::string();
    std::string words = lower_first(err);
#ifdef EPERM
    // What a root or file marked immutable or append-only answers.
    if (e == EPERM) words += ", the file or its directory may be immutable";
#endif
    const std::string path = path_in(line, root);
    if (!path.empty()) words += " (" + path + ")";
    return words;
}

void capture(int level, const char *text, void *) {
    if (level == 0 && g_lines.size() < kept_lines) {
        try {
            g_lines.push_back(text ? text : "");
        } catch (...) {
        }
    }
    if (g_forward) {
        // The tool has one thread: the hook is off only for the one line it hands on.
        wq_set_trace_hook(nullptr, nullptr);
        wq_trace_write(level, text, 0);
        wq_set_trace_hook(capture, nullptr);
    }
}

} // namespace

void capture_library_lines(bool forward, int verbose) {
    g_forward = forward;
    g_verbose_hint = verbose > 0 ? 0 : 1;
    wq_set_trace_hook(capture, nullptr);
}

void forget_library_reasons() { g_lines.clear(); }

std::string library_reason(const std::u16string &root) {
    const std::string r = utf8(root);
    for (const std::string &line : g_lines) {
        const std::string words = plain_line(line, r);
        if (!words.empty()) return words;
    }
    return std::string();
}

std::string with_hint(const std::string &msg) { return g_verbose_hint ? msg + " (-v tells more)" : msg; }

std::string with_reason(const std::string &what, const std::u16string &root) {
    std::string reason = library_reason(root);
    return with_hint(what + ": " + (reason.empty() ? std::string("the cache refused") : reason));
}

int fail_with_reason(const char *command, const std::string &what, const std::u16string &root) {
    complain(command, with_reason(what, root));
    return exit_failure;
}

} // namespace wqtool
