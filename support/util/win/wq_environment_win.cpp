// Environment variables on Windows, read from the process's environment block as
// UTF-16 (so that a cache root with any characters arrives whole) and handed out
// as UTF-8.
#include <windows.h>

#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "support/util/win/wq_win_internal.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_util_internal.h"

namespace {

struct Env_Values {
    std::mutex mutex;            // guards values
    std::set<std::string> values;  // every value once handed out; never freed
};

Env_Values &env_values() {
    // Never destroyed: settings may be read during static destruction.
    alignas(Env_Values) static unsigned char storage[sizeof(Env_Values)];
    static Env_Values *s = new (storage) Env_Values();
    return *s;
}

} // namespace

namespace wqutil {

const char *sys_getenv(const char *name) {
    if (!name || !*name) return nullptr;
    DWORD saved = GetLastError();
    try {
        std::wstring wname = win_wide(name);
        std::vector<wchar_t> buf(256);
        for (;;) {
            DWORD n = GetEnvironmentVariableW(wname.c_str(), buf.data(), (DWORD)buf.size());
            if (n == 0) {
                // Unset, or set to the empty string.
                bool unset = GetLastError() == ERROR_ENVVAR_NOT_FOUND;
                SetLastError(saved);
                if (unset) return nullptr;
                buf[0] = 0;
                break;
            }
            if (n < buf.size()) break;
            buf.resize(n + 1);
        }
        std::string value = wq_utf16_to_utf8(reinterpret_cast<const char16_t *>(buf.data()));
        Env_Values &s = env_values();
        std::lock_guard<std::mutex> g(s.mutex);
        // Values are kept for good: a caller may hold an earlier answer while the
        // variable changes.
        const char *r = s.values.insert(value).first->c_str();
        SetLastError(saved);
        return r;
    } catch (...) {
        SetLastError(saved);
        return nullptr;
    }
}

} // namespace wqutil
