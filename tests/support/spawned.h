// A helper program (tests/helpers/NAME.cpp) running beside the test, started
// with wqtest::spawn_program. Killed and reaped at the latest when the object goes, so that
// an assertion that ends a test early leaves no process behind.
#ifndef WQ_TEST_SPAWNED_H
#define WQ_TEST_SPAWNED_H

#include <stdint.h>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_platform.h"

namespace wqtest {

class Spawned {
public:
    Spawned(const std::string &helper, const std::vector<std::string> &args,
            const std::vector<std::string> &env = {})
        : m_p(spawn_program(helper_path(helper), args, env)), m_helper(helper) {}
    ~Spawned() {
        if (m_p && !m_ended) {
            wq_process_kill(m_p);
            int code = 0;
            (void)wq_process_wait(m_p, 60000, &code);
        }
        wq_process_free(m_p);
    }
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;

    bool started() const { return m_p != nullptr; }
    void kill() { wq_process_kill(m_p); }
    // Stops it where it is, holding what it holds, and lets it go on: 0 or -1.
    int stop() { return wq_process_stop(m_p); }
    int go_on() { return wq_process_continue(m_p); }
    uint32_t pid() { return wq_process_id(m_p); }
    // Exit code, or -1 when it did not end within the deadline.
    int wait(int timeout_ms = 60000) {
        int code = -1;
        if (!m_p || wq_process_wait(m_p, timeout_ms, &code) != 0) return -1;
        m_ended = true;
        (void)exit_says_not_started(m_helper, code);
        return code;
    }

private:
    WQ_Process *m_p;
    std::string m_helper;
    bool m_ended = false;
};

} // namespace wqtest

#endif
