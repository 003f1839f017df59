// Shared fixtures of the test suite.
#ifndef WQ_TEST_SUPPORT_H
#define WQ_TEST_SUPPORT_H

#include <functional>
#include <string>
#include <vector>
#include "support/util/wq_platform.h"

struct WQ_Process;

namespace wqtest {

// A fresh directory of the test's own under the system's temporary directory,
// removed with everything in it at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::string &path() const { return m_path; }
    std::u16string path16() const;
    // path()/rel, with the system's separator throughout ('\\' on Windows, where the
    // cache root is named that way too).
    std::string sub(const std::string &rel) const;

private:
    std::string m_path;
};

// `path` with the system's separator, which the cache names its files with.
inline std::string native(std::string path) {
#ifdef _WIN32
    for (char &c : path) {
        if (c == '/') c = '\\';
    }
#endif
    return path;
}

// Full path of a helper program built from tests/helpers/NAME.cpp.
std::string helper_path(const std::string &name);

// A process of the test that never ran its program: a spawn that failed, or an
// exit code that only the system's loader gives (Windows: a library not found
// or failing its initialisation, a bad image). Noted, with the test's name, in
// the file that WQ_START_FAILURES names (the Windows flavour's CI tells such a
// failure from a failed test by it).
void note_start_failure(const std::string &prog, const std::string &what);
// Whether an exit code is the loader's (see above), noted when it is.
bool exit_says_not_started(const std::string &prog, int code);

// Starts program `prog` (a full path) with arguments and extra environment
// entries; null when it could not be started.
WQ_Process *spawn_program(const std::string &prog, const std::vector<std::string> &args,
                          const std::vector<std::string> &env = {});

// Waits for p (timeout_ms) and frees it; its exit code, -1 when p is null or it
// did not end in time.
int finish_process(WQ_Process *p, int timeout_ms = 60000);

// spawn_program, then finish_process.
int run_program(const std::string &prog, const std::vector<std::string> &args,
                const std::vector<std::string> &env = {}, int timeout_ms = 60000);

// Starts a helper with arguments and extra environment entries, waits for it
// (timeout_ms) and returns its exit code; -1 when it could not be started or timed out.
int run_helper(const std::string &name, const std::vector<std::string> &args,
               const std::vector<std::string> &env = {}, int timeout_ms = 60000);

// The one wait of the tests: looks at `done` every poll_ms until it holds or
// timeout_ms has passed on the steady clock (so that a test descheduled for a
// while still waits its whole time), then once more; whether it held. A wait
// for another process or thread goes through here, never through a bare sleep.
// poll_ms 0: `done` does work of its own each time and is called back to back.
bool wait_until(const std::function<bool()> &done, int timeout_ms = 60000, int poll_ms = 5);

// wait_until the file at path exists.
bool wait_for_file(const std::string &path, int timeout_ms = 60000);

// Whole file as bytes; empty when unreadable.
std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &bytes);
bool file_exists(const std::string &path);

// Whether the system object behind a shared name (wq_shared_object_name) exists
// now: a file in /dev/shm on POSIX, a named mapping or mutex on Windows.
bool shared_object_exists(const std::string &system_name);

// Makes `link` a symbolic link to the directory `target`; false where the system
// makes none (wine, Windows without the right to).
bool make_directory_link(const std::string &target, const std::string &link);

} // namespace wqtest

#endif
