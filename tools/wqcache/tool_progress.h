// Progress of long work on standard error: only on a terminal, only under no -q,
// and only once the work has taken longer than a second, so that short commands
// and scripts see nothing of it.
#ifndef WQCACHE_TOOL_PROGRESS_H
#define WQCACHE_TOOL_PROGRESS_H

#include <stdint.h>

#include <chrono>
#include <string>

namespace wqtool {

class Progress {
public:
    // `what` names the work ("reading big.iso"); `total` in units of `unit`
    // ("bytes" shows sizes, "" bare numbers, anything else counts), 0 when
    // unknown.
    Progress(const char *command, std::string what, uint64_t total, const char *unit = "bytes");
    ~Progress();  // clears the line it drew
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // The next part of the same work: the line names it, the clock goes on.
    void stage(std::string what, uint64_t total);
    void update(uint64_t done);
    void finish();
    // Whether it may ever draw: a terminal, and no -q.
    bool enabled() const { return m_enabled; }

private:
    std::string amount(uint64_t n) const;

    std::string m_command;
    std::string m_what;
    uint64_t m_total;
    std::string m_unit;
    bool m_enabled;
    bool m_drawn = false;
    size_t m_width = 0;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::steady_clock::time_point m_last_draw;
};

} // namespace wqtool

#endif
