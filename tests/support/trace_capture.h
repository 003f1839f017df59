// Trace lines captured for the length of a test: the hook and the level are set
// when the capture is made and put back when it goes, on every way out.
#ifndef WQ_TEST_TRACE_CAPTURE_H
#define WQ_TEST_TRACE_CAPTURE_H

#include <string>
#include <vector>
#include "support/util/wq_trace.h"

namespace wqtest {

struct TraceLine {
    int level;
    std::string text;
};

class TraceCapture {
public:
    explicit TraceCapture(int level = 2) {
        wq_set_trace_file_line(0);
        wq_set_trace_level(level);
        wq_set_trace_hook(&TraceCapture::hook, this);
    }
    ~TraceCapture() {
        wq_set_trace_hook(nullptr, nullptr);
        wq_set_trace_level(0);
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    bool has_line(int level, const std::string &text) const {
        for (const TraceLine &l : lines)
            if (l.level == level && l.text == text) return true;
        return false;
    }
    bool has_line_starting(int level, const std::string &prefix) const {
        for (const TraceLine &l : lines)
            if (l.level == level && l.text.compare(0, prefix.size(), prefix) == 0) return true;
        return false;
    }

    std::vector<TraceLine> lines;

private:
    static void hook(int level, const char *text, void *ctx) {
        static_cast<TraceCapture *>(ctx)->lines.push_back({level, text});
    }
};

} // namespace wqtest

#endif
