// A util_probe child that runs beside the test (wq_spawn), killed and reaped at
// the latest when the object goes.
#ifndef TEST_UTIL_CHILD_H
#define TEST_UTIL_CHILD_H

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_platform.h"

namespace wqtest {

class Util_Child {
public:
    Util_Child(const std::vector<std::string> &args, const std::vector<std::string> &env) {
        std::string prog = helper_path("util_probe");
        std::vector<const char *> argv{prog.c_str()};
        for (const auto &a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        std::vector<const char *> envp;
        for (const auto &e : env) envp.push_back(e.c_str());
        envp.push_back(nullptr);
        m_p = wq_spawn(prog.c_str(), argv.data(), envp.data());
    }
    ~Util_Child() { wq_process_free(m_p); }
    Util_Child(const Util_Child &) = delete;
    Util_Child &operator=(const Util_Child &) = delete;

    bool started() const { return m_p != nullptr; }
    void kill() { wq_process_kill(m_p); }
    uint32_t pid() { return wq_process_id(m_p); }
    // Exit code, or -1 when it did not end within the deadline.
    int wait(int timeout_ms = 60000) {
        int code = -1;
        if (!m_p || wq_process_wait(m_p, timeout_ms, &code) != 0) return -1;
        return code;
    }

private:
    WQ_Process *m_p = nullptr;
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
