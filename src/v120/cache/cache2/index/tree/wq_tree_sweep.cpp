#include "v120/cache/cache2/index/tree/wq_tree_sweep.h"

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

int hex_value(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    return -1;
}

// The id of "<64 hex>.dat" or "<64 hex>.dat.<hex>.<hex>.tmp"; *pid of the latter.
enum Kind { k_none, k_data, k_temporary };
Kind parse(const std::u16string &name, unsigned char id[32], unsigned long *pid) {
    if (name.size() < 68 || name.compare(64, 4, u".dat") != 0) return k_none;
    for (int i = 0; i < 32; ++i) {
        const int h = hex_value(name[2 * i]), l = hex_value(name[2 * i + 1]);
        if (h < 0 || l < 0) return k_none;
        id[i] = (unsigned char)(h * 16 + l);
    }
    if (name.size() == 68) return k_data;
    // ".<pid hex>.<count hex>.tmp"
    if (name.size() < 68 + 8 || name[68] != u'.' || name.compare(name.size() - 4, 4, u".tmp") != 0) return k_none;
    unsigned long p = 0;
    size_t i = 69;
    for (; i < name.size() && name[i] != u'.'; ++i) {
        const int v = hex_value(name[i]);
        if (v < 0) return k_none;
        p = p * 16 + (unsigned long)v;
    }
    if (i == 69 || i >= name.size() - 4) return k_none;
    for (size_t j = i + 1; j < name.size() - 4; ++j)
        if (hex_value(name[j]) < 0) return k_none;
    *pid = p;
    return k_temporary;
}

// A live writer claims the object: another process (its claim), or this one.
bool claimed(const unsigned char id[32]) {
    if (wq_shared_own_listed(id)) return true;
    WQ_Claims *c = wq_shared_claims();
    return c == nullptr || wq_claims_held_elsewhere(c, id);
}

std::u16string join(const std::u16string &a, const std::u16string &b) { return a + WQ_PATH_SEP + b; }

} // namespace

bool wq_tree_left_by_ended_writer(const unsigned char file_id[32]) {
    WQ_Claims *c = wq_shared_claims();
    return c != nullptr && !wq_claims_held_elsewhere(c, file_id);
}

int64_t wq_tree_sweep_orphan_age() {
    const char *v = getenv("WQCACHE_TEST_ORPHAN_AGE_S");
    if (v && *v >= '0' && *v <= '9') return (int64_t)strtol(v, nullptr, 10);
    return 60;
}

WQTreeSweepResult wq_tree_sweep_leaf(const char16_t *root, unsigned leaf, WQRecordedFn recorded, void *ctx) {
    WQTreeSweepResult out;
    if (!root || !*root || leaf >= 256) return out;
    try {
        static const char16_t hex[] = u"0123456789abcdef";
        const std::u16string top(1, hex[leaf >> 4]);
        const std::u16string dir = join(join(root, top), top + hex[leaf & 0xF]);
        const int64_t now = wq_time_now();
        const int64_t orphan_age = wq_tree_sweep_orphan_age();
        const unsigned long self = (unsigned long)wq_current_pid();
        std::vector<wq_dir_item> files;
        if (wq_list_directory(dir.c_str(), &files) != 0) return out;
        for (const wq_dir_item &f : files) {
            if (f.kind != WQ_ITEM_FILE) continue;
            unsigned char id[32];
            unsigned long pid = 0;
            const Kind k = parse(f.name, id, &pid);
            // A name of another directory's objects is none of this one's.
            if (k == k_none || id[0] != leaf) continue;
            const std::u16string path = join(dir, f.name);
            if (k == k_temporary) {
                // This process's own temporary files are its writers' (or, under
                // a reused id, a dead one's, left to a later sweep of another
                // process).
                if (pid == self || claimed(id)) continue;
#if defined(_WIN32)
                // No claims are kept on Windows: a writer's file is left for as
                // long as a write can take.
                int64_t t = 0;
                if (wq_stat_mtime(path.c_str(), &t) != 0 || now - t < orphan_age) continue;
#endif
                if (wq_remove_file(path.c_str()) == 0) out.temporaries += 1;
                continue;
            }
            if ((recorded && recorded(id, ctx)) || claimed(id)) continue;
            int64_t t = 0;
            if (wq_stat_mtime(path.c_str(), &t) != 0 || now - t < orphan_age) continue;
            if (wq_remove_file(path.c_str()) == 0) out.orphans += 1;
        }
    } catch (...) {
        // Out of memory: what is left waits for the next sweep.
    }
    if (out.temporaries || out.orphans)
        trace_line(1, "wqcache: tree sweep removed " << (unsigned)out.temporaries << " temporary and "
                                                     << (unsigned)out.orphans << " orphaned data files");
    return out;
}
