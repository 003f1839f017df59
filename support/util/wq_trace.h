// Trace output of the utility library. Settings: WQCACHE_TRACE_LEVEL (default 0),
// WQCACHE_TRACE_FILE (appended to; default standard error), WQCACHE_TRACE_FILE_LINE.
#ifndef WQ_TRACE_H
#define WQ_TRACE_H

#include <stddef.h>
#include "wq_export.h"

WQUTIL_API int wq_trace_level();
WQUTIL_API int wq_get_trace_file_line();
// Writes one line: the sink's own prefix (time, pid, level), the text, a newline.
WQUTIL_API void wq_trace_write(int level, const char *text, int flags);
// Keeps the text of the latest level-0 line of this process (see wq_last_input_error_msg).
WQUTIL_API void wq_trace_input_error_msg(int level, const char *text);
// Writes the current call stack as text into buf (at most size bytes, terminated).
WQUTIL_API char *show_callstack(char *buf, size_t size);

// Copies the latest level-0 line into buf (terminated); empty when there was none.
WQUTIL_API void wq_last_input_error_msg(char *buf, size_t size);

// Overrides for tests inside one process. A hook, when set, receives every line
// that wq_trace_write is given, instead of the sink.
typedef void (*wq_trace_hook)(int level, const char *text, void *ctx);
WQUTIL_API void wq_set_trace_level(int level);
WQUTIL_API void wq_set_trace_file_line(int on);
WQUTIL_API void wq_set_trace_file(const char *utf8_path); // null: standard error
WQUTIL_API void wq_set_trace_hook(wq_trace_hook hook, void *ctx);

#endif
