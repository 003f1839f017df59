// The utility library's settings: cache root, free-space override, trace output.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"

namespace fs = std::filesystem;

namespace {

// Checks the settings that the library takes from environment variables and from its setters.
// Tests of start-up values run the util_probe helper as a child with an environment of its own and
// compare the report file it writes. The others change the settings of this process, so they end
// with nullptr, unsetenv or the fixture's TearDown to keep an override from reaching the next
// test. Trace tests split the log file into lines and compare the end of each line, because the
// sink puts a prefix of its own before the text.
std::string root_seen_by_child(const wqtest::TempDir &tmp, const std::vector<std::string> &env) {
    std::string report = tmp.sub("root-report");
    // Calls that share one TempDir share this path, so a stale report from an earlier case must
    // not pass for the new child's answer.
    fs::remove(report);
    if (wqtest::run_helper("util_probe", {"cache-dir", report}, env) != 0) return "<failed>";
    return wqtest::read_file(report);
}

// Keeps the nine permission bits: a directory's st_mode of 040700 gives 0700. A failed stat gives
// 0, which matches none of the expected modes, so a missing path fails the comparison too. On
// Windows the callers are compiled out, hence maybe_unused.
[[maybe_unused]] unsigned mode_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

// The cases run down the order of precedence: WQCACHE_DIR, then XDG_CACHE_HOME, then HOME/.cache.
// An empty variable counts as unset, and a relative XDG_CACHE_HOME is passed over. WQCACHE_DIR is
// the root itself, less its trailing slashes, while the other two get orb_conf/wqcache appended.
TEST(UtilSettings, CacheRootFromTheEnvironment) {
    wqtest::TempDir tmp;
    fs::create_directories(tmp.sub("home"));
    struct Case {
        std::vector<std::string> env;
        std::string expected;
    } cases[] = {
        {{"WQCACHE_DIR=" + tmp.sub("dir/new//"), "XDG_CACHE_HOME=" + tmp.sub("xdg")}, tmp.sub("dir/new")},
#if !defined(_WIN32)  // Windows defaults to %LOCALAPPDATA% (PlatformWin)
        {{"WQCACHE_DIR=", "XDG_CACHE_HOME=" + tmp.sub("xdg"), "HOME=" + tmp.sub("home")},
         tmp.sub("xdg/orb_conf/wqcache")},
        {{"WQCACHE_DIR=", "XDG_CACHE_HOME=", "HOME=" + tmp.sub("home")}, tmp.sub("home/.cache/orb_conf/wqcache")},
        {{"WQCACHE_DIR=", "XDG_CACHE_HOME=relative", "HOME=" + tmp.sub("home")},
         tmp.sub("home/.cache/orb_conf/wqcache")},
#endif
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(root_seen_by_child(tmp, c.env), c.expected);
        // Only "home" was made beforehand, so the child's request for the root must have created
        // it together with its missing parents.
        EXPECT_TRUE(fs::is_directory(c.expected));
#if !defined(_WIN32)  // no POSIX modes there: the profile's ACL guards the tree
        EXPECT_EQ(mode_of(c.expected), 0700u);
#endif
    }
}

TEST(UtilSettings, CacheRootIsCanonical) {
    wqtest::TempDir tmp;
    fs::create_directories(tmp.sub("real/root"));
    if (!wqtest::make_directory_link(tmp.sub("real"), tmp.sub("alias")))
        GTEST_SKIP() << "the system makes no links here";
    // The alias resolves to "real" and "root/../root" folds to "root", so different spellings of
    // one directory give the same root string.
    EXPECT_EQ(root_seen_by_child(tmp, {"WQCACHE_DIR=" + tmp.sub("alias/./root/../root")}), tmp.sub("real/root"));
}

// Callers may hold on to the returned pointer: a later override must neither free nor rewrite the
// buffer behind it.
TEST(UtilSettings, OverrideIsComputedOnceAndOldAnswersStayValid) {
    wqtest::TempDir tmp;
    std::string a = tmp.sub("a"), b = tmp.sub("b/deeper");
    wqcfg_set_cache_dir(a.c_str());
    const char16_t *pa = wqcfg_get_cache_dir_unicode();
    EXPECT_EQ(wq_utf16_to_utf8(pa), a);
    EXPECT_TRUE(fs::is_directory(a));
    EXPECT_EQ(wqcfg_get_cache_dir_unicode(), pa);  // the same buffer, not a new one

    wqcfg_set_cache_dir(b.c_str());
    const char16_t *pb = wqcfg_get_cache_dir_unicode();
    EXPECT_EQ(wq_utf16_to_utf8(pb), b);
    EXPECT_EQ(wq_utf16_to_utf8(pa), a);  // still readable
    wqcfg_set_cache_dir(a.c_str());
    // Going back to an earlier root yields the very pointer of its first answer, so switching to
    // and fro makes no new buffer.
    EXPECT_EQ(wqcfg_get_cache_dir_unicode(), pa);

    std::string env_root = tmp.sub("from-env");
    setenv("WQCACHE_DIR", env_root.c_str(), 1);
    // Null drops the override and the environment counts again. WQCACHE_DIR was set only after
    // several answers had been given, so its value must be looked up now and not remembered from
    // the first call.
    wqcfg_set_cache_dir(nullptr);
    EXPECT_EQ(wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode()), env_root);
    unsetenv("WQCACHE_DIR");
}

// A regular file stands where the root's parent directory should be, so the root cannot be created
// until that file is gone.
TEST(UtilSettings, CacheRootThatCannotBeMadeIsEmptyAndRetried) {
    wqtest::TempDir tmp;
    wqtest::write_file(tmp.sub("file"), "x");
    std::string root = tmp.sub("file/root");
    wqcfg_set_cache_dir(root.c_str());
    EXPECT_STREQ((const char *)wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode()).c_str(), "");
    fs::remove(tmp.sub("file"));
    // No setter was called since the failure, so success here shows that the empty answer was not
    // kept.
    EXPECT_EQ(wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode()), root);
    wqcfg_set_cache_dir(nullptr);
}

TEST(UtilSettings, FreeBytesOverrideReadAtEachCall) {
    wqtest::TempDir tmp;
    std::u16string path = tmp.path16();
    uint64_t real = 0, v = 0;
    unsetenv("WQCACHE_TEST_FREE_BYTES");
    ASSERT_EQ(wq_disk_free_bytes(path.c_str(), &real), 0);
    EXPECT_GT(real, 0u);
    // The number needs more than 32 bits (their maximum is 4294967295), so a narrower parse would
    // show as a different value.
    setenv("WQCACHE_TEST_FREE_BYTES", "123456789012", 1);
    ASSERT_EQ(wq_disk_free_bytes(path.c_str(), &v), 0);
    EXPECT_EQ(v, 123456789012u);
    setenv("WQCACHE_TEST_FREE_BYTES", "0", 1);
    ASSERT_EQ(wq_disk_free_bytes(path.c_str(), &v), 0);
    EXPECT_EQ(v, 0u);
    // The whole text must be a number, otherwise the real figure is used. Reading just the leading
    // digits of "12ab" would give 12, and taking "" or "lots" for 0 would fail the check for a
    // positive value.
    for (const char *not_a_number : {"", "12ab", "-5", "lots"}) {
        setenv("WQCACHE_TEST_FREE_BYTES", not_a_number, 1);
        ASSERT_EQ(wq_disk_free_bytes(path.c_str(), &v), 0);
        EXPECT_GT(v, 0u) << not_a_number;
        EXPECT_NE(v, 12u);
    }
    unsetenv("WQCACHE_TEST_FREE_BYTES");
    EXPECT_EQ(wq_disk_free_bytes(wq_utf8_to_utf16(tmp.sub("absent").c_str()).c_str(), &v), -1);
}

// Text after the last newline is marked, so "a\nb" gives "a" and "b<no newline>" and a cut-off
// line fails the comparison of its end. A closing newline adds no empty line, and empty text gives
// none at all.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string::npos) {
            lines.push_back(text.substr(start) + "<no newline>");
            break;
        }
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

bool ends_with(const std::string &s, const std::string &tail) {
    // The size test comes first because the unsigned subtraction would wrap when the tail is
    // longer than the string.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// All runs append to one log. Empty variables read as 0 and a negative level is accepted. The line
// reaches the file in all three runs, at level -1 as well, and its two-byte UTF-8 character
// arrives unchanged.
TEST(UtilTrace, SettingsAndSinkFromTheEnvironment) {
    wqtest::TempDir tmp;
    std::string log = tmp.sub("trace.log"), report = tmp.sub("report");
    struct Case {
        std::vector<std::string> env;
        std::string settings;
    } cases[] = {
        {{"WQCACHE_TRACE_FILE=" + log, "WQCACHE_TRACE_LEVEL=", "WQCACHE_TRACE_FILE_LINE="}, "level=0 file_line=0"},
        {{"WQCACHE_TRACE_FILE=" + log, "WQCACHE_TRACE_LEVEL=3", "WQCACHE_TRACE_FILE_LINE=1"}, "level=3 file_line=1"},
        {{"WQCACHE_TRACE_FILE=" + log, "WQCACHE_TRACE_LEVEL=-1", "WQCACHE_TRACE_FILE_LINE=0"}, "level=-1 file_line=0"},
    };
    std::vector<std::string> texts;
    for (const Case &c : cases) {
        std::string text = "line of " + c.settings + " [x] \xc3\xa9";
        texts.push_back(text);
        ASSERT_EQ(wqtest::run_helper("util_probe", {"trace", report, "2", text}, c.env), 0);
        EXPECT_EQ(wqtest::read_file(report), c.settings);
    }
    // Each run appended its line; each line ends with its text.
    std::vector<std::string> lines = lines_of(wqtest::read_file(log));
    ASSERT_EQ(lines.size(), texts.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(ends_with(lines[i], " " + texts[i])) << lines[i];
#if !defined(_WIN32)
    EXPECT_EQ(mode_of(log), 0600u);
#endif
}

TEST(UtilTrace, ProcessesSharingOneFileNeverInterleaveLines) {
    wqtest::TempDir tmp;
    std::string log = tmp.sub("trace.log");
    std::string text(3000, 'q');  // longer than the local line buffer
    // Processes that overlap in time, each writing lines back to back: enough of
    // them that appends without the sink's lock lose or mix lines under wine.
    const int threads = 4, runs_each = 2, lines_each = 400;
    std::vector<std::thread> runs;
    for (int i = 0; i < threads; ++i) {
        // The helper's exit code is not looked at here: a run that failed shows up as missing
        // lines in the count below. The index is captured by value because the loop variable
        // changes while the threads run.
        runs.emplace_back([&, i] {
            std::string mine = text + std::to_string(i);
            for (int k = 0; k < runs_each; ++k)
                wqtest::run_helper("util_probe",
                                   {"trace", tmp.sub("r" + std::to_string(i)), "0", mine, std::to_string(lines_each)},
                                   {"WQCACHE_TRACE_FILE=" + log});
        });
    }
    for (auto &t : runs) t.join();
    std::vector<std::string> lines = lines_of(wqtest::read_file(log));
    // 4 threads with 2 runs of 400 lines each make 3200 lines; a lost or split line changes the
    // count.
    ASSERT_EQ(lines.size(), (size_t)(threads * runs_each * lines_each));
    for (const std::string &l : lines) {
        size_t q = l.find(text);
        ASSERT_NE(q, std::string::npos) << l.substr(0, 80);
        // After the 3000 q's there must be just the thread's one digit. Anything more means that
        // another line was mixed in.
        EXPECT_EQ(l.size(), q + text.size() + 1);
    }
}

class UtilTraceInProcess : public ::testing::Test {
protected:
    void TearDown() override {
        // The hook goes first because its context is this fixture, which is destroyed after the
        // test. TearDown also runs when an ASSERT ends the test early, so the settings are reset
        // then too.
        wq_set_trace_hook(nullptr, nullptr);
        wq_set_trace_file(nullptr);
        wq_set_trace_level(0);
        wq_set_trace_file_line(0);
    }
    // Static, since the setter takes a plain function pointer; the fixture travels in ctx. The
    // level is put before the text, as in "3:to the hook".
    static void hook(int level, const char *text, void *ctx) {
        auto *self = static_cast<UtilTraceInProcess *>(ctx);
        std::lock_guard<std::mutex> g(self->m);
        self->seen.push_back(std::to_string(level) + ":" + text);
    }
    std::mutex m;
    std::vector<std::string> seen;
};

TEST_F(UtilTraceInProcess, SettersOverrideAndFileSinkTakesLines) {
    wqtest::TempDir tmp;
    wq_set_trace_level(2);
    EXPECT_EQ(wq_trace_level(), 2);
    wq_set_trace_file_line(5);
    EXPECT_NE(wq_get_trace_file_line(), 0);
    wq_set_trace_file(tmp.sub("a.log").c_str());
    wq_trace_write(1, "first", 0);
    // Empty and null texts still produce a line each, which is why a.log holds three.
    wq_trace_write(0, "", 0);
    wq_trace_write(0, nullptr, 0);
    wq_set_trace_file(tmp.sub("b.log").c_str());
    wq_trace_write(1, "second", 0);
    std::vector<std::string> a = lines_of(wqtest::read_file(tmp.sub("a.log")));
    ASSERT_EQ(a.size(), 3u);
    EXPECT_TRUE(ends_with(a[0], " first"));
    std::vector<std::string> b = lines_of(wqtest::read_file(tmp.sub("b.log")));
    ASSERT_EQ(b.size(), 1u);
    EXPECT_TRUE(ends_with(b[0], " second"));
}

TEST_F(UtilTraceInProcess, HookTakesLinesInsteadOfTheSink) {
    wqtest::TempDir tmp;
    wq_set_trace_file(tmp.sub("sink.log").c_str());
    wq_set_trace_hook(&UtilTraceInProcess::hook, this);
    wq_trace_write(3, "to the hook", 0);
    // The hook has run by the time wq_trace_write returns, so the vector can be read straight
    // away.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0], "3:to the hook");
    wq_set_trace_hook(nullptr, nullptr);
    wq_trace_write(3, "to the sink", 0);
    EXPECT_EQ(seen.size(), 1u);
    std::vector<std::string> lines = lines_of(wqtest::read_file(tmp.sub("sink.log")));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(ends_with(lines[0], " to the sink"));
}

TEST_F(UtilTraceInProcess, LatestLevelZeroTextIsKeptAndNothingWritten) {
    wq_set_trace_hook(&UtilTraceInProcess::hook, this);
    char buf[64];
    // The filler shows that the empty answer is really written as a terminator. The answer is
    // empty only as long as no level 0 text was recorded earlier in this process.
    memset(buf, 'x', sizeof(buf));
    wq_last_input_error_msg(buf, sizeof(buf));
    EXPECT_STREQ(buf, "");
    wq_trace_input_error_msg(0, "first failure");
    wq_trace_input_error_msg(1, "detail, not kept");
    wq_last_input_error_msg(buf, sizeof(buf));
    EXPECT_STREQ(buf, "first failure");
    wq_trace_input_error_msg(0, "second failure");
    // Seven bytes hold six characters and the terminator, so "second failure" is cut to "second".
    char small[7];
    wq_last_input_error_msg(small, sizeof(small));
    EXPECT_STREQ(small, "second");
    EXPECT_TRUE(seen.empty());

    // Kept whole across threads: every answer is one of the texts written.
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([i] {
            std::string t(200, (char)('a' + i));
            for (int k = 0; k < 500; ++k) wq_trace_input_error_msg(0, t.c_str());
        });
    for (int k = 0; k < 500; ++k) {
        char big[256];
        wq_last_input_error_msg(big, sizeof(big));
        size_t n = strlen(big);
        // The reader may get here before any writer thread has stored its text, so the earlier
        // message is a valid answer too.
        if (n == 0 || strcmp(big, "second failure") == 0) continue;
        ASSERT_EQ(n, 200u);
        // Counts the leading bytes equal to the first one: 200 means that the whole text came from
        // a single thread.
        ASSERT_EQ(strspn(big, std::string(1, big[0]).c_str()), 200u);
    }
    for (auto &t : ts) t.join();
}

TEST(UtilTraceCallstack, FitsTheBufferAndIsTerminated) {
    char big[4096];
    EXPECT_EQ(show_callstack(big, sizeof(big)), big);
    EXPECT_GT(strlen(big), 0u);
    EXPECT_EQ(strchr(big, '\n'), nullptr);  // one line
    char small[16];
    memset(small, 'x', sizeof(small));
    show_callstack(small, sizeof(small));
    // The stack text is longer than this buffer, so it is cut to 15 characters and the terminator
    // takes the last byte.
    EXPECT_EQ(strlen(small), 15u);
    char one[1] = {'x'};
    show_callstack(one, 1);
    EXPECT_EQ(one[0], 0);
    EXPECT_EQ(show_callstack(nullptr, 10), nullptr);
}

} // namespace
