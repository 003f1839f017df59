// A util_probe child that runs beside the test (wq_spawn), killed and reaped at
// the latest when the object goes.
#ifndef TEST_UTIL_CHILD_H
#define TEST_UTIL_CHILD_H

#include <string>
#include <vector>

#include "support/spawned.h"
#include "support/test_support.h"
#include "support/util/wq_platform.h"

namespace wqtest {

// The util_probe helper program.
class Util_Child : public Spawned {
public:
    Util_Child(const std::vector<std::string> &args, const std::vector<std::string> &env)
        : Spawned("util_probe", args, env) {}
};

// Waits (generously) until path exists; false when it never appeared.
inline bool wait_for_file(const std::string &path, int timeout_ms = 60000) {
    for (int waited = 0; waited < timeout_ms; waited += 5) {
        if (file_exists(path)) return true;
        wq_sleep_ms(5);
    }
    return file_exists(path);
}

} // namespace wqtest

#endif
