// One entry of a directory, looked at as a listing sees it: here by the listing
// itself, so that both always agree.
#include <string>
#include <vector>

#include "support/util/wq_platform.h"

int wq_dir_item_kind(const char16_t *dir, const char16_t *name) {
    if (dir == nullptr || *dir == 0 || name == nullptr || *name == 0) return 0;
    try {
        std::vector<wq_dir_item> items;
        if (wq_list_directory(dir, &items) != 0) return 0;
        const std::u16string wanted(name);
        for (const wq_dir_item &item : items) {
            if (item.name == wanted) return item.kind;
        }
    } catch (...) {
    }
    return 0;
}
