// The progress line: redrawn in place with a carriage return at most a few
// times a second.
#include "tool_progress.h"

#include <stdio.h>

#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

// Draws, redraws and erases a single status line. update returns early until the work has run long
// enough and again between redraws, so loops can call it on every step. finish wipes the line, and
// m_drawn and m_width remember what there is to wipe.
const std::chrono::milliseconds quiet_start(1000);
const std::chrono::milliseconds redraw_every(200);

} // namespace

Progress::Progress(const char *command, std::string what, uint64_t total, const char *unit)
    : m_command(command), m_what(std::move(what)), m_total(total), m_unit(unit),
      m_enabled(!quiet() && wq_is_terminal(2)), m_start(std::chrono::steady_clock::now()), m_last_draw(m_start) {}

Progress::~Progress() { finish(); }

std::string Progress::amount(uint64_t n) const {
    if (m_unit.empty()) return std::to_string(n);
    return m_unit == "bytes" ? human_size(n) : std::to_string(n) + " " + m_unit;
}

void Progress::stage(std::string what, uint64_t total) {
    m_what = std::move(what);
    m_total = total;
}

void Progress::update(uint64_t done) {
    if (!m_enabled) return;
    const auto now = std::chrono::steady_clock::now();
    if (now - m_start < quiet_start) return;
    // m_drawn lets the first line appear without waiting for the redraw interval.
    if (m_drawn && now - m_last_draw < redraw_every) return;
    m_last_draw = now;
    std::string line = "wqcache " + m_command + ": " + m_what + " " + amount(done);
    if (m_total > 0) {
        line += " of " + amount(m_total);
        char pct[16];
        // 512 of 2048 gives 25%; a count past the total stays at 100.
        snprintf(pct, sizeof(pct), " (%u%%)", (unsigned)(done >= m_total ? 100 : done * 100 / m_total));
        line += pct;
    }
    // Spaces cover what a longer line before left.
    std::string shown = line;
    if (shown.size() < m_width) shown.append(m_width - shown.size(), ' ');
    // The length without padding: after 45 characters, a line of 40 gets 5 spaces and leaves 40
    // here.
    m_width = line.size();
    fprintf(stderr, "\r%s", shown.c_str());
    fflush(stderr);
    m_drawn = true;
}

void Progress::finish() {
    if (!m_drawn) return;
    fprintf(stderr, "\r%*s\r", (int)m_width, "");
    fflush(stderr);
    m_drawn = false;
}

} // namespace wqtool
