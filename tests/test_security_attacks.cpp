// Attacks on the cache's tree, each against a fresh root beside an "outside"
// directory of precious files: a root or a level of another user, a root open
// to others, links planted at every level and under every name the cache
// writes, a link swapped in while writes run, emptying a root that holds other
// files, closed standard descriptors, and a root that is not UTF-8. After each,
// the outside is exactly as it was, and the case checks what stayed in the root.
#include <ctype.h>
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "helpers/rel_keys.h"
#include "helpers/rel_tree.h"
#include "orb_conf_wqcache.h"
#include "support/hex.h"
#include "support/spawned.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

namespace fs = std::filesystem;
using namespace wqtest_rel;

namespace {

// Every name under dir (links not followed) with its kind and, for files and
// links, what they hold.
std::map<std::string, std::string> snapshot(const std::string &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status();
        const std::string rel = it->path().string().substr(dir.size());
        if (fs::is_symlink(st)) {
            out[rel] = "link:" + fs::read_symlink(it->path(), ec).string();
        } else if (fs::is_regular_file(st)) {
            out[rel] = "file:" + wqtest::read_file(it->path().string());
        } else {
            out[rel] = "dir";
        }
    }
    return out;
}

struct Line {
    int level;
    std::string text;
};

class Room;

struct Attack {
    const char *name;
    std::function<void(Room &)> run;
};

void PrintTo(const Attack &a, std::ostream *os) { *os << a.name; }

class Room : public ::testing::TestWithParam<Attack> {
public:
    std::string root;
    std::string outside;
    std::vector<Line> lines;

    void SetUp() override {
        root = tmp.sub("root");
        outside = tmp.sub("outside");
        // A copy of the tree's layout, every file in it precious.
        fs::create_directories(outside + "/ab");
        for (const char *f : {"/wqcache.idx", "/wqcache.idx.tmp", "/precious", "/ab/precious"})
            wqtest::write_file(outside + f, "precious");
        before = snapshot(outside);
        wqcfg_set_cache_dir(root.c_str());
        wq_set_trace_level(1);
        wq_set_trace_hook(
            [](int level, const char *text, void *ctx) {
                static_cast<Room *>(ctx)->lines.push_back(Line{level, text});
            },
            this);
        unsetenv("WQCACHE_TEST_FREE_BYTES");
    }
    void TearDown() override {
        wqcache_cleanup();
        unsetenv("WQCACHE_TEST_FREE_BYTES");
        wq_set_trace_hook(nullptr, nullptr);
        wq_set_trace_level(0);
        wqcfg_set_cache_dir(nullptr);
        EXPECT_EQ(before, snapshot(outside)) << "something outside the cache's files changed";
    }

    bool has_line(int level, const std::string &part) const {
        for (const Line &l : lines)
            if (l.level == level && l.text.find(part) != std::string::npos) return true;
        return false;
    }
    std::string all_lines() const {
        std::string s;
        for (const Line &l : lines) s += std::to_string(l.level) + " " + l.text + "\n";
        return s;
    }

    std::string level1(uint32_t k) const { return key_level1(root, k); }
    std::string level2(uint32_t k) const { return key_level2(root, k); }
    std::string data_path(uint32_t k) const { return key_data_path(root, k); }
    int write_key(uint32_t k) { return store_key(k); }
    // The stored bytes of k, "" when none can be read.
    std::string read_key(uint32_t k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 0, &h);
        std::string out;
        cache_head head;
        unsigned char *data = nullptr;
        if (r == Cache_R_Ready && wqcache_read(h, &head, &data) == 0 && data)
            out.assign((const char *)data, head.compress_data_size);
        if (h) wqcache_release(h, 0);
        return out;
    }
    // A path of the test's own, beside the root and the outside.
    std::string work(const std::string &name) const { return tmp.sub(name); }
    std::string key_bytes(uint32_t k) const {
        std::string s(key_size(k), '\0');
        fill_key_bytes(k, (unsigned char *)&s[0], (uint32_t)s.size());
        return s;
    }
    // Keys whose data files share key 1's leaf directory.
    std::vector<uint32_t> keys_in_leaf_of_1(size_t n) const {
        std::vector<uint32_t> ks;
        const unsigned char b = key_desc(1).file_id[0];
        for (uint32_t k = 1; ks.size() < n && k < 200000; ++k)
            if (key_desc(k).file_id[0] == b) ks.push_back(k);
        return ks;
    }

private:
    wqtest::TempDir tmp;
    std::map<std::string, std::string> before;
};

#if !defined(_WIN32)
// A second user of the machine, made once; 0 when there can be none (not root).
uid_t other_uid(std::string *why) {
    if (geteuid() != 0) {
        *why = "needs root, to make a second user and give it a directory";
        return 0;
    }
    const char *name = "wqcache_sec";
    struct passwd *pw = getpwnam(name);
    if (!pw) {
        WQ_Process *p = wqtest::spawn_program("/usr/sbin/useradd", {"-M", "-N", "-r", "-s", "/usr/sbin/nologin", name});
        int code = -1;
        if (p) {
            wq_process_wait(p, 30000, &code);
            wq_process_free(p);
        }
        pw = getpwnam(name);   // another test process may have made it meanwhile
    }
    if (!pw || pw->pw_uid == 0) {
        *why = "useradd could not make a second user";
        return 0;
    }
    return pw->pw_uid;
}

void chown_to(const std::string &path, uid_t uid) { ASSERT_EQ(0, lchown(path.c_str(), uid, (gid_t)-1)) << path; }

unsigned mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
}

// Writes what a load or an append would and reads it back; every planted link
// must have been refused or replaced, and no key may read the outside's bytes.
void exercise(Room &r, const std::vector<uint32_t> &keys) {
    for (uint32_t k : keys) {
        (void)r.write_key(k);
        const std::string got = r.read_key(k);
        EXPECT_NE("precious", got) << k;
        if (!got.empty()) {
            EXPECT_EQ(r.key_bytes(k), got) << k;
        }
    }
}

// The swaps the swapper has counted so far (its file is replaced in one step).
long swaps_so_far(const std::string &count) {
    const std::string s = wqtest::read_file(count);
    return s.empty() ? -1 : atol(s.c_str());
}

// Writes the keys again and again, emptying the cache between rounds, while a
// swapper swaps a link to `target` in under dir/name and out again. The rounds
// start once the swapper runs and go on until it has swapped many times during
// them (and at least k_rounds were written), however the scheduler shares the
// cores out: the swaps always meet the writes.
void write_while_swapped(Room &r, const std::string &dir, const std::string &name, const std::string &target,
                         const std::vector<uint32_t> &keys) {
    const int k_rounds = 200;
    const long k_swaps = 10000;
    const std::string count = r.work("swaps"), stop = r.work("stop");
    wqtest::Spawned swapper("sec_probe", {"swap", dir, name, target, count, stop});
    ASSERT_TRUE(swapper.started());
    ASSERT_TRUE(wqtest::wait_until([&] { return swaps_so_far(count) >= 0; })) << "the swapper did not start";
    const long before = swaps_so_far(count);
    int rounds = 0;
    const bool met = wqtest::wait_until([&] {
        exercise(r, keys);
        (void)wqcache_delete_dir();
        ++rounds;
        return rounds >= k_rounds && swaps_so_far(count) - before >= k_swaps;
    }, 60000, 0);
    const long during = swaps_so_far(count) - before;
    wqtest::write_file(stop, "");
    EXPECT_EQ(0, swapper.wait()) << "the swapper never swapped";
    EXPECT_TRUE(met) << "only " << during << " swaps in " << rounds << " rounds of writes";
    printf("%d rounds of writes met %ld swaps\n", rounds, during);
}
#endif

// Foreign names the emptying must leave, in the root and among its levels.
void plant_foreign(Room &r, uint32_t k) {
    fs::create_directories(r.level2(k));
    fs::create_directories(r.root + "/sub");
    wqtest::write_file(r.root + "/thesis.tex", "thesis");
    wqtest::write_file(r.root + "/sub/notes", "notes");
    wqtest::write_file(r.level1(k) + "/notes", "notes");
    // Names that look like the cache's, but are not quite: upper case, one digit
    // short, and a data file in another first byte's directory.
    const std::string id = wqtest::hex_of(key_desc(k).file_id, 32);
    std::string upper = id;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
#if !defined(_WIN32)
    // (Windows names are case-blind: there it would be the data file itself.)
    wqtest::write_file(r.level2(k) + "/" + upper + ".dat", "upper");
#endif
    wqtest::write_file(r.level2(k) + "/" + id.substr(1) + ".dat", "short");
    fs::create_directories(r.root + "/0/0z");
    wqtest::write_file(r.root + "/0/0z/" + id + ".dat", "elsewhere");
}

void expect_foreign_stayed(Room &r, uint32_t k) {
    const std::string id = wqtest::hex_of(key_desc(k).file_id, 32);
    std::string upper = id;
    for (char &c : upper) c = (char)toupper((unsigned char)c);
    EXPECT_EQ("thesis", wqtest::read_file(r.root + "/thesis.tex"));
    EXPECT_EQ("notes", wqtest::read_file(r.root + "/sub/notes"));
    EXPECT_EQ("notes", wqtest::read_file(r.level1(k) + "/notes"));
#if !defined(_WIN32)
    EXPECT_EQ("upper", wqtest::read_file(r.level2(k) + "/" + upper + ".dat"));
#endif
    EXPECT_EQ("short", wqtest::read_file(r.level2(k) + "/" + id.substr(1) + ".dat"));
    EXPECT_EQ("elsewhere", wqtest::read_file(r.root + "/0/0z/" + id + ".dat"));
    // What the cache made went; a level with nothing foreign in it went too.
    EXPECT_FALSE(wqtest::file_exists(r.data_path(k)));
    EXPECT_TRUE(r.has_line(1, "kept")) << r.all_lines();
}

// Fills the cache with keys 1..n, then plants foreign names beside them.
void fill_and_plant(Room &r, uint32_t n) {
    ASSERT_EQ(0, wqcache_init());
    for (uint32_t k = 1; k <= n; ++k) ASSERT_EQ(0, r.write_key(k));
    plant_foreign(r, 1);
}

// Directories of the cache's that held only its own files are gone.
void expect_own_levels_gone(Room &r, uint32_t from, uint32_t to) {
    for (uint32_t k = from; k <= to; ++k) {
        EXPECT_FALSE(wqtest::file_exists(r.data_path(k))) << k;
        const unsigned first = key_desc(k).file_id[0] >> 4;
        if (first != (unsigned)(key_desc(1).file_id[0] >> 4) && first != 0) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(r.level1(k)))) << k;
        }
    }
}

const Attack k_attacks[] = {
#if !defined(_WIN32)
    {"ForeignRoot",
     [](Room &r) {
         std::string why;
         const uid_t other = other_uid(&why);
         if (other == 0) GTEST_SKIP() << why;
         fs::create_directories(r.root);
         chown_to(r.root, other);
         EXPECT_EQ(-1, wqcache_init());
         EXPECT_TRUE(r.has_line(0, r.root + " belongs to uid " + std::to_string(other) + " (wqcache_sec)"))
             << r.all_lines();
         EXPECT_TRUE(fs::is_empty(r.root)) << "the library wrote into another user's root";
     }},
    {"ForeignLevel",
     [](Room &r) {
         std::string why;
         const uid_t other = other_uid(&why);
         if (other == 0) GTEST_SKIP() << why;
         fs::create_directories(r.level2(1));
         wqtest::write_file(r.level2(1) + "/planted", "theirs");
         chown_to(r.level2(1), other);
         EXPECT_EQ(-1, wqcache_init());
         EXPECT_TRUE(r.has_line(0, r.level2(1) + " belongs to uid " + std::to_string(other))) << r.all_lines();
         EXPECT_EQ("theirs", wqtest::read_file(r.level2(1) + "/planted"));
         EXPECT_FALSE(wqtest::file_exists(r.root + "/wqcache.idx"));
     }},
    {"ForeignDataFile",
     [](Room &r) {
         // Planted by another user while the root was open to others: it may
         // still hold it open and change it, so its bytes are never served.
         std::string why;
         const uid_t other = other_uid(&why);
         if (other == 0) GTEST_SKIP() << why;
         ASSERT_EQ(0, wqcache_init());
         ASSERT_EQ(0, r.write_key(1));
         wqcache_cleanup();
         wqtest::write_file(r.data_path(1), std::string(key_size(1), 'X'));
         chown_to(r.data_path(1), other);
         ASSERT_EQ(0, wqcache_init());
         EXPECT_EQ("", r.read_key(1));
     }},
    {"WideModes",
     [](Room &r) {
         fs::create_directories(r.root);
         ASSERT_EQ(0, chmod(r.root.c_str(), 0777));
         ASSERT_EQ(0, wqcache_init());
         EXPECT_EQ(0700u, mode_of(r.root));
         EXPECT_TRUE(r.has_line(0, r.root + " was writable by others (mode 0777): tightened to 0700")) << r.all_lines();
         ASSERT_EQ(0, r.write_key(1));
         EXPECT_EQ(0700u, mode_of(r.level1(1)));
         EXPECT_EQ(0700u, mode_of(r.level2(1)));
         EXPECT_EQ(0600u, mode_of(r.data_path(1)));
     }},
    {"LinkAsIndexFile",
     [](Room &r) {
         fs::create_directories(r.root);
         fs::create_symlink(r.outside + "/wqcache.idx", r.root + "/wqcache.idx");
         ASSERT_EQ(0, wqcache_init());
         exercise(r, {1, 2, 3});
         EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r.root + "/wqcache.idx")));
     }},
    {"LinkAsTemporaryIndex",
     [](Room &r) {
         fs::create_directories(r.root);
         fs::create_symlink(r.outside + "/wqcache.idx.tmp", r.root + "/wqcache.idx.tmp");
         // Every append evicts and compacts through the temporary index.
         setenv("WQCACHE_TEST_FREE_BYTES", "1", 1);
         ASSERT_EQ(0, wqcache_init());
         exercise(r, {1, 2, 3, 4});
     }},
    {"LinkAsDataFile",
     [](Room &r) {
         fs::create_directories(r.level2(1));
         fs::create_symlink(r.outside + "/precious", r.data_path(1));
         ASSERT_EQ(0, wqcache_init());
         exercise(r, {1});
         // A name taken is never replaced, nor written through: the link stays a link.
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(r.data_path(1))));
     }},
    {"LinkAsLeafDirectory",
     [](Room &r) {
         fs::create_directories(r.level1(1));
         fs::create_symlink(r.outside + "/ab", r.level2(1));
         ASSERT_EQ(0, wqcache_init());
         exercise(r, r.keys_in_leaf_of_1(3));
     }},
    {"LinkAsFirstLevel",
     [](Room &r) {
         fs::create_directories(r.root);
         fs::create_symlink(r.outside, r.level1(1));
         ASSERT_EQ(0, wqcache_init());
         exercise(r, {1});
         (void)wqcache_delete_dir();
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(r.level1(1))));
     }},
    {"LinkSwappedForLeafWhileWriting",
     [](Room &r) {
         ASSERT_EQ(0, wqcache_init());
         ASSERT_EQ(0, r.write_key(1));
         const std::string leaf = r.level2(1);
         const size_t sep = leaf.rfind('/');
         write_while_swapped(r, leaf.substr(0, sep), leaf.substr(sep + 1), r.outside + "/ab",
                             r.keys_in_leaf_of_1(6));
     }},
    {"LinkSwappedForDataFileWhileWriting",
     [](Room &r) {
         ASSERT_EQ(0, wqcache_init());
         ASSERT_EQ(0, r.write_key(1));
         const std::string file = r.data_path(1);
         const size_t sep = file.rfind('/');
         write_while_swapped(r, file.substr(0, sep), file.substr(sep + 1), r.outside + "/precious", {1});
     }},
    {"ClosedStandardDescriptors",
     [](Room &r) {
         const std::string env = "WQCACHE_DIR=" + r.root;
         EXPECT_EQ(0, wqtest::run_helper("sec_probe", {"closed-stdio"}, {env}));
         // The segment and the index are sound for the next process.
         ASSERT_EQ(0, wqcache_init());
         EXPECT_EQ(r.key_bytes(1), r.read_key(1));
         EXPECT_EQ(0, r.write_key(2));
         EXPECT_EQ(r.key_bytes(2), r.read_key(2));
     }},
    {"RootNotUtf8",
     [](Room &r) {
         // Shown with its bytes escaped: a backslash stays one, unless it would
         // look like the start of an escape.
         const std::string bad = r.root + "/a\\b\\x41\xff\xfe";
         wqcfg_set_cache_dir(bad.c_str());
         EXPECT_EQ(-1, wqcache_init());
         EXPECT_TRUE(r.has_line(0, "/a\\b\\x5cx41\\xff\\xfe is not valid UTF-8")) << r.all_lines();
         EXPECT_FALSE(fs::exists(r.root)) << "a directory was made for a root that is not UTF-8";
     }},
#endif
    {"RootCannotBeMade",
     [](Room &r) {
         wqtest::write_file(r.root, "a file where the root should be");
         wqcfg_set_cache_dir((r.root + "/wq").c_str());
         EXPECT_EQ(-1, wqcache_init());
         EXPECT_TRUE(r.has_line(0, "wqcache: cache root " + r.root + "/wq" +
                                       " can be neither made nor resolved: "))
             << r.all_lines();
         EXPECT_EQ("a file where the root should be", wqtest::read_file(r.root));
     }},
    {"DeleteDirLeavesForeignNames",
     [](Room &r) {
         fill_and_plant(r, 20);
         EXPECT_EQ(-1, wqcache_delete_dir());
         expect_foreign_stayed(r, 1);
         expect_own_levels_gone(r, 2, 20);
         EXPECT_TRUE(wqtest::file_exists(r.root + "/wqcache.idx"));
     }},
    {"OldVersionCleanupLeavesForeignNames",
     [](Room &r) {
         fill_and_plant(r, 20);
         wqcache_cleanup();
         wqtest::write_file(r.root + "/wqcache.idx", std::string("\0\0\0\0\x01\x01\0\0", 8));
         ASSERT_EQ(0, wqcache_init());
         expect_foreign_stayed(r, 1);
         expect_own_levels_gone(r, 2, 20);
         EXPECT_EQ(8u, wqtest::read_file(r.root + "/wqcache.idx").size());
     }},
    {"EmptyIndexInAUsersDirectory",
     [](Room &r) {
         // An empty "wqcache.idx" in a directory of the user's: the put that
         // follows throws away the cache's names, and only those.
         fs::create_directories(r.root + "/sub");
         wqtest::write_file(r.root + "/thesis.tex", "thesis");
         wqtest::write_file(r.root + "/sub/notes", "notes");
         wqtest::write_file(r.root + "/wqcache.idx", "");
         ASSERT_EQ(0, wqcache_init());
         EXPECT_EQ(0, r.write_key(1));
         EXPECT_EQ("thesis", wqtest::read_file(r.root + "/thesis.tex"));
         EXPECT_EQ("notes", wqtest::read_file(r.root + "/sub/notes"));
     }},
};

TEST_P(Room, AttackTouchesNothingOutsideTheCache) { GetParam().run(*this); }

INSTANTIATE_TEST_SUITE_P(Attacks, Room, ::testing::ValuesIn(k_attacks),
                         [](const ::testing::TestParamInfo<Attack> &i) { return std::string(i.param.name); });

} // namespace
