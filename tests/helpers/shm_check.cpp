// The suite's last look at the system's shared-object namespace (/dev/shm on
// Linux): none of the names that the cache, or a test of it, would give an
// object for any directory of this run that could have served as a cache root
// is there. Only looks; removes nothing.
//
//   shm_check ROOTS_LOG
//
// ROOTS_LOG: the directories of the run, one a line (WQ_TEST_ROOTS_LOG).
// Exit code: 0 none left, 1 some left (each named on standard output), 2 bad use.
#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "support/util/wq_platform.h"
#if !defined(_WIN32)
#include "support/util/posix/wq_posix_internal.h"
#endif

int main(int argc, char **argv) {
    if (argc != 2) return 2;
#if defined(_WIN32)
    (void)argv;
    return 0;  // named objects go with their last handle
#else
    // The cache's own names (today's and the previous version's) and the tests'.
    const char *names[] = {"wqcache_pending_shared_data", "wqcacheindexmutex", "wqtest_util_mutex",
                           "wqtest_util_segment", "wqtest_win_mutex", "wqtest_win_segment"};
    std::ifstream in(argv[1]);
    std::set<std::string> roots;
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) roots.insert(line);
    int left = 0;
    for (const std::string &r : roots) {
        const std::u16string r16 = wq_utf8_to_utf16(r.c_str());
        for (const char *n : names) {
            const std::string object = wqutil::posix_object_name(n, r16.c_str());
            const std::string path = "/dev/shm" + object;
            std::error_code ec;
            if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
                printf("left in /dev/shm: %s (%s of %s)\n", path.c_str(), n, r.c_str());
                ++left;
            }
        }
    }
    printf("%zu directories of the run looked at, %d shared objects left\n", roots.size(), left);
    return left ? 1 : 0;
#endif
}
