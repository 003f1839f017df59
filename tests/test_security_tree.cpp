// The cache's tree belongs to its user alone and the library stays inside it:
// directories 0700 and files and shared objects 0600 whatever the umask; a link
// planted in the tree is never followed by a deletion, an eviction or a write;
// records naming paths outside the root are never opened or deleted.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/rel_keys.h"
#include "helpers/rel_tree.h"
#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"

namespace fs = std::filesystem;
using namespace wqtest_rel;

namespace {

#if !defined(_WIN32)
unsigned mode_of(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return 07777;
    return st.st_mode & 07777;
}
#endif

class SecurityTree : public ::testing::Test {
protected:
    void SetUp() override {
        // Levels that do not exist yet: the library makes all of them.
        wqcfg_set_cache_dir(tmp.sub("home/cache/wq").c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        wq_set_trace_level(0);
        wq_set_trace_hook([](int, const char *, void *) {}, nullptr);
        unsetenv("WQCACHE_TEST_FREE_BYTES");
    }
    void TearDown() override {
        wqcache_cleanup();
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }

    std::string level1(uint32_t k) const { return key_level1(root, k); }
    std::string level2(uint32_t k) const { return key_level2(root, k); }
    std::string data_path(uint32_t k) const { return key_data_path(root, k); }
    int write_key(uint32_t k) { return store_key(k); }

    // Two keys whose data files share no directory level with each other.
    void two_keys_apart(uint32_t &a, uint32_t &b) const {
        a = 1;
        for (b = 2; level1(b) == level1(a); ++b) {}
    }

    wqtest::TempDir tmp;
    std::string root;
};

TEST_F(SecurityTree, PrivateModesWhateverTheUmask) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: Windows keeps no POSIX modes, the profile's ACL guards the tree";
#else
    const mode_t old = umask(0);
    // Small limit: evictions and compactions write the index anew.
    setenv("WQCACHE_TEST_FREE_BYTES", "400000", 1);
    ASSERT_EQ(0, wqcache_init());
    for (uint32_t k = 0; k < 40; ++k) write_key(k);
    umask(old);

    for (const std::string &dir : {tmp.sub("home"), tmp.sub("home/cache"), root})
        EXPECT_EQ(0700u, mode_of(dir)) << dir;
    int files = 0, dirs = 0;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (e.is_symlink()) {
            ADD_FAILURE() << "link in the tree: " << p;
        } else if (e.is_directory()) {
            EXPECT_EQ(0700u, mode_of(p)) << p;
            ++dirs;
        } else {
            EXPECT_EQ(0600u, mode_of(p)) << p;
            ++files;
        }
    }
    EXPECT_GE(files, 3);   // the index and data files
    EXPECT_GE(dirs, 4);
    // The shared state is one of those files; nothing goes to /dev/shm.
    EXPECT_EQ(0600u, mode_of(root + "/wqcache.shm"));
    for (const char *name : {"wqcache_pending_shared_data", "wqcacheindexmutex"})
        EXPECT_FALSE(wqtest::shared_object_exists(wq_shared_object_name(name))) << name;
#endif
}

// Links planted at each level of the tree, to directories and files outside
// it that hold what the cache's own files would be called.
TEST_F(SecurityTree, PlantedLinksAreNeverFollowed) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: making symbolic links takes a privilege on Windows";
#else
    ASSERT_EQ(0, wqcache_init());
    uint32_t a, b;
    two_keys_apart(a, b);
    uint32_t c = b + 1;
    while (level1(c) == level1(a) || level1(c) == level1(b)) ++c;
    for (uint32_t k : {a, b, c}) ASSERT_EQ(0, write_key(k));
    ASSERT_EQ(0, wqcache_cleanup());

    // Outside: a copy of the tree's layout, every file precious.
    const std::string outside = tmp.sub("outside");
    auto plant_outside = [&](const std::string &path) {
        const std::string copy = outside + path.substr(root.size());
        fs::create_directories(fs::path(copy).parent_path());
        wqtest::write_file(copy, "precious");
        return copy;
    };
    // a: its first level is a link to the outside copy; b: its second level;
    // c: its data file; and the name the compaction writes its new index to.
    const std::string copy_a = plant_outside(data_path(a));
    fs::remove_all(level1(a));
    fs::create_directory_symlink(outside + level1(a).substr(root.size()), level1(a));
    const std::string copy_b = plant_outside(data_path(b));
    fs::remove_all(level2(b));
    fs::create_directory_symlink(outside + level2(b).substr(root.size()), level2(b));
    const std::string copy_c = plant_outside(data_path(c));
    fs::remove(data_path(c));
    fs::create_symlink(copy_c, data_path(c));
    const std::string copy_tmp = plant_outside(root + "/wqcache.idx.tmp");
    fs::create_symlink(copy_tmp, root + "/wqcache.idx.tmp");
    const std::vector<std::string> copies{copy_a, copy_b, copy_c, copy_tmp};

    // Every append evicts the oldest third and compacts.
    setenv("WQCACHE_TEST_FREE_BYTES", "1", 1);
    ASSERT_EQ(0, wqcache_init());
    // A new object whose data file would land behind a's link is refused.
    uint32_t d = c + 1;
    while (level1(d) != level1(a)) ++d;
    EXPECT_EQ(-1, write_key(d));
    EXPECT_FALSE(wqtest::file_exists(outside + data_path(d).substr(root.size()))) << "written behind a link";
    // c is written anew where its link was.
    for (uint32_t k = 1000; k < 1006; ++k) write_key(k);
    for (uint32_t k : {a, b, c}) {
        const WQCacheDesc desc = key_desc(k);
        void *h = nullptr;
        EXPECT_EQ(Cache_Not_Open, wqcache_open(&desc, 0, &h)) << "not evicted: " << k;
    }
    for (const std::string &copy : copies) EXPECT_EQ("precious", wqtest::read_file(copy)) << copy;

    // The index file itself a link: the next load replaces the link.
    ASSERT_EQ(0, wqcache_cleanup());
    unsetenv("WQCACHE_TEST_FREE_BYTES");
    const std::string copy_index = plant_outside(root + "/wqcache.idx");
    fs::remove(root + "/wqcache.idx");
    fs::create_symlink(copy_index, root + "/wqcache.idx");
    ASSERT_EQ(0, wqcache_init());
    EXPECT_EQ(0, write_key(2000));
    EXPECT_EQ("precious", wqtest::read_file(copy_index));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(root + "/wqcache.idx")));

    // Emptying the cache never enters the links, and leaves them: a link is
    // nothing the cache makes, whatever its name.
    EXPECT_EQ(-1, wqcache_delete_dir());
    for (const std::string &copy : copies) EXPECT_EQ("precious", wqtest::read_file(copy)) << copy;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(level1(a))));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(level2(b))));
#endif
}

// Every record names a path outside the root in its name field; the library
// builds its paths from the root and the descriptor alone.
TEST_F(SecurityTree, RecordNamesOutsideTheRootAreNeitherOpenedNorDeleted) {
    const std::string outside = tmp.sub("victim");
    fs::create_directories(outside);
    std::string file = std::string(index_header_size, '\0');
    file[4] = (char)index_minor_version;
    file[5] = (char)index_main_version;
    std::vector<std::string> victims;
    for (uint32_t k = 0; k < 6; ++k) {
        const std::string victim = outside + "/" + std::to_string(k) + ".dat";
        wqtest::write_file(victim, std::string(key_size(k), 'v'));
        victims.push_back(victim);
        std::string rec(index_record_size, '\0');
        rec[0] = (char)0xFF;
        const WQCacheDesc d = key_desc(k);
        memcpy(&rec[1], d.file_id, 32);
        const uint32_t size = key_size(k);
        memcpy(&rec[34], &size, 4);
        const int64_t t = 1000 + k;
        memcpy(&rec[43], &t, 8);
        // The name: the victim's path, and for some, a climb out of the root.
        const std::u16string name = wq_utf8_to_utf16(k % 2 ? victim.c_str() : ("../../../victim/" + std::to_string(k) + ".dat").c_str());
        memcpy(&rec[51], name.data(), std::min<size_t>(name.size() * 2, 256));
        file += rec;
    }
    fs::create_directories(root);
    wqtest::write_file(root + "/wqcache.idx", file);
    // Under a small limit the load evicts and compacts.
    setenv("WQCACHE_TEST_FREE_BYTES", "1", 1);
    ASSERT_EQ(0, wqcache_init());
    for (uint32_t k = 0; k < 6; ++k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 0, &h);
        // No data file of its own: never ready with the victim's bytes.
        EXPECT_NE(Cache_R_Ready, r) << k;
        if (h) {
            unsigned char *data = nullptr;
            cache_head head;
            EXPECT_TRUE(wqcache_read(h, &head, &data) != 0 || data == nullptr) << k;
            wqcache_release(h, 0);
        }
    }
    write_key(100);
    EXPECT_EQ(-1, wqcache_delete_dir());
    for (const std::string &v : victims) EXPECT_TRUE(wqtest::file_exists(v)) << v;
}

} // namespace
