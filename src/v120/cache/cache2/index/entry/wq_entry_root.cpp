#include "v120/cache/cache2/index/entry/wq_entry_root.h"

#include <string.h>
#include <memory>
#include <mutex>
#include <vector>
#include "v120/cache/cache2/index/file/wq_index_paths.h"

namespace {

struct RootSet {
    std::mutex lock;
    std::vector<std::unique_ptr<char16_t[]>> roots;   // each wq_path_units long, terminated
    const char16_t *last = nullptr;
};

// Built on first use and never destroyed: entries may outlive static destructors.
RootSet &root_set()
{
    static RootSet *set = new RootSet();
    return *set;
}

bool same_root(const char16_t *kept, const char16_t *root)
{
    size_t i = 0;
    for (; i + 1 < wq_path_units && root[i] != 0; ++i) {
        if (kept[i] != root[i]) return false;
    }
    return kept[i] == 0;
}

} // namespace

const char16_t *wq_entry_root(const char16_t *root)
{
    static const char16_t empty[1] = {0};
    if (root == nullptr) root = empty;
    RootSet &set = root_set();
    std::lock_guard<std::mutex> guard(set.lock);
    if (set.last != nullptr && same_root(set.last, root)) return set.last;
    for (const std::unique_ptr<char16_t[]> &kept : set.roots) {
        if (same_root(kept.get(), root)) {
            set.last = kept.get();
            return set.last;
        }
    }
    try {
        std::unique_ptr<char16_t[]> copy(new char16_t[wq_path_units]());
        for (size_t i = 0; i + 1 < wq_path_units && root[i] != 0; ++i) copy[i] = root[i];
        set.roots.push_back(std::move(copy));
    } catch (...) {
        return nullptr;
    }
    set.last = set.roots.back().get();
    return set.last;
}
