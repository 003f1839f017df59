// setenv and unsetenv for the Windows test build, where the runtime spells them
// _putenv_s. _putenv_s changes the process's environment block too, which the
// platform layer reads and children inherit. Included into every test source of
// that build only.
#ifndef WQ_TEST_POSIX_ENV_WIN_H
#define WQ_TEST_POSIX_ENV_WIN_H

#if defined(_WIN32)
#include <stdlib.h>

inline int setenv(const char *name, const char *value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    // An empty value would remove the variable: POSIX keeps it, set and empty,
    // which no test of ours needs.
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char *name) { return _putenv_s(name, "") == 0 ? 0 : -1; }
#endif

#endif
