// One directory entry looked at alone: always what the listing of its directory
// says of it, and 0 wherever the listing would not name it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "support/test_support.h"
#include "support/util/wq_platform.h"

namespace fs = std::filesystem;

namespace {

// Checks that asking for the kind of one entry agrees with listing its directory. The first test
// fills a directory with entries of several sorts, lists it and puts each listed name back through
// the single lookup. The second passes names and directories that must give 0. Paths are built as
// UTF-8 under a temporary directory and turned into UTF-16 for the platform calls.
std::u16string u16(const std::string &s) { return wq_utf8_to_utf16(s.c_str()); }

TEST(UtilDirItemKind, AgreesWithTheListingOnEveryEntry) {
    wqtest::TempDir tmp;
    const std::string dir = tmp.sub("d");
    fs::create_directories(fs::u8path(tmp.sub("d/sub")));
    fs::create_directories(fs::u8path(tmp.sub("outside")));
    std::ofstream(fs::u8path(tmp.sub("d/file"))) << "x";
    std::ofstream(fs::u8path(tmp.sub("d/\xc3\xa9t\xc3\xa9"))) << "x";
#if !defined(_WIN32)
    // Links of every sort, and something that is neither file nor directory.
    fs::create_symlink(tmp.sub("d/file"), tmp.sub("d/link_to_file"));
    fs::create_directory_symlink(tmp.sub("outside"), tmp.sub("d/link_to_dir"));
    // The target is never created, so a lookup that followed the link would find nothing; the kind
    // has to come from the link itself.
    fs::create_symlink(tmp.sub("d/nowhere"), tmp.sub("d/dangling"));
    ASSERT_EQ(0, mkfifo(tmp.sub("d/fifo").c_str(), 0600));
#endif
    std::vector<wq_dir_item> items;
    ASSERT_EQ(0, wq_list_directory(u16(dir).c_str(), &items));
    // Keeps the loop below from passing on an empty listing: sub, file and the accented name are
    // made on every system, and POSIX adds four more.
    ASSERT_GE(items.size(), 3u);
    for (const wq_dir_item &item : items) {
        EXPECT_EQ(item.kind, wq_dir_item_kind(u16(dir).c_str(), item.name.c_str())) << wq_utf16_to_utf8(item.name.c_str());
    }
    EXPECT_EQ(WQ_ITEM_FILE, wq_dir_item_kind(u16(dir).c_str(), u"file"));
    EXPECT_EQ(WQ_ITEM_DIRECTORY, wq_dir_item_kind(u16(dir).c_str(), u"sub"));
#if !defined(_WIN32)
    for (const char16_t *link : {u"link_to_file", u"link_to_dir", u"dangling", u"fifo"})
        EXPECT_EQ(WQ_ITEM_OTHER, wq_dir_item_kind(u16(dir).c_str(), link)) << wq_utf16_to_utf8(link);
#endif
}

TEST(UtilDirItemKind, ZeroWhereTheListingWouldNameNothing) {
    wqtest::TempDir tmp;
    fs::create_directories(fs::u8path(tmp.sub("d/sub")));
    // Because this file exists, sub/inner must give 0 for its separator and not for absence. It
    // also serves below as a directory path that names a file.
    std::ofstream(fs::u8path(tmp.sub("d/sub/inner"))) << "x";
    const std::u16string dir = u16(tmp.sub("d"));
    struct Case {
        const char *what;
        // Held by value, since u16 returns a temporary whose buffer would be gone once the table
        // is built.
        std::u16string dir;
        const char16_t *name;
    };
    const std::vector<Case> cases = {
        {"missing entry", dir, u"missing"},
        {"empty name", dir, u""},
        {"null name", dir, nullptr},
        {"dot", dir, u"."},
        {"dot dot", dir, u".."},
        {"name with a separator", dir, u"sub/inner"},
        {"missing directory", u16(tmp.sub("none")), u"sub"},
        {"a file as the directory", u16(tmp.sub("d/sub/inner")), u"x"},
        {"empty directory name", u"", u"sub"},
    };
    for (const Case &c : cases) EXPECT_EQ(0, wq_dir_item_kind(c.dir.c_str(), c.name)) << c.what;
    // Kept out of the table because a std::u16string cannot stand for a null pointer.
    EXPECT_EQ(0, wq_dir_item_kind(nullptr, u"sub"));
#if !defined(_WIN32)
    // A directory that is itself a link is not listed, so nothing in it is named.
    fs::create_directory_symlink(tmp.sub("d"), tmp.sub("link"));
    std::vector<wq_dir_item> items;
    EXPECT_NE(0, wq_list_directory(u16(tmp.sub("link")).c_str(), &items));
    EXPECT_EQ(0, wq_dir_item_kind(u16(tmp.sub("link")).c_str(), u"sub"));
#endif
}

} // namespace
