// Files, errors and child processes of the platform layer.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "support/util/wq_critical_section.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "test_util_child.h"

namespace fs = std::filesystem;

namespace {

// Exercises the platform layer against the real file system and real child processes. The file
// cases work in a temporary directory of their own and pass names through u16, because the helpers
// take UTF-8 paths and the wq_ file calls take UTF-16. The process cases drive the util_probe
// helper, whose first argument selects what it does: exit with a code, sleep, or write a variable
// to a report file. The last case checks that a lock excludes a second thread.
std::u16string u16(const std::string &s) { return wq_utf8_to_utf16(s.c_str()); }

TEST(UtilFiles, ModesCreateTruncateAndKeep) {
    wqtest::TempDir tmp;
    // The two escaped bytes are the UTF-8 form of one accented letter, so the name also tests the
    // conversion beyond ASCII.
    std::u16string path = u16(tmp.sub("f\xc3\xa9.bin"));

    EXPECT_EQ(wq_fopen(path.c_str(), "rb"), nullptr);
    // Read straight after the failing call, before another call can set a different error.
    EXPECT_EQ(wq_errno(), WQ_ENOENT);
    EXPECT_EQ(wq_fopen(path.c_str(), "r+b"), nullptr);  // must exist

    WQ_FILE *f = wq_fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wq_fwrite("0123456789", 10, f), 10u);
    EXPECT_EQ(wq_ftell(f), 10);
    EXPECT_EQ(wq_fclose(f), 0);
#if !defined(_WIN32)  // no POSIX modes there: the profile's ACL guards the tree
    struct stat st;
    ASSERT_EQ(stat(tmp.sub("f\xc3\xa9.bin").c_str(), &st), 0);
    // The mask drops the file type bits; what is left must let only the owner read and write.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif

    f = wq_fopen(path.c_str(), "r+b");  // nothing truncated
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wq_fsize(f), 10);
    ASSERT_EQ(wq_fseek(f, 4, SEEK_SET), 0);
    // Overwrites in place: "0123456789" becomes "0123ab6789", so the size stays 10 until the cut
    // to 8 leaves "0123ab67".
    EXPECT_EQ(wq_fwrite("ab", 2, f), 2u);
    ASSERT_EQ(wq_fseek(f, 0, SEEK_END), 0);
    EXPECT_EQ(wq_ftell(f), 10);
    EXPECT_EQ(wq_ftruncate(f, 8), 0);
    EXPECT_EQ(wq_fsize(f), 8);
    char buf[16] = {0};
    // The position was last moved to 10, which is past the end after the cut, so a read without
    // this seek would find nothing.
    ASSERT_EQ(wq_fseek(f, 0, SEEK_SET), 0);
    EXPECT_EQ(wq_fread(buf, sizeof(buf), f), 8u);  // stops at the end of the file
    EXPECT_STREQ(buf, "0123ab67");
    EXPECT_EQ(wq_fclose(f), 0);

    int64_t size = -1;
    EXPECT_EQ(wq_stat_size(path.c_str(), &size), 0);
    EXPECT_EQ(size, 8);
    EXPECT_EQ(wq_stat_size(tmp.path16().c_str(), &size), -1);  // a directory is not a file

    f = wq_fopen(path.c_str(), "wb");  // truncated
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wq_fsize(f), 0);
    EXPECT_EQ(wq_fclose(f), 0);
    // The file exists at this point, so the null comes from the mode and not from a missing file.
    EXPECT_EQ(wq_fopen(path.c_str(), "a"), nullptr);
}

TEST(UtilFiles, RemoveAndRename) {
    wqtest::TempDir tmp;
    wqtest::write_file(tmp.sub("a"), "A");
    wqtest::write_file(tmp.sub("b"), "B");
    // The target already exists with "B" in it: the rename has to replace it, not fail.
    EXPECT_EQ(wq_rename_file(u16(tmp.sub("a")).c_str(), u16(tmp.sub("b")).c_str()), 0);
    EXPECT_EQ(wqtest::read_file(tmp.sub("b")), "A");
    EXPECT_FALSE(fs::exists(tmp.sub("a")));
    EXPECT_EQ(wq_remove_file(u16(tmp.sub("b")).c_str()), 0);
    EXPECT_EQ(wq_remove_file(u16(tmp.sub("b")).c_str()), -1);
    EXPECT_EQ(wq_errno(), WQ_ENOENT);
    fs::create_directories(tmp.sub("dir"));
    // POSIX remove() would delete an empty directory; this call must refuse one and leave it in
    // place.
    EXPECT_EQ(wq_remove_file(u16(tmp.sub("dir")).c_str()), -1);
    EXPECT_TRUE(fs::is_directory(tmp.sub("dir")));
}

TEST(UtilErrors, ErrorNumberAndText) {
    wq_set_errno(WQ_ENOENT);
    EXPECT_EQ(wq_errno(), WQ_ENOENT);
    EXPECT_STRNE(wq_strerror(WQ_ENOENT), "");
    EXPECT_STRNE(wq_strerror(99999), "");
}

TEST(UtilProcesses, ExitCodesSignalsAndTimeouts) {
    EXPECT_EQ(wqtest::run_helper("util_probe", {"exit", "0"}), 0);
    EXPECT_EQ(wqtest::run_helper("util_probe", {"exit", "42"}), 42);

    wqtest::Util_Child sleeper({"sleep"}, {});
    ASSERT_TRUE(sleeper.started());
    // A wait that times out must leave the child waitable, as the later calls still need its exit
    // status.
    EXPECT_EQ(sleeper.wait(50), -1);  // still running
    sleeper.kill();
    // Death by a signal is reported the way shells do it, as 128 plus the signal number: 137 for a
    // kill.
    EXPECT_EQ(sleeper.wait(), 128 + 9);
    EXPECT_EQ(sleeper.wait(), 128 + 9);  // reaped once, answered again

    const char *argv[] = {"/nonexistent/program", nullptr};
    // A program that cannot be started must show in the parent as null, not as a child that exits
    // with an error.
    EXPECT_EQ(wq_spawn(argv[0], argv, nullptr), nullptr);
}

TEST(UtilProcesses, LivenessOfPids) {
    EXPECT_TRUE(wq_process_alive(wq_current_pid()));
#if !defined(_WIN32)  // no process of a fixed id there
    EXPECT_TRUE(wq_process_alive(1));  // alive even where signalling it is not allowed
#endif
    // On POSIX, kill() takes pid 0 as the caller's own process group and succeeds, so a bare probe
    // would call it alive.
    EXPECT_FALSE(wq_process_alive(0));
    std::string prog = wqtest::helper_path("util_probe");
    WQ_Process *p = wqtest::spawn_program(prog, {"sleep"});
    ASSERT_NE(p, nullptr);
    // Taken before the free, since the handle cannot be asked afterwards.
    uint32_t pid = wq_process_id(p);
    EXPECT_TRUE(wq_process_alive(pid));
    wq_process_free(p);  // kills and reaps it
    EXPECT_FALSE(wq_process_alive(pid));
}

TEST(UtilProcesses, ExtraEnvironmentReplacesEntriesOfTheSameName) {
    wqtest::TempDir tmp;
    std::string report = tmp.sub("env");
    setenv("WQTEST_UTIL_VAR", "parent", 1);
    setenv("WQTEST_UTIL_VARX", "other", 1);
    ASSERT_EQ(wqtest::run_helper("util_probe", {"env", report, "WQTEST_UTIL_VAR"}), 0);
    EXPECT_EQ(wqtest::read_file(report), "parent");
    // If the extra entry were only added, the child would hold the name twice, and a lookup that
    // takes the first match could still give "parent".
    ASSERT_EQ(wqtest::run_helper("util_probe", {"env", report, "WQTEST_UTIL_VAR"}, {"WQTEST_UTIL_VAR=child"}), 0);
    EXPECT_EQ(wqtest::read_file(report), "child");
    ASSERT_EQ(wqtest::run_helper("util_probe", {"env", report, "WQTEST_UTIL_VARX"}, {"WQTEST_UTIL_VAR=child"}), 0);
    EXPECT_EQ(wqtest::read_file(report), "other");  // a longer name is another entry
    unsetenv("WQTEST_UTIL_VAR");
    unsetenv("WQTEST_UTIL_VARX");
}

TEST(UtilProcesses, SelfExePathNamesThisProgram) {
    std::string p = wq_self_exe_path();
    ASSERT_FALSE(p.empty());
#if defined(_WIN32)
    EXPECT_TRUE(fs::equivalent(fs::u8path(p), fs::u8path(std::string(WQ_TEST_BIN_DIR) + "/wqcache_unit_tests.exe")));
#else
    // Compares the files themselves, not the spelling of their paths; on Linux this link leads to
    // the running program.
    EXPECT_TRUE(fs::equivalent(p, "/proc/self/exe"));
#endif
}

TEST(UtilCriticalSection, ExcludesThreads) {
    WQ_Critical_Section cs;
    long counter = 0;
    auto work = [&] {
        for (int i = 0; i < 10000; ++i) {
            WQ_Scoped_Lock<WQ_Critical_Section> g(cs);
            ++counter;
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads of 10000 rounds each. An unguarded increment can lose updates when both threads
    // read the same old value, which would leave less than 20000.
    EXPECT_EQ(counter, 20000);
}

} // namespace
