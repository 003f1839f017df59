// A root may be a directory the user keeps other things in (a mistyped setting):
// emptying the cache must cost none of them.
#include "v120/cache/cache2/index/tree/wq_cache_tree.h"

#include <string>
#include <vector>

#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/file/wq_index_paths.h"
#include "v120/cache/cache2/shared/wq_shared_layout.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

const unsigned wq_kept_lines_max = 16;

bool hex_digit(char16_t c) { return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f'); }

class Tree_Emptier {
public:
    explicit Tree_Emptier(const std::u16string &root) : m_root(root) {}

    int run() {
        std::vector<wq_dir_item> items;
        if (wq_list_directory(m_root.c_str(), &items) != 0) {
            if (wq_errno() == WQ_ENOENT) return 0;
            failed(m_root);
            return finish();
        }
        for (const wq_dir_item &it : items) {
            const std::u16string path = m_root + WQ_PATH_SEP + it.name;
            if ((it.name == u"wqcache.idx" || it.name == u"wqcache.idx.tmp" || it.name == wq_deletions_file_name16) &&
                it.kind == WQ_ITEM_FILE) {
                remove_file(path);
            } else if (it.name == wq_shared_state_file_name16 && it.kind == WQ_ITEM_FILE) {
                // The root's shared state: the processes attached to it (the
                // caller among them) keep using it; never removed here.
            } else if (it.name.size() == 1 && hex_digit(it.name[0]) && it.kind == WQ_ITEM_DIRECTORY) {
                empty_level(path, it.name, 1);
            } else {
                kept(path);
            }
        }
        return finish();
    }

private:
    // depth 1: a one-digit directory, holding two-digit ones that begin with
    // `name`; depth 2: a two-digit one, holding data files that begin with it.
    void empty_level(const std::u16string &dir, const std::u16string &name, int depth) {
        std::vector<wq_dir_item> items;
        if (wq_list_directory(dir.c_str(), &items) != 0) {
            if (wq_errno() != WQ_ENOENT) failed(dir);
            return;
        }
        bool left = false;
        for (const wq_dir_item &it : items) {
            const std::u16string path = dir + WQ_PATH_SEP + it.name;
            if (depth == 1 && is_leaf_name(it.name, name) && it.kind == WQ_ITEM_DIRECTORY) {
                const size_t before = m_kept + m_failed;
                empty_level(path, it.name, 2);
                left = left || m_kept + m_failed != before;
            } else if (depth == 2 && is_data_name(it.name, name) && it.kind == WQ_ITEM_FILE) {
                left = !remove_file(path) || left;
            } else if (depth == 2 && it.kind == WQ_ITEM_FILE && it.name.size() > 68 &&
                       is_data_name(it.name.substr(0, 68), name) && it.name.compare(it.name.size() - 4, 4, u".tmp") == 0) {
                // A writer's temporary file: removed unless a live writer claims
                // the object (its rename then puts it in the emptied tree, under
                // a record that a later load does not find: an orphan for the
                // eviction).
                if (claimed(it.name)) {
                    left = true;
                } else {
                    left = !remove_file(path) || left;
                }
            } else {
                kept(path);
                left = true;
            }
        }
        if (!left && wq_remove_directory(dir.c_str()) != 0 && wq_errno() != WQ_ENOENT) failed(dir);
    }

    static bool is_leaf_name(const std::u16string &n, const std::u16string &parent) {
        return n.size() == 2 && n[0] == parent[0] && hex_digit(n[1]);
    }

    static bool is_data_name(const std::u16string &n, const std::u16string &leaf) {
        if (n.size() != 68 || n.compare(64, 4, u".dat") != 0) return false;
        if (n[0] != leaf[0] || n[1] != leaf[1]) return false;
        for (size_t i = 0; i < 64; ++i) {
            if (!hex_digit(n[i])) return false;
        }
        return true;
    }

    static bool claimed(const std::u16string &name) {
        unsigned char id[32];
        for (int i = 0; i < 32; ++i) {
            auto v = [](char16_t c) { return c <= u'9' ? c - u'0' : c - u'a' + 10; };
            id[i] = (unsigned char)(v(name[2 * i]) * 16 + v(name[2 * i + 1]));
        }
        if (wq_shared_own_listed(id)) return true;
        WQ_Claims *c = wq_shared_claims();
        return c == nullptr || wq_claims_held_elsewhere(c, id);
    }

    bool remove_file(const std::u16string &path) {
        if (wq_remove_file(path.c_str()) == 0 || wq_errno() == WQ_ENOENT) return true;
        failed(path);
        return false;
    }

    void kept(const std::u16string &path) {
        if (m_kept++ < wq_kept_lines_max) {
            trace_line(1, "wq_delete_cache_tree kept " << path.c_str() << ": not a name the cache makes");
        }
    }

    void failed(const std::u16string &path) {
        const int err = wq_errno();
        ++m_failed;
        trace_line(1, "wq_delete_cache_tree cannot remove " << path.c_str() << ": " << wq_strerror(err));
    }

    int finish() {
        if (m_kept > wq_kept_lines_max) {
            trace_line(1, "wq_delete_cache_tree kept " << m_kept - wq_kept_lines_max << " more names, not the cache's");
        }
        return m_failed == 0 ? 0 : -1;
    }

    const std::u16string m_root;
    unsigned m_kept = 0;
    unsigned m_failed = 0;
};

} // namespace

int wq_delete_cache_tree(const char16_t *root) {
    if (root == nullptr || *root == 0) return -1;
    try {
        return Tree_Emptier(root).run();
    } catch (...) {
        return -1;
    }
}
