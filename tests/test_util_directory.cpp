// Directory creation and removal over UTF-16 paths.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"

namespace fs = std::filesystem;

namespace {

// Lets the tests build paths as UTF-8 strings for std::filesystem and hand the same path to the
// UTF-16 calls. The result is a temporary, so its c_str() is valid only until the end of the full
// expression that makes the call.
std::u16string u16(const std::string &s) { return wq_utf8_to_utf16(s.c_str()); }

TEST(UtilDirectory, CreatesEveryMissingLevelPrivately) {
    wqtest::TempDir tmp;
    // The third level is "été" in UTF-8, so creation also has to carry non-ASCII characters
    // through the UTF-16 conversion; u8path below reads the same bytes back as UTF-8.
    std::string deep = tmp.sub("a/b/\xc3\xa9t\xc3\xa9/d");
    EXPECT_EQ(createDirectoryW(u16(deep).c_str()), 0);
    EXPECT_TRUE(fs::is_directory(fs::u8path(deep)));
#if !defined(_WIN32)  // Windows keeps no POSIX modes: the profile's ACL guards the tree
    // Intermediate levels are checked as well as the last one, since a private leaf under an open
    // parent would not be enough. The 0777 mask drops the file type bits from st_mode before the
    // comparison.
    for (const std::string &level : {tmp.sub("a"), tmp.sub("a/b"), deep}) {
        struct stat st;
        ASSERT_EQ(stat(level.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << level;
    }
#endif
    EXPECT_EQ(createDirectoryW(u16(deep + "/").c_str()), 0);  // existing levels are accepted
    EXPECT_EQ(createDirectoryW(u16(deep).c_str()), 0);

    // A regular file blocks creation both as the last level and as a parent: existing levels are
    // accepted only when they are directories.
    wqtest::write_file(tmp.sub("file"), "x");
    EXPECT_EQ(createDirectoryW(u16(tmp.sub("file")).c_str()), -1);
    EXPECT_EQ(createDirectoryW(u16(tmp.sub("file/sub")).c_str()), -1);
    EXPECT_EQ(createDirectoryW(u""), -1);
    EXPECT_EQ(createDirectoryW(nullptr), -1);
}

// Links planted in the tree point outside it: they go, their targets stay.
TEST(UtilDirectory, DeleteNeverFollowsSymbolicLinks) {
    wqtest::TempDir tmp;
    std::string outside = tmp.sub("outside");
    fs::create_directories(outside + "/inner");
    wqtest::write_file(outside + "/keep.txt", "precious");
    wqtest::write_file(outside + "/inner/keep2.txt", "precious");

    std::string tree = tmp.sub("tree");
    fs::create_directories(tree + "/1/2/3");
    wqtest::write_file(tree + "/1/2/3/data.dat", "bytes");
    wqtest::write_file(tree + "/top.dat", "bytes");
    if (!wqtest::make_directory_link(outside, tree + "/1/dirlink")) GTEST_SKIP() << "the system makes no links here";
    fs::create_symlink(outside + "/keep.txt", tree + "/1/2/filelink");
    // The target is never created, so a check that follows links would take this entry for absent
    // and leave it behind, which would keep the tree from being removed.
    fs::create_symlink(tmp.sub("nowhere"), tree + "/dangling");

    EXPECT_EQ(DeleteDirectoryW(u16(tree).c_str(), 0), 0);
    // symlink_status looks at the entry itself without following it.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(wqtest::read_file(outside + "/keep.txt"), "precious");
    EXPECT_EQ(wqtest::read_file(outside + "/inner/keep2.txt"), "precious");
}

TEST(UtilDirectory, DeleteOfALinkRemovesTheLinkOnly) {
    wqtest::TempDir tmp;
    fs::create_directories(tmp.sub("target"));
    wqtest::write_file(tmp.sub("target/keep"), "k");
    if (!wqtest::make_directory_link(tmp.sub("target"), tmp.sub("link")))
        GTEST_SKIP() << "the system makes no links here";
    EXPECT_EQ(DeleteDirectoryW(u16(tmp.sub("link")).c_str(), 0), 0);
    // A plain exists() would follow the link and could not tell a removed link from one left
    // dangling.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp.sub("link"))));
    EXPECT_TRUE(fs::exists(tmp.sub("target/keep")));
}

// A path that is already gone counts as deleted (0), whereas an empty or null path is an error
// (-1).
TEST(UtilDirectory, DeleteOfAnAbsentPathSucceeds) {
    wqtest::TempDir tmp;
    EXPECT_EQ(DeleteDirectoryW(u16(tmp.sub("absent")).c_str(), 0), 0);
    EXPECT_EQ(DeleteDirectoryW(u"", 0), -1);
    EXPECT_EQ(DeleteDirectoryW(nullptr, 0), -1);
}

TEST(UtilDirectory, DeleteReportsWhatItCouldNotRemove) {
#if defined(_WIN32)
    // A read-only directory does not keep its entries on Windows; a file held
    // open without delete sharing does.
    wqtest::TempDir tmp;
    std::string tree = tmp.sub("tree");
    fs::create_directories(tree + "/held");
    wqtest::write_file(tree + "/held/f", "x");
    wqtest::write_file(tree + "/other", "x");
    WQ_FILE *held = wq_fopen_undeletable(u16(tree + "/held/f").c_str());
    ASSERT_NE(held, nullptr);
    EXPECT_EQ(DeleteDirectoryW(u16(tree).c_str(), 0), -1);
    EXPECT_TRUE(fs::exists(tree + "/held/f"));
    EXPECT_FALSE(fs::exists(tree + "/other"));  // the rest goes
    // The handle has to be closed before the second delete can succeed.
    EXPECT_EQ(wq_fclose(held), 0);
    EXPECT_EQ(DeleteDirectoryW(u16(tree).c_str(), 0), 0);
    EXPECT_FALSE(fs::exists(tree));
#else
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    wqtest::TempDir tmp;
    std::string tree = tmp.sub("tree");
    fs::create_directories(tree + "/locked");
    wqtest::write_file(tree + "/locked/f", "x");
    wqtest::write_file(tree + "/other", "x");
    // Without write permission on the directory its entries can be listed but not unlinked, so "f"
    // stays and keeps both "locked" and the tree in place.
    fs::permissions(tree + "/locked", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_EQ(DeleteDirectoryW(u16(tree).c_str(), 0), -1);
    EXPECT_TRUE(fs::exists(tree + "/locked/f"));
    EXPECT_FALSE(fs::exists(tree + "/other"));  // the rest goes
    fs::permissions(tree + "/locked", fs::perms::owner_all);
    EXPECT_EQ(DeleteDirectoryW(u16(tree).c_str(), 0), 0);
#endif
}

} // namespace
