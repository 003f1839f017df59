// Processes for the attacks on the cache's tree.
//
//   sec_probe closed-stdio          (WQCACHE_DIR names the root)
//     closes descriptors 0, 1 and 2 first, then stores and reads key 1 and
//     writes its bytes to descriptor 1 as a tool would; exit 0 when every call
//     worked and 0-2 are still closed afterwards (none became a file or a
//     shared object of the library), 10-14 otherwise.
//   sec_probe swap DIR NAME TARGET COUNT STOP
//     swaps a symbolic link to TARGET in under DIR/NAME and back out again, as
//     fast as it can, until the file STOP exists (two minutes at most); every
//     256 swaps it replaces the file COUNT with the number of swaps so far, in
//     one step. Exit 0 when told to stop after at least one swap, 1 when it never
//     swapped, 3 when nobody told it to stop.
#if defined(_WIN32)
// The attacks it serves need POSIX descriptors and links.
int main() { return 2; }
#else
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "helpers/rel_keys.h"
#include "orb_conf_wqcache.h"

namespace {

bool fd_closed(int fd) { return fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

int closed_stdio() {
    close(0);
    close(1);
    close(2);
    if (wqcache_init() != 0) return 10;
    const WQCacheDesc d = wqtest_rel::key_desc(1);
    std::vector<unsigned char> bytes(wqtest_rel::key_size(1));
    wqtest_rel::fill_key_bytes(1, bytes.data(), (uint32_t)bytes.size());
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready) return 11;
    cache_head head;
    memset(&head, 0, sizeof(head));
    const int32_t w = wqcache_write_raw_data(h, bytes.data(), (uint32_t)bytes.size(), &head);
    wqcache_release(h, 0);
    if (w != 0) return 12;
    h = nullptr;
    if (wqcache_open(&d, 0, &h) != Cache_R_Ready) return 13;
    unsigned char *data = nullptr;
    if (wqcache_read(h, &head, &data) != 0 || data == nullptr ||
        memcmp(data, bytes.data(), bytes.size()) != 0) {
        wqcache_release(h, 0);
        return 13;
    }
    // Where a tool writes the object's bytes: nothing of the library may be there.
    const ssize_t n = write(1, data, head.compress_data_size);
    wqcache_release(h, 0);
    const bool low_free = fd_closed(0) && fd_closed(1) && fd_closed(2) && n < 0;
    wqcache_cleanup();
    return low_free ? 0 : 14;
}

long long now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

void write_count(const std::string &count, long swaps) {
    const std::string tmp = count + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return;
    fprintf(f, "%ld\n", swaps);
    fclose(f);
    (void)rename(tmp.c_str(), count.c_str());
}

int swap(const std::string &dir, const std::string &name, const std::string &target, const std::string &count,
         const std::string &stop) {
    const std::string path = dir + "/" + name;
    const std::string away = dir + "/" + name + ".away";
    const long long end = now_ms() + 120000;
    long swaps = 0;
    for (long tries = 0; now_ms() < end; ++tries) {
        if (tries % 256 == 0) {
            write_count(count, swaps);
            if (access(stop.c_str(), F_OK) == 0) return swaps > 0 ? 0 : 1;
        }
        // Whatever stands under the name steps aside for the link, then returns.
        const bool moved = rename(path.c_str(), away.c_str()) == 0;
        if (symlink(target.c_str(), path.c_str()) == 0) {
            ++swaps;
            (void)unlink(path.c_str());
        }
        if (moved) (void)rename(away.c_str(), path.c_str());
    }
    return 3;
}

} // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && strcmp(argv[1], "closed-stdio") == 0) return closed_stdio();
    if (argc == 7 && strcmp(argv[1], "swap") == 0) return swap(argv[2], argv[3], argv[4], argv[5], argv[6]);
    return 2;
}
#endif
