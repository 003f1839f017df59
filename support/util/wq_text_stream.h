// Growing narrow text buffer used to build trace lines.
#ifndef WQ_TEXT_STREAM_H
#define WQ_TEXT_STREAM_H

#include <stddef.h>
#include "wq_export.h"

class WQUTIL_API WQ_Text_Stream {
public:
    // initial: bytes allocated at once; grow: the least number of bytes added when
    // the text outgrows the buffer.
    WQ_Text_Stream(size_t initial, size_t grow);
    ~WQ_Text_Stream();
    WQ_Text_Stream(const WQ_Text_Stream &) = delete;
    WQ_Text_Stream &operator=(const WQ_Text_Stream &) = delete;

    WQ_Text_Stream &operator<<(const char *s);      // null appends "(null)"
    WQ_Text_Stream &operator<<(const char16_t *s);  // UTF-16, appended as UTF-8
    WQ_Text_Stream &operator<<(const void *p);      // "0x" and lower-case hex
    WQ_Text_Stream &operator<<(int v);
    WQ_Text_Stream &operator<<(unsigned v);
    WQ_Text_Stream &operator<<(unsigned long long v);
    WQ_Text_Stream &operator<<(unsigned char v);    // as a decimal number

    // Empties the text; keeps a buffer of at least the initial size.
    void reset(int);
    // Bytes that `text` may hold, its terminator included; 0 while no buffer could
    // be had (then `text` must not be written to).
    size_t capacity() const { return m_cap; }

    char *text;  // NUL-terminated text so far; never null
    int mode;    // 4 on streams handed to the trace output

private:
    void append(const char *s, size_t n);
    size_t m_len;
    size_t m_cap;
    size_t m_initial;
    size_t m_grow;
};

#endif
