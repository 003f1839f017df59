// Trace and assertion helpers. A line whose level is not admitted costs one
// wq_trace_level() call: the stream is not built and the body is not evaluated.
// Bodies are sequences of stream parts: trace_line(2, "text " << value).
// Values of types the text stream has no operator for (size_t, int64_t) must be
// cast to int or unsigned at the call site.
#ifndef WQ_TRACE_HELPERS_H
#define WQ_TRACE_HELPERS_H

#include <string>
#include <vector>

#include "support/util/wq_text_stream.h"
#include "support/util/wq_trace.h"

namespace wq {
// Starts a line stream: the "[" path ": " line "] " prefix when file-line tracing is on.
void trace_begin(WQ_Text_Stream &s, const char *file, int line);
// Hands the stream's text to the trace output at `level`.
void trace_end(WQ_Text_Stream &s, int level);
void trace_assert_failed(const char *expr, const char *file, int line);
void trace_return_failed(int code, const char *expr, const char *file, int line);
void trace_format_failed(const char *expr, const char *file, int line);

// Holds back the lines this thread writes while it is active, so that an
// attempt whose outcome decides whether its lines belong in the log (an open
// that may yet take the locked way) writes them only once it is known: write()
// hands them on in their order, a hold that ends without it drops them. Costs
// nothing while no line is admitted. Nested holds keep their own lines.
class TraceHold {
public:
    // Holding from now on, unless `active` is false (begin() starts it).
    explicit TraceHold(bool active = true);
    ~TraceHold();
    void begin();
    TraceHold(const TraceHold &) = delete;
    TraceHold &operator=(const TraceHold &) = delete;
    // Lines from now on go out at once again.
    void end();
    // Hands on the lines held so far (and ends the hold).
    void write();
    bool hold(int level, const char *text);

private:
    struct Line {
        int level;
        std::string text;
    };
    TraceHold *m_outer = nullptr;
    bool m_active = false;
    std::vector<Line> m_lines;
};
} // namespace wq

#define trace_line(level, body)                                   \
    do {                                                          \
        if (wq_trace_level() >= (level)) {                        \
            WQ_Text_Stream wq_ts_(1024, 32);                      \
            wq_ts_.mode = 4;                                      \
            wq::trace_begin(wq_ts_, __FILE__, __LINE__);          \
            wq_ts_ << body;                                       \
            wq::trace_end(wq_ts_, (level));                       \
        }                                                         \
    } while (0)

// The entry's lines carry the tag "[V120] [" key "] " ahead of the body; the
// entry's trace_tag() gives the key (its `text`), made only for a line written.
#define trace_entry_line(entry, level, body)                                  \
    do {                                                                      \
        if (wq_trace_level() >= (level)) {                                    \
            WQ_Text_Stream wq_ts_(1024, 32);                                  \
            wq_ts_.mode = 4;                                                  \
            wq::trace_begin(wq_ts_, __FILE__, __LINE__);                      \
            wq_ts_ << "[V120] [" << (const char *)(entry)->trace_tag().text << "] "; \
            wq_ts_ << body;                                                   \
            wq::trace_end(wq_ts_, (level));                                   \
        }                                                                     \
    } while (0)

// Logs a false condition (level 0, then the call stack at level 1); the caller
// goes on as if it had held.
#define trace_assert(cond, expr_text)                                    \
    do {                                                                 \
        if (!(cond)) wq::trace_assert_failed((expr_text), __FILE__, __LINE__); \
    } while (0)

// Logs a non-zero result code of a bounded routine at level 1.
#define trace_return_check(code, expr_text)                                          \
    do {                                                                             \
        int wq_rc_ = (code);                                                         \
        if (wq_rc_ != 0) wq::trace_return_failed(wq_rc_, (expr_text), __FILE__, __LINE__); \
    } while (0)

// Logs a formatting result of -1 at level 1.
#define trace_format_check(result, expr_text)                                   \
    do {                                                                        \
        if ((result) == -1) wq::trace_format_failed((expr_text), __FILE__, __LINE__); \
    } while (0)

#endif
