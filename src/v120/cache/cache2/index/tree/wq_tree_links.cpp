// A directory listing tells a link from what it points to on every platform (a
// listing never follows what it lists). Each check asks the platform for the one
// entry it names, as a listing would report it (wq_dir_item_kind): every write of
// a data file makes two such checks, and two whole listings cost it more than the
// write itself.
#include "v120/cache/cache2/index/tree/wq_tree_links.h"

#include <string>

#include "support/util/wq_platform.h"

namespace {

const char16_t k_hex[] = u"0123456789abcdef";

// The kind of `name` in `dir`; 0 when it is not there or the listing failed.
int kind_of(const std::u16string &dir, const std::u16string &name) {
    return wq_dir_item_kind(dir.c_str(), name.c_str());
}

} // namespace

bool data_file_levels_have_link(const char16_t *root, const unsigned char *id) {
    if (root == nullptr || *root == 0 || id == nullptr) return true;
    try {
        const std::u16string first(1, k_hex[id[0] >> 4]);
        const std::u16string second = first + k_hex[id[0] & 0x0F];
        const std::u16string top(root);
        const int kind = kind_of(top, first);
        if (kind == WQ_ITEM_OTHER) return true;
        return kind == WQ_ITEM_DIRECTORY && kind_of(top + WQ_PATH_SEP + first, second) == WQ_ITEM_OTHER;
    } catch (...) {
        return true;   // no memory for the names: refused, as for a link
    }
}

bool tree_path_is_link(const char16_t *path) {
    if (path == nullptr) return false;
    try {
        const std::u16string p(path);
        const size_t sep = p.rfind(WQ_PATH_SEP[0]);
        if (sep == std::u16string::npos || sep == 0) return false;
        return kind_of(p.substr(0, sep), p.substr(sep + 1)) == WQ_ITEM_OTHER;
    } catch (...) {
        return false;
    }
}

bool tree_item_is_link(const char16_t *dir, const char16_t *name) {
    if (dir == nullptr || name == nullptr) return false;
    try {
        return kind_of(dir, name) == WQ_ITEM_OTHER;
    } catch (...) {
        return false;
    }
}
