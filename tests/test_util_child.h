// A util_probe child that runs beside the test (wqtest::spawn_program), killed and reaped at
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

} // namespace wqtest

#endif
