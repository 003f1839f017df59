// What the Windows platform layer gives beyond the portable tests: the default
// cache root, named objects in the session's namespace and their lifetime, files
// that others may rename over or delete while they are open, the code of a
// killed process, and call stacks.
#if defined(_WIN32)

#include <gtest/gtest.h>

#include <windows.h>

#include <errno.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "test_util_child.h"

namespace fs = std::filesystem;

namespace {

std::wstring wide(const std::string &s) {
    std::u16string u = wq_utf8_to_utf16(s.c_str());
    return std::wstring(u.begin(), u.end());
}

std::u16string u16(const std::string &s) { return wq_utf8_to_utf16(s.c_str()); }

std::string native(std::string p) {
    for (char &c : p)
        if (c == '/') c = '\\';
    return p;
}

bool mapping_exists(const std::string &name) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, wide(name).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

bool mutex_exists(const std::string &name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide(name).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

class PlatformWin : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("root");
        fs::create_directories(root);
        wqcfg_set_cache_dir(root.c_str());
    }
    void TearDown() override { wqcfg_set_cache_dir(nullptr); }

    wqtest::TempDir tmp;
    std::string root;
};

TEST_F(PlatformWin, DefaultRootIsUnderLocalAppData) {
    const std::string report = tmp.sub("report");
    struct Case {
        std::vector<std::string> env;
        std::string expected;
    } cases[] = {
        {{"WQCACHE_DIR=", "LOCALAPPDATA=" + tmp.sub("local"), "USERPROFILE=" + tmp.sub("profile")},
         tmp.sub("local/orb_conf/wqcache")},
        {{"WQCACHE_DIR=", "LOCALAPPDATA=relative", "USERPROFILE=" + tmp.sub("profile")},
         tmp.sub("profile/AppData/Local/orb_conf/wqcache")},
        {{"WQCACHE_DIR=" + tmp.sub("given//"), "LOCALAPPDATA=" + tmp.sub("local")}, tmp.sub("given")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        ASSERT_EQ(0, wqtest::run_helper("util_probe", {"cache-dir", report}, c.env));
        EXPECT_EQ(native(c.expected), wqtest::read_file(report));
        EXPECT_TRUE(fs::is_directory(c.expected));
    }
}

TEST_F(PlatformWin, TwoSpellingsOfOneRootMeet) {
    const std::string a = root + "/./sub/../";
    const std::string b = native(root);
    wqcfg_set_cache_dir(a.c_str());
    const std::string name_a = wq_shared_object_name("wqtest_win_name");
    EXPECT_EQ(b, wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode()));
    wqcfg_set_cache_dir(b.c_str());
    EXPECT_EQ(name_a, wq_shared_object_name("wqtest_win_name"));
}

TEST_F(PlatformWin, ObjectNamesAreInTheSessionNamespaceWithTheRootDigest) {
    const std::string name = wq_shared_object_name("wqtest_win_name");
    const std::string prefix = "Local\\wqtest_win_name.";
    ASSERT_EQ(0, name.compare(0, prefix.size(), prefix)) << name;
    const std::string digest = name.substr(prefix.size());
    EXPECT_EQ(16u, digest.size());
    EXPECT_EQ(std::string::npos, digest.find_first_not_of("0123456789abcdef"));

    wqcfg_set_cache_dir(tmp.sub("other").c_str());
    EXPECT_NE(name, wq_shared_object_name("wqtest_win_name"));
}

TEST_F(PlatformWin, MutexIsANamedObjectThatEndsWithItsLastHandle) {
    const char *k_name = "wqtest_win_mutex";
    const std::string system_name = wq_shared_object_name(k_name);
    {
        WQ_Mutex m(k_name);
        ASSERT_TRUE(m.lock());
        EXPECT_TRUE(mutex_exists(system_name));
        HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, wide(system_name).c_str());
        ASSERT_NE(nullptr, h);
        // Another owner cannot have it while this process holds it.
        DWORD other = 0;
        std::thread t([&] { other = WaitForSingleObject(h, 0); });
        t.join();
        EXPECT_EQ((DWORD)WAIT_TIMEOUT, other);
        m.unlock();
        CloseHandle(h);
    }
    EXPECT_FALSE(mutex_exists(system_name));
}

TEST_F(PlatformWin, SegmentLivesWhileAProcessHoldsItAndEndsWithTheLastOne) {
    const char *k_segment = "wqtest_win_segment";
    const std::string system_name = wq_shared_object_name(k_segment);
    WQ_Mutex mutex("wqtest_util_segment_mutex");
    bool created = false;
    void *slots = nullptr, *room = nullptr;
    WQ_Shared_Segment *seg;
    {
        WQ_Mutex_Hold g(mutex);
        seg = wq_shared_attach(k_segment, 65536, 4096, &created, &slots, &room);
    }
    ASSERT_NE(nullptr, seg);
    EXPECT_TRUE(created);
    ASSERT_NE(nullptr, slots);
    ASSERT_NE(nullptr, room);
    EXPECT_TRUE(mapping_exists(system_name));
    EXPECT_TRUE(mapping_exists(system_name + ".room"));

    // A child attaches beside us and is killed while attached: its handles go
    // with it, and ours keep the mapping.
    const std::string hold = tmp.sub("hold");
    wqtest::Util_Child child({"segment", k_segment, tmp.sub("report"), hold, "x"}, {"WQCACHE_DIR=" + root});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(hold + ".ready"));
    child.kill();
    EXPECT_EQ(128 + 9, child.wait());
    EXPECT_TRUE(mapping_exists(system_name));

    {
        WQ_Mutex_Hold g(mutex);
        wq_shared_detach(seg);
    }
    EXPECT_FALSE(mapping_exists(system_name));
    EXPECT_FALSE(mapping_exists(system_name + ".room"));

    // The next one to attach is alone again and finds the regions cleared.
    {
        WQ_Mutex_Hold g(mutex);
        seg = wq_shared_attach(k_segment, 65536, 4096, &created, &slots, &room);
    }
    ASSERT_NE(nullptr, seg);
    EXPECT_TRUE(created);
    ASSERT_NE(nullptr, slots);
    EXPECT_EQ(0, ((unsigned char *)slots)[0]);
    WQ_Mutex_Hold g(mutex);
    wq_shared_detach(seg);
}

// A mapping under our name that someone else made smaller than ours: a handle
// without regions, as for an object too small on POSIX.
TEST_F(PlatformWin, SmallerMappingUnderTheNameGivesAHandleWithoutRegions) {
    const char *k_segment = "wqtest_win_segment";
    const std::string system_name = wq_shared_object_name(k_segment);
    HANDLE planted = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 100, wide(system_name).c_str());
    ASSERT_NE(nullptr, planted);
    WQ_Mutex mutex("wqtest_util_segment_mutex");
    bool created = true;
    void *slots = &created, *room = &created;
    WQ_Shared_Segment *seg;
    {
        WQ_Mutex_Hold g(mutex);
        seg = wq_shared_attach(k_segment, 65536, 4096, &created, &slots, &room);
    }
    ASSERT_NE(nullptr, seg);
    EXPECT_FALSE(created);
    EXPECT_EQ(nullptr, slots);
    EXPECT_EQ(nullptr, room);
    {
        WQ_Mutex_Hold g(mutex);
        wq_shared_detach(seg);
    }
    CloseHandle(planted);
    EXPECT_FALSE(mapping_exists(system_name));
}

// Compaction renames a new index over the old one; others open files only for
// one operation, without a sharing restriction, so that a file may be deleted
// while another reader still has it open.
TEST_F(PlatformWin, FilesAreRenamedOverAndDeletedWhileOpen) {
    const std::u16string path = u16(tmp.sub("index")), next = u16(tmp.sub("index.new"));
    wqtest::write_file(tmp.sub("index"), "old");
    wqtest::write_file(tmp.sub("index.new"), "new");

    // Another opener reads and writes meanwhile, and the source of a rename may be open.
    WQ_FILE *src = wq_fopen(next.c_str(), "rb");
    ASSERT_NE(nullptr, src);
    EXPECT_EQ(0, wq_rename_file(next.c_str(), path.c_str()));
    EXPECT_EQ(0, wq_fclose(src));
    EXPECT_EQ("new", wqtest::read_file(tmp.sub("index")));
    EXPECT_FALSE(fs::exists(tmp.sub("index.new")));

    WQ_FILE *r = wq_fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, r);
    WQ_FILE *w = wq_fopen(path.c_str(), "r+b");
    ASSERT_NE(nullptr, w);
    EXPECT_EQ(0, wq_remove_file(path.c_str()));
    // The open handles still read what the file held.
    char buf[4] = {0};
    EXPECT_EQ(3u, wq_fread(buf, 3, r));
    EXPECT_STREQ("new", buf);
    EXPECT_EQ(0, wq_fclose(r));
    EXPECT_EQ(0, wq_fclose(w));
    EXPECT_FALSE(fs::exists(tmp.sub("index")));
    EXPECT_EQ(-1, wq_remove_file(path.c_str()));
    EXPECT_EQ(WQ_ENOENT, wq_errno());
}

// Tests fill one process's disk with a size limit: writes stop at it with EFBIG.
TEST_F(PlatformWin, FileSizeLimitStopsWritesAndTruncation) {
    const std::u16string path = u16(tmp.sub("limited"));
    ASSERT_EQ(0, wq_limit_file_size(10));
    WQ_FILE *f = wq_fopen(path.c_str(), "w+b");
    ASSERT_NE(nullptr, f);
    EXPECT_EQ(6u, wq_fwrite("012345", 6, f));
    EXPECT_EQ(4u, wq_fwrite("6789abc", 7, f));  // what fits is written
    EXPECT_EQ(EFBIG, wq_errno());
    EXPECT_EQ(0u, wq_fwrite("x", 1, f));
    EXPECT_EQ(EFBIG, wq_errno());
    EXPECT_EQ(-1, wq_ftruncate(f, 11));
    EXPECT_EQ(EFBIG, wq_errno());
    EXPECT_EQ(0, wq_ftruncate(f, 4));
    EXPECT_EQ(0, wq_limit_file_size(UINT64_MAX));
    EXPECT_EQ(0, wq_fseek(f, 0, SEEK_END));
    EXPECT_EQ(3u, wq_fwrite("xyz", 3, f));
    EXPECT_EQ(0, wq_fclose(f));
    EXPECT_EQ("0123xyz", wqtest::read_file(tmp.sub("limited")));
}

TEST_F(PlatformWin, ErrorsReadAsErrnoValues) {
    EXPECT_EQ(nullptr, wq_fopen(u16(tmp.sub("absent/file")).c_str(), "rb"));
    EXPECT_EQ(WQ_ENOENT, wq_errno());
    EXPECT_EQ(nullptr, wq_fopen(u16(tmp.sub("absent")).c_str(), "rb"));
    EXPECT_EQ(WQ_ENOENT, wq_errno());
    EXPECT_NE(std::string(), wq_strerror(WQ_ENOENT));
}

TEST_F(PlatformWin, FreeSpaceOfTheVolume) {
    uint64_t free_bytes = 0;
    _putenv_s("WQCACHE_TEST_FREE_BYTES", "");
    ASSERT_EQ(0, wq_disk_free_bytes(u16(root).c_str(), &free_bytes));
    EXPECT_GT(free_bytes, 0u);
    EXPECT_EQ(-1, wq_disk_free_bytes(u16(tmp.sub("absent/deeper")).c_str(), &free_bytes));
}

// A caller that loads the cache DLL finds the thirteen functions at their ordinals
// and under their names; the index mutex lives with the DLL and ends when it is
// unloaded.
TEST_F(PlatformWin, CacheDllExportsByOrdinalAndEndsItsMutexWhenUnloaded) {
    const char *const names[] = {"wqcache_generate_desc", "wqcache_get_desc",       "wqcache_open",
                                 "wqcache_query_status",  "wqcache_read",           "wqcache_read_raw_data",
                                 "wqcache_write",         "wqcache_write_raw_data", "wqcache_reference",
                                 "wqcache_release",       "wqcache_init",           "wqcache_cleanup",
                                 "wqcache_delete_dir"};
    const std::string mutex_name = wq_shared_object_name("wqcacheindexmutex");
    EXPECT_FALSE(mutex_exists(mutex_name));
    HMODULE dll = LoadLibraryW(wide(native(std::string(WQ_TEST_BIN_DIR) + "/orb_conf_wqcache.dll")).c_str());
    ASSERT_NE(nullptr, dll);
    for (int i = 0; i < 13; ++i) {
        FARPROC by_ordinal = GetProcAddress(dll, MAKEINTRESOURCEA(i + 1));
        EXPECT_NE(nullptr, by_ordinal) << names[i];
        EXPECT_EQ(by_ordinal, GetProcAddress(dll, names[i])) << names[i];
    }
    typedef int32_t (*Call)();
    Call init = reinterpret_cast<Call>(reinterpret_cast<void *>(GetProcAddress(dll, MAKEINTRESOURCEA(11))));
    Call cleanup = reinterpret_cast<Call>(reinterpret_cast<void *>(GetProcAddress(dll, MAKEINTRESOURCEA(12))));
    ASSERT_NE(nullptr, init);
    ASSERT_NE(nullptr, cleanup);
    ASSERT_EQ(0, init());
    EXPECT_TRUE(mutex_exists(mutex_name));
    EXPECT_EQ(0, cleanup());
    EXPECT_TRUE(FreeLibrary(dll));
    EXPECT_FALSE(mutex_exists(mutex_name));
}

TEST_F(PlatformWin, CallStackNamesTheModules) {
    char buf[2048];
    std::string stack = show_callstack(buf, sizeof(buf));
    EXPECT_NE(std::string::npos, stack.find(".exe+0x")) << stack;
    char tiny[8];
    EXPECT_LT(strlen(show_callstack(tiny, sizeof(tiny))), sizeof(tiny));
}

} // namespace

#endif
