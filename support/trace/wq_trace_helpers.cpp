/*
 * Builds trace lines in a text stream and passes each finished one either to the calling thread's
 * innermost active hold or straight to the trace outputs. Holds form a per-thread stack linked
 * through m_outer. The failure reporters compose their body in one stream, then send it through
 * write_line(), so holds apply to them too.
 */
#include "wq_trace_helpers.h"

namespace wq {

namespace {
thread_local TraceHold *t_hold = nullptr;

void emit(int level, const char *text) {
    wq_trace_write(level, text, 0);
    wq_trace_input_error_msg(level, text);
}
} // namespace

TraceHold::TraceHold(bool active) {
    if (active) begin();
}

void TraceHold::begin() {
    if (m_active) return;
    m_outer = t_hold;
    t_hold = this;
    m_active = true;
}

TraceHold::~TraceHold() { end(); }

void TraceHold::end() {
    // Makes a repeated end harmless, as when the destructor follows write(). Held lines stay in
    // m_lines, so write() still works after end().
    if (!m_active) return;
    m_active = false;
    if (t_hold == this) t_hold = m_outer;
}

void TraceHold::write() {
    end();
    // emit() bypasses any outer hold, so these lines go out ahead of those the outer one still
    // keeps.
    for (const Line &l : m_lines) emit(l.level, l.text.c_str());
    m_lines.clear();
}

bool TraceHold::hold(int level, const char *text) {
    try {
        m_lines.push_back(Line{level, text});
        return true;
    } catch (...) {
        // The caller then emits this line, which thus precedes lines held earlier.
        return false;   // written at once instead
    }
}

void trace_begin(WQ_Text_Stream &s, const char *file, int line) {
    if (wq_get_trace_file_line()) s << "[" << file << ": " << line << "] ";
}

void trace_end(WQ_Text_Stream &s, int level) {
    if (t_hold && t_hold->hold(level, s.text)) return;
    emit(level, s.text);
}

namespace {
void write_line(int level, const char *body, const char *file, int line) {
    WQ_Text_Stream s(1024, 32);
    s.mode = 4;
    trace_begin(s, file, line);
    s << body;
    trace_end(s, level);
}
} // namespace

void trace_assert_failed(const char *expr, const char *file, int line) {
    WQ_Text_Stream a(1024, 32);
    a << " assert " << expr << " at file " << file << ", line " << line << ", " << "";
    if (wq_trace_level() >= 0) write_line(0, a.text, file, line);
    // Only now may the buffer be reused: write_line() has already copied the assertion text into
    // its own stream.
    a.reset(0);
    // The stack goes into the stream's own buffer, never past what it could get.
    if (wq_trace_level() >= 1) {
        write_line(1, show_callstack(a.text, a.capacity() < 1024 ? a.capacity() : 1024), file, line);
    }
}

void trace_return_failed(int code, const char *expr, const char *file, int line) {
    WQ_Text_Stream c(1024, 32);
    c << "[" << file << ";" << line << "] " << expr << " return=" << code;
    if (wq_trace_level() >= 1) write_line(1, c.text, file, line);
}

void trace_format_failed(const char *expr, const char *file, int line) {
    WQ_Text_Stream c(1024, 32);
    c << "[" << file << ";" << line << "] " << expr;
    if (wq_trace_level() >= 1) write_line(1, c.text, file, line);
}

} // namespace wq
