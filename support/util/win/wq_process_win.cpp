// Child processes for tests and tools: CreateProcessW with this process's
// environment plus extra entries, and the command line quoted so that the child's
// runtime splits it back into the same arguments.
#include <windows.h>
#include <tlhelp32.h>

#include <errno.h>
#include <stddef.h>
#include <string.h>
#include <wctype.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"

struct WQ_Process {
    HANDLE process = nullptr;
    DWORD pid = 0;
};

namespace {

// Quotes one argument by the rules of the runtime's command-line parser:
// backslashes are literal unless they precede a quote.
void append_quoted(std::wstring &cmd, const std::wstring &arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
        cmd += arg;
        return;
    }
    cmd += L'"';
    for (size_t i = 0;; ++i) {
        size_t slashes = 0;
        while (i < arg.size() && arg[i] == L'\\') {
            ++i;
            ++slashes;
        }
        if (i == arg.size()) {
            cmd.append(slashes * 2, L'\\');  // the closing quote follows
            break;
        }
        if (arg[i] == L'"') {
            cmd.append(slashes * 2 + 1, L'\\');
        } else {
            cmd.append(slashes, L'\\');
        }
        cmd += arg[i];
    }
    cmd += L'"';
}

// The name part of "NAME=value", upper-cased: Windows compares names without case.
std::wstring env_key(const std::wstring &entry) {
    // A leading '=' belongs to the name (the per-drive "=C:" entries).
    size_t eq = entry.find(L'=', 1);
    std::wstring k = entry.substr(0, eq == std::wstring::npos ? entry.size() : eq);
    for (wchar_t &c : k) c = (wchar_t)towupper(c);
    return k;
}

std::wstring program_path(const char *program) {
    std::wstring p;
    if (!wqutil::win_path_utf8(program, p)) return std::wstring();
    // Tests name helpers without the suffix, as on POSIX.
    if (GetFileAttributesW(p.c_str()) == INVALID_FILE_ATTRIBUTES) {
        std::wstring exe = p + L".exe";
        if (GetFileAttributesW(exe.c_str()) != INVALID_FILE_ATTRIBUTES) return exe;
    }
    return p;
}

// Handles the child inherits as its standard streams; closed here once it started.
class Child_Streams {
public:
    Child_Streams() = default;
    ~Child_Streams() {
        for (HANDLE h : m_handles)
            if (h && h != INVALID_HANDLE_VALUE) CloseHandle(h);
    }
    Child_Streams(const Child_Streams &) = delete;
    Child_Streams &operator=(const Child_Streams &) = delete;

    // Stream i (0 input, 1 output, 2 error) from a file created at utf8_path, or
    // a copy of this process's own when utf8_path is null. False, errno set, when
    // the file cannot be made.
    bool set(int i, const char *utf8_path) {
        static const DWORD which[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
        SECURITY_ATTRIBUTES sa;
        memset(&sa, 0, sizeof(sa));
        sa.nLength = sizeof(sa);
        sa.bInheritHandle = TRUE;
        if (utf8_path) {
            std::wstring p;
            if (!wqutil::win_path_utf8(utf8_path, p)) return false;
            m_handles[i] = CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       &sa, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (m_handles[i] == INVALID_HANDLE_VALUE) {
                wqutil::win_set_errno(GetLastError());
                return false;
            }
            return true;
        }
        HANDLE own = GetStdHandle(which[i]);
        HANDLE copy = nullptr;
        if (own && own != INVALID_HANDLE_VALUE &&
            DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
            m_handles[i] = copy;
        return true;  // a stream this process lacks stays missing for the child too
    }
    HANDLE get(int i) const { return m_handles[i]; }

private:
    HANDLE m_handles[3] = {nullptr, nullptr, nullptr};
};

} // namespace

WQ_Process *wq_spawn_to_files(const char *program, const char *const *argv, const char *const *env,
                              const char *stdout_path, const char *stderr_path) {
    if (!program || !argv) {
        errno = EINVAL;
        return nullptr;
    }
    try {
        std::wstring app = program_path(program);
        if (app.empty()) return nullptr;
        std::wstring cmd;
        for (const char *const *a = argv; *a; ++a) {
            if (a != argv) cmd += L' ';
            append_quoted(cmd, wqutil::win_wide(*a));
        }

        std::vector<std::wstring> extra;
        for (const char *const *x = env; x && *x; ++x) extra.push_back(wqutil::win_wide(*x));
        std::vector<std::wstring> entries;
        if (wchar_t *block = GetEnvironmentStringsW()) {
            for (const wchar_t *e = block; *e; e += wcslen(e) + 1) {
                std::wstring entry(e);
                std::wstring key = env_key(entry);
                bool replaced = std::any_of(extra.begin(), extra.end(),
                                            [&](const std::wstring &x) { return env_key(x) == key; });
                if (!replaced) entries.push_back(entry);
            }
            FreeEnvironmentStringsW(block);
        }
        for (const std::wstring &x : extra) entries.push_back(x);
        // The system expects the block sorted by name, without case.
        std::stable_sort(entries.begin(), entries.end(),
                         [](const std::wstring &a, const std::wstring &b) { return env_key(a) < env_key(b); });
        std::wstring block;
        for (const std::wstring &e : entries) {
            block += e;
            block += L'\0';
        }
        block += L'\0';

        std::vector<wchar_t> cmdline(cmd.begin(), cmd.end());
        cmdline.push_back(0);
        STARTUPINFOW si;
        memset(&si, 0, sizeof(si));
        si.cb = sizeof(si);
        const bool redirected = stdout_path || stderr_path;
        Child_Streams streams;
        if (redirected) {
            if (!streams.set(0, nullptr) || !streams.set(1, stdout_path) || !streams.set(2, stderr_path))
                return nullptr;
            si.dwFlags = STARTF_USESTDHANDLES;
            si.hStdInput = streams.get(0);
            si.hStdOutput = streams.get(1);
            si.hStdError = streams.get(2);
        }
        PROCESS_INFORMATION pi;
        memset(&pi, 0, sizeof(pi));
        if (!CreateProcessW(app.c_str(), cmdline.data(), nullptr, nullptr, redirected ? TRUE : FALSE,
                            CREATE_UNICODE_ENVIRONMENT, (void *)block.c_str(), nullptr, &si, &pi)) {
            wqutil::win_set_errno(GetLastError());
            return nullptr;
        }
        CloseHandle(pi.hThread);
        WQ_Process *p = new (std::nothrow) WQ_Process();
        if (!p) {
            TerminateProcess(pi.hProcess, 1);
            CloseHandle(pi.hProcess);
            errno = ENOMEM;
            return nullptr;
        }
        p->process = pi.hProcess;
        p->pid = pi.dwProcessId;
        return p;
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

int wq_process_wait(WQ_Process *p, int timeout_ms, int *exit_code) {
    if (!p || !p->process) return -1;
    DWORD w = WaitForSingleObject(p->process, timeout_ms < 0 ? INFINITE : (DWORD)timeout_ms);
    if (w != WAIT_OBJECT_0) return -1;
    DWORD code = 0;
    if (!GetExitCodeProcess(p->process, &code)) return -1;
    if (exit_code) *exit_code = (int)code;
    return 0;
}

// The code a killed process ends with: what POSIX reports for SIGKILL (128 + 9),
// so that callers read both platforms alike.
static const UINT k_killed_exit_code = 137;

void wq_process_kill(WQ_Process *p) {
    if (p && p->process) TerminateProcess(p->process, k_killed_exit_code);
}

namespace {

// Suspends (or resumes) every thread of the child that a snapshot lists; a
// thread it starts meanwhile is not seen, which the children that tests stop do
// not do. -1 when no thread could be reached.
int each_thread_of(WQ_Process *p, bool suspend) {
    if (!p || !p->process || WaitForSingleObject(p->process, 0) == WAIT_OBJECT_0) return -1;
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te;
    te.dwSize = sizeof(te);
    unsigned reached = 0, failed = 0;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        if (te.dwSize < offsetof(THREADENTRY32, th32OwnerProcessID) + sizeof(te.th32OwnerProcessID) ||
            te.th32OwnerProcessID != p->pid) {
            te.dwSize = sizeof(te);
            continue;
        }
        te.dwSize = sizeof(te);
        HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, te.th32ThreadID);
        if (!t) {
            ++failed;
            continue;
        }
        const DWORD was = suspend ? SuspendThread(t) : ResumeThread(t);
        CloseHandle(t);
        if (was == (DWORD)-1)
            ++failed;
        else
            ++reached;
    }
    CloseHandle(snap);
    return reached > 0 && failed == 0 ? 0 : -1;
}

} // namespace

int wq_process_stop(WQ_Process *p) { return each_thread_of(p, true); }

int wq_process_continue(WQ_Process *p) { return each_thread_of(p, false); }

uint32_t wq_process_id(WQ_Process *p) { return p ? (uint32_t)p->pid : 0; }

void wq_process_free(WQ_Process *p) {
    if (!p) return;
    if (p->process) {
        if (WaitForSingleObject(p->process, 0) != WAIT_OBJECT_0) {
            TerminateProcess(p->process, k_killed_exit_code);
            WaitForSingleObject(p->process, INFINITE);
        }
        CloseHandle(p->process);
    }
    delete p;
}

std::string wq_self_exe_path() {
    std::vector<wchar_t> buf(MAX_PATH + 1);
    for (;;) {
        DWORD n = GetModuleFileNameW(nullptr, buf.data(), (DWORD)buf.size());
        if (n == 0) return std::string();
        if (n < buf.size()) break;
        if (buf.size() > 32768) return std::string();
        buf.resize(buf.size() * 2);
    }
    return wq_utf16_to_utf8(reinterpret_cast<const char16_t *>(buf.data()));
}
