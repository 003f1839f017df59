// One entry of a directory, looked at as a listing sees it: the directory opened
// as wq_list_directory opens it (no link followed, read access needed), the entry
// taken with fstatat without following it. One system call once the directory
// is cached, where a listing takes seven and more.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_platform.h"

namespace {

bool listable_name(const char16_t *name) {
    if (name == nullptr || *name == 0) return false;
    if (name[0] == u'.' && (name[1] == 0 || (name[1] == u'.' && name[2] == 0))) return false;
    for (const char16_t *p = name; *p; ++p) {
        if (*p == u'/') return false;
    }
    return true;
}

} // namespace

int wq_dir_item_kind(const char16_t *dir, const char16_t *name) {
    if (dir == nullptr || *dir == 0 || !listable_name(name)) return 0;
    const int saved = errno;
    int kind = 0;
    try {
        const std::string d = wq_utf16_to_utf8(dir);
        const std::string n = wq_utf16_to_utf8(name);
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool cached = false;
            const std::shared_ptr<wqutil::Dir_Fd> dir = wqutil::posix_dir(d, false, &cached);
            if (!dir) break;
            struct stat st;
            if (fstatat(dir->fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
                kind = S_ISREG(st.st_mode) ? WQ_ITEM_FILE : S_ISDIR(st.st_mode) ? WQ_ITEM_DIRECTORY : WQ_ITEM_OTHER;
                break;
            }
            // Not there, or in a cached directory removed since: asked once more afresh.
            if (!cached || (errno != ENOENT && errno != ESTALE)) break;
            wqutil::posix_forget_dirs(d);
        }
    } catch (...) {
        kind = 0;
    }
    errno = saved;
    return kind;
}
