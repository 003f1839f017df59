// The walk from a cache root down to a name in its tree. Each level is opened
// relative to the one above it with O_DIRECTORY | O_NOFOLLOW and must belong to
// this user, so a symbolic link planted anywhere below the root, or swapped in
// while the library works, is never followed, and what is checked is what is
// then used (the descriptor, not the name again).
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "support/util/posix/wq_posix_internal.h"
#include "support/util/wq_util_internal.h"

namespace wqutil {

int posix_fd_above_stdio(int fd) {
    if (fd < 0 || fd > 2) return fd;
    const int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    const int err = errno;
    close(fd);
    errno = err;
    return moved;
}

int posix_flock(int fd, int op) {
    int r;
    do {
        r = flock(fd, op);
    } while (r != 0 && errno == EINTR);
    return r;
}

int posix_byte_lock(int fd, int cmd, short type, off_t at, short *found) {
    struct flock l;
    memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    int r;
    do {
        r = fcntl(fd, cmd, &l);
    } while (r != 0 && errno == EINTR);
    if (found) *found = l.l_type;
    return r;
}

bool posix_own_uid(unsigned uid) {
    static std::atomic<unsigned> s_euid{(unsigned)geteuid()};
    if (uid == s_euid.load(std::memory_order_relaxed)) return true;
    // The process may have changed its user since.
    const unsigned now = (unsigned)geteuid();
    s_euid.store(now, std::memory_order_relaxed);
    return uid == now;
}

int posix_check_owner(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return -1;
    if (!posix_own_uid((unsigned)st.st_uid)) {
        errno = EACCES;
        return -1;
    }
    return 0;
}

Dir_Fd::~Dir_Fd() {
    if (fd >= 0) close(fd);
}

namespace {

int open_dir_nofollow(int dfd, const char *name) {
    int fd;
    do {
        fd = openat(dfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    fd = posix_fd_above_stdio(fd);
    if (fd >= 0 && posix_check_owner(fd) != 0) {
        const int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

int open_root(const std::string &root, bool make) {
    int fd = open_dir_nofollow(AT_FDCWD, root.c_str());
    if (fd < 0 && errno == ENOENT && make) {
        // Removed under us (the user emptied the cache's parent): made again by
        // the path the setting resolved to; what lies above the root is the user's.
        if (sys_make_dirs(root.c_str()) != 0) return -1;
        fd = open_dir_nofollow(AT_FDCWD, root.c_str());
    }
    return fd;
}

int open_level(int dfd, const std::string &name, bool make) {
    int fd = open_dir_nofollow(dfd, name.c_str());
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(dfd, name.c_str(), 0700) != 0 && errno != EEXIST) return -1;
        fd = open_dir_nofollow(dfd, name.c_str());
    }
    return fd;
}

bool gone_errno(int err) { return err == ENOENT || err == ESTALE; }

// The directories walked so far, by path (root, then "/" and each component).
// A tree has 273 directories; more than that many means several roots were
// used (tests, tools), and the cache starts over rather than grow.
const size_t k_cached_dirs_max = 320;

struct Dir_Cache {
    std::mutex mutex;
    std::unordered_map<std::string, std::shared_ptr<Dir_Fd>> dirs;
};

Dir_Cache &dir_cache() {
    // Never destroyed: a caller in another static's destructor may still walk.
    static Dir_Cache *cache = new Dir_Cache();
    return *cache;
}

std::shared_ptr<Dir_Fd> cached_dir(const std::string &key) {
    Dir_Cache &c = dir_cache();
    std::lock_guard<std::mutex> g(c.mutex);
    auto it = c.dirs.find(key);
    return it == c.dirs.end() ? std::shared_ptr<Dir_Fd>() : it->second;
}

// Keeps `d` under `key` unless another thread was first: the one kept is given back.
std::shared_ptr<Dir_Fd> keep_dir(const std::string &key, std::shared_ptr<Dir_Fd> d) {
    Dir_Cache &c = dir_cache();
    std::lock_guard<std::mutex> g(c.mutex);
    auto it = c.dirs.find(key);
    if (it != c.dirs.end()) return it->second;
    if (c.dirs.size() >= k_cached_dirs_max) c.dirs.clear();
    c.dirs.emplace(key, d);
    return d;
}

// Splits `rel` into its components; false (EINVAL) for a "..".
bool components(const std::string &rel, std::vector<std::string> &out) {
    size_t i = 0;
    for (;;) {
        while (i < rel.size() && rel[i] == '/') ++i;
        if (i >= rel.size()) return true;
        size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string comp(rel, i, j - i);
        i = j;
        if (comp == ".") continue;
        if (comp == "..") {
            errno = EINVAL;
            return false;
        }
        out.push_back(std::move(comp));
    }
}

// The directory `root` + the first `n` of `comps`, from the cache or walked
// (and then kept); *key gets its path, *from_cache whether it was cached.
std::shared_ptr<Dir_Fd> walk_dirs(const std::string &root, const std::vector<std::string> &comps, size_t n,
                                  bool make, std::string *key, bool *from_cache) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string k = root;
        std::string full = root;
        for (size_t i = 0; i < n; ++i) full += "/" + comps[i];
        std::shared_ptr<Dir_Fd> d = cached_dir(full);
        if (d) {
            *key = full;
            *from_cache = true;
            return d;
        }
        bool parent_cached = true;
        d = cached_dir(k);
        if (!d) {
            const int fd = open_root(root, make);
            if (fd < 0) return nullptr;
            d = keep_dir(k, std::make_shared<Dir_Fd>(fd));
            parent_cached = false;
        }
        bool restart = false;
        for (size_t i = 0; i < n && d; ++i) {
            k += "/" + comps[i];
            std::shared_ptr<Dir_Fd> next = cached_dir(k);
            if (next) {
                d = next;
                parent_cached = true;
                continue;
            }
            const int fd = open_level(d->fd, comps[i], make);
            if (fd < 0) {
                // A cached level that was removed since holds nothing any more:
                // everything is walked afresh, once.
                if (parent_cached && gone_errno(errno) && attempt == 0) {
                    posix_forget_dirs(std::string());
                    restart = true;
                }
                d = nullptr;
                break;
            }
            d = keep_dir(k, std::make_shared<Dir_Fd>(fd));
            parent_cached = false;
        }
        if (restart) continue;
        if (!d) return nullptr;
        *key = k;
        *from_cache = false;
        return d;
    }
    return nullptr;
}

} // namespace

void posix_forget_dirs(const std::string &utf8_path) {
    // The descriptors close outside the lock, as the last holder lets go.
    std::vector<std::shared_ptr<Dir_Fd>> dropped;
    Dir_Cache &c = dir_cache();
    std::lock_guard<std::mutex> g(c.mutex);
    if (utf8_path.empty()) {
        for (auto &e : c.dirs) dropped.push_back(std::move(e.second));
        c.dirs.clear();
        return;
    }
    for (auto it = c.dirs.begin(); it != c.dirs.end();) {
        const std::string &k = it->first;
        if (k.compare(0, utf8_path.size(), utf8_path) == 0 &&
            (k.size() == utf8_path.size() || k[utf8_path.size()] == '/')) {
            dropped.push_back(std::move(it->second));
            it = c.dirs.erase(it);
        } else {
            ++it;
        }
    }
}

bool posix_path_at(const std::string &utf8_path, bool make_levels, Path_At &at) {
    const size_t root_len = tree_root_length(utf8_path);
    if (root_len == 0) {
        at.fd = AT_FDCWD;
        at.leaf = utf8_path;
        at.in_tree = false;
        return true;
    }
    at.in_tree = true;
    try {
        std::vector<std::string> comps;
        if (!components(utf8_path.substr(root_len), comps)) return false;
        if (comps.empty()) {
            // The root itself: nothing below it to name.
            errno = EINVAL;
            return false;
        }
        at.leaf = comps.back();
        at.dir = walk_dirs(utf8_path.substr(0, root_len), comps, comps.size() - 1, make_levels, &at.dir_key,
                           &at.cached);
    } catch (...) {
        errno = ENOMEM;
        return false;
    }
    if (!at.dir) return false;
    at.fd = at.dir->fd;
    return true;
}

bool posix_retry_uncached(Path_At &at, int err) {
    if (!at.in_tree || !at.cached || !gone_errno(err)) return false;
    try {
        posix_forget_dirs(at.dir_key);
    } catch (...) {
        posix_forget_dirs(std::string());
    }
    errno = err;
    return true;
}

std::shared_ptr<Dir_Fd> posix_dir(const std::string &utf8_path, bool make_levels, bool *cached) {
    if (cached) *cached = false;
    try {
        const size_t root_len = tree_root_length(utf8_path);
        if (root_len == 0) {
            int fd;
            do {
                fd = open(utf8_path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            fd = posix_fd_above_stdio(fd);
            if (fd < 0) return nullptr;
            return std::make_shared<Dir_Fd>(fd);
        }
        std::vector<std::string> comps;
        if (!components(utf8_path.substr(root_len), comps)) return nullptr;
        std::string key;
        bool from_cache = false;
        std::shared_ptr<Dir_Fd> d =
            walk_dirs(utf8_path.substr(0, root_len), comps, comps.size(), make_levels, &key, &from_cache);
        if (cached) *cached = from_cache;
        return d;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

int posix_open_dir(const std::string &utf8_path, bool make_levels) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool cached = false;
        const std::shared_ptr<Dir_Fd> d = posix_dir(utf8_path, make_levels, &cached);
        if (!d) return -1;
        int fd;
        do {
            fd = openat(d->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        fd = posix_fd_above_stdio(fd);
        if (fd < 0) return -1;
        if (!cached) return fd;
        // A cached directory that was removed since still opens, and lists
        // nothing: the directory under the name now is the one meant.
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
        close(fd);
        posix_forget_dirs(std::string());
    }
    errno = ENOENT;
    return -1;
}

} // namespace wqutil
