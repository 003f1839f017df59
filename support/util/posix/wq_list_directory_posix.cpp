// Directory listings: names and kinds, without following symbolic links (the
// listed directory itself is opened O_NOFOLLOW).
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_platform.h"

namespace {

// Needed only where the file system leaves d_type unknown. The mode comes from a no-follow stat,
// so a symbolic link counts as WQ_ITEM_OTHER, whatever it points to.
int kind_of_mode(mode_t mode) {
    if (S_ISREG(mode)) return WQ_ITEM_FILE;
    if (S_ISDIR(mode)) return WQ_ITEM_DIRECTORY;
    return WQ_ITEM_OTHER;
}

} // namespace

// Returns 0, or -1 with errno set. Entries come in readdir order, unsorted, and a failure midway
// leaves those read so far in `items`.
int wq_list_directory(const char16_t *path, std::vector<wq_dir_item> *items) {
    if (!path || !*path || !items) {
        errno = EINVAL;
        return -1;
    }
    items->clear();
    std::string dir;
    try {
        dir = wq_utf16_to_utf8(path);
    } catch (...) {
        errno = ENOMEM;
        return -1;
    }
    // In a cache tree every level down to it is opened without following a link.
    int dfd = wqutil::posix_open_dir(dir, false);
    if (dfd < 0) return -1;
    // On success the stream owns dfd; on failure it is still ours to close.
    DIR *d = fdopendir(dfd);
    if (!d) {
        int err = errno;
        close(dfd);
        errno = err;
        return -1;
    }
    int result = 0;
    try {
        for (;;) {
            // readdir returns null both at the end and on an error, and only errno tells them
            // apart, so a value left by the previous round must be cleared first.
            errno = 0;
            struct dirent *e = readdir(d);
            if (!e) {
                if (errno != 0) result = -1;
                break;
            }
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
            int kind = WQ_ITEM_OTHER;
            if (e->d_type == DT_REG) {
                kind = WQ_ITEM_FILE;
            } else if (e->d_type == DT_DIR) {
                kind = WQ_ITEM_DIRECTORY;
            } else if (e->d_type == DT_UNKNOWN) {
                struct stat st;
                // If the stat fails, for example because the entry was just removed, it is still
                // listed, as WQ_ITEM_OTHER.
                if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) kind = kind_of_mode(st.st_mode);
            }
            items->push_back(wq_dir_item{wq_utf8_to_utf16(e->d_name), kind});
        }
    } catch (...) {
        errno = ENOMEM;
        result = -1;
    }
    int err = errno;
    closedir(d);  // closes dfd too
    errno = err;
    return result;
}
