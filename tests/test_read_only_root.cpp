// A cache root this process may only read (a read-only bind mount for the
// superuser, a directory without write permission for anyone else): its objects
// are read from a state of the process's own, nothing is made there (no state
// file, no directory, no lock file), and every open that would write answers -1
// with a line that names the root.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

#if !defined(_WIN32)

namespace fs = std::filesystem;

std::vector<std::string> listing(const std::string &dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(it->path().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ReadOnlyRoot, IsReadAndNeverWritten) {
    wqtest::TempDir tmp;
    const std::string root = tmp.sub("cache"), trace = tmp.sub("trace");
    const std::vector<std::string> env = {"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=0",
                                          "WQCACHE_TRACE_FILE=" + trace};
    ASSERT_EQ(0, wqtest::run_helper("api_peer", {"init", "write:a:100", "write:b:2000", "cleanup"}, env));
    // What a process that could write leaves goes first: only the index and
    // the data files are in the root now.
    fs::remove(root + "/wqcache.shm");
    const std::vector<std::string> before = listing(tmp.path());
    const std::vector<std::string> reads = {"init",          "readable:a:100", "readable:b:2000", "readable:a:100",
                                            "absent:none",   "unwritable:new", "unwritable:a2",   "cleanup"};
    const std::string peer = wqtest::helper_path("api_peer");
    int code = -1;
    if (geteuid() == 0) {
        // A read-only bind mount of the root, in a mount namespace of its own.
        if (!wqtest::file_exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare";
        std::vector<std::string> args = {"-m", "sh", "-c",
                                         "mount --bind \"$WQCACHE_DIR\" \"$WQCACHE_DIR\" && mount -o remount,bind,ro "
                                         "\"$WQCACHE_DIR\" \"$WQCACHE_DIR\" 2>/dev/null || exit 77; exec \"$0\" \"$@\"",
                                         peer};
        args.insert(args.end(), reads.begin(), reads.end());
        code = wqtest::run_program("/usr/bin/unshare", args, env);
        if (code == 1 || code == 77) GTEST_SKIP() << "no mount namespace here";
    } else {
        ASSERT_EQ(0, chmod(root.c_str(), 0500));
        code = wqtest::run_helper("api_peer", reads, env);
        chmod(root.c_str(), 0700);
    }
    EXPECT_EQ(0, code) << wqtest::read_file(trace);
    EXPECT_NE(std::string::npos, wqtest::read_file(trace).find("WQCacheIndex::open_entry the cache root " + root +
                                                                " is read-only for this process: no writer made"))
        << wqtest::read_file(trace);
    EXPECT_EQ(before, listing(tmp.path())) << "something was made beside or in the root";
    // Writable again, the root is as it was: its objects read back, new ones go in.
    EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "readable:b:2000", "write:c:10", "cleanup"}, env));
}

#endif

} // namespace
