#include "support/test_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include "support/util/wq_platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace {

// The launcher of the Windows test programs (tests/wine_launch.sh) names a file
// in WQ_TEST_STARTED: made as the program's first act, it tells a test that
// failed from a program that never ran. (Helpers inherit the name and make the
// file again, which changes nothing: they run only once the test program does.)
// Once main has returned, a test program that ran tests and passed them all
// writes "passed" into it: the launcher then tells a test that failed from
// wine dying on its way out of a program whose verdict was given. Helpers run
// no tests and leave it alone.
struct Start_Mark {
    Start_Mark() {
        // The test registry is a function's static: made before this object is
        // done, it is destroyed after it, and can still be asked at its end.
        (void)::testing::UnitTest::GetInstance();
        const char *mark = getenv("WQ_TEST_STARTED");
        if (mark == nullptr || *mark == 0) return;
        FILE *f = fopen(mark, "w");
        if (f) fclose(f);
    }
    ~Start_Mark() {
        const char *mark = getenv("WQ_TEST_STARTED");
        if (mark == nullptr || *mark == 0) return;
        const ::testing::UnitTest *u = ::testing::UnitTest::GetInstance();
        if (u->successful_test_count() + u->skipped_test_count() == 0 || !u->Passed()) return;
        FILE *f = fopen(mark, "wb");  // no CR for the shell to read
        if (!f) return;
        fputs("passed\n", f);
        fclose(f);
    }
} g_start_mark;

} // namespace

namespace wqtest {

namespace {

// The directories that may serve as cache roots in this run, for the suite's
// last look at the system's shared-object namespace (tests/helpers/shm_check.cpp):
// one a line in the file that WQ_TEST_ROOTS_LOG names, when it is set.
void note_root(const std::string &path) {
    const char *log = getenv("WQ_TEST_ROOTS_LOG");
    if (!log || !*log) return;
    FILE *f = fopen(log, "a");
    if (!f) return;
    fprintf(f, "%s\n", path.c_str());
    fclose(f);
}

} // namespace

void note_start_failure(const std::string &prog, const std::string &what) {
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string test = t ? std::string(t->test_suite_name()) + "." + t->name() : std::string("?");
    fprintf(stderr, "start failure: %s %s (in %s)\n", prog.c_str(), what.c_str(), test.c_str());
    const char *log = getenv("WQ_START_FAILURES");
    if (log == nullptr || *log == 0) return;
    FILE *f = fopen(log, "a");
    if (!f) return;
    fprintf(f, "%s: helper %s %s\n", test.c_str(), prog.c_str(), what.c_str());
    fclose(f);
}

bool exit_says_not_started(const std::string &prog, int code) {
#ifdef _WIN32
    const unsigned c = (unsigned)code;
    const char *what = c == 0xC0000135u   ? "a library it needs was not found"
                       : c == 0xC0000142u ? "a library failed its initialisation"
                       : c == 0xC000007Bu ? "its image is not valid"
                                          : nullptr;
    if (what == nullptr) return false;
    char hex[16];
    snprintf(hex, sizeof(hex), "0x%08X", c);
    note_start_failure(prog, std::string("did not start: exit status ") + hex + ", " + what);
    return true;
#else
    (void)prog;
    (void)code;
    return false;
#endif
}

TempDir::TempDir() {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    std::ostringstream name;
    name << "wqtest-" << wq_current_pid() << "-" << counter++ << "-" << std::hex << rd();
    fs::path p = fs::temp_directory_path() / name.str();
    fs::create_directories(p);
    m_path = fs::canonical(p).string();
    note_root(m_path);
}

TempDir::~TempDir() {
    std::error_code ec;
    // With the error_code overload a failed removal is ignored; an exception leaving a destructor
    // would end the program.
    fs::remove_all(m_path, ec);
}

std::string TempDir::sub(const std::string &rel) const {
    std::string p = m_path + "/" + rel;
#ifdef _WIN32
    for (char &c : p)
        if (c == '/') c = '\\';
#endif
    note_root(p);
    return p;
}

std::u16string TempDir::path16() const { return wq_utf8_to_utf16(m_path.c_str()); }

std::string helper_path(const std::string &name) {
    std::string p = std::string(WQ_TEST_BIN_DIR) + "/wqtest_" + name;
#ifdef _WIN32
    p += ".exe";
#endif
    return p;
}

WQ_Process *spawn_program(const std::string &prog, const std::vector<std::string> &args,
                          const std::vector<std::string> &env) {
    std::vector<const char *> argv{prog.c_str()};
    for (const auto &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char *> envp;
    for (const auto &e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    WQ_Process *p = wq_spawn(prog.c_str(), argv.data(), envp.data());
    if (!p) note_start_failure(prog, "could not be started");
    return p;
}

bool wait_until(const std::function<bool()> &done, int timeout_ms, int poll_ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        if (poll_ms > 0) wq_sleep_ms((unsigned)poll_ms);
    }
    return done();
}

bool wait_for_file(const std::string &path, int timeout_ms) {
    return wait_until([&] { return file_exists(path); }, timeout_ms);
}

int finish_process(WQ_Process *p, int timeout_ms) {
    if (!p) return -1;
    int code = -1;
    if (wq_process_wait(p, timeout_ms, &code) != 0) code = -1;
    // The program's name is not kept with the process: the id says which.
    if (code != -1) (void)exit_says_not_started("process " + std::to_string(wq_process_id(p)), code);
    wq_process_free(p);
    return code;
}

int run_program(const std::string &prog, const std::vector<std::string> &args,
                const std::vector<std::string> &env, int timeout_ms) {
    return finish_process(spawn_program(prog, args, env), timeout_ms);
}

int run_helper(const std::string &name, const std::vector<std::string> &args,
               const std::vector<std::string> &env, int timeout_ms) {
    return run_program(helper_path(name), args, env, timeout_ms);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), (std::streamsize)bytes.size());
}

bool file_exists(const std::string &path) { return fs::exists(fs::u8path(path)); }

bool shared_object_exists(const std::string &system_name) {
#ifdef _WIN32
    std::u16string u = wq_utf8_to_utf16(system_name.c_str());
    const wchar_t *w = reinterpret_cast<const wchar_t *>(u.c_str());
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, w);
    // The name may belong to either kind of object, so a mutex is tried when no mapping opens.
    if (!h) h = OpenMutexW(SYNCHRONIZE, FALSE, w);
    if (h) CloseHandle(h);
    return h != nullptr;
#else
    std::string n = system_name;
    // "/name" becomes "/dev/shm/name", without a doubled slash.
    if (!n.empty() && n[0] == '/') n.erase(0, 1);
    return fs::exists("/dev/shm/" + n);
#endif
}

bool make_directory_link(const std::string &target, const std::string &link) {
    std::error_code ec;
    fs::create_directory_symlink(fs::u8path(target), fs::u8path(link), ec);
    return !ec;
}

} // namespace wqtest
