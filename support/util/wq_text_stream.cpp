/*
 * Collects values of several types as text in one growing heap buffer: the operators turn a value
 * into bytes and hand them to append, which keeps the terminator in place. A capacity of 0 means
 * that text points at the shared s_no_text, which must be neither freed nor written; a later
 * append or reset tries to allocate again. A piece that finds no room is dropped without any error
 * to the caller.
 */
#include "support/util/wq_text_stream.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "support/util/wq_util_internal.h"

namespace {
// `text` of a stream that could not get any buffer: never written to, since the
// stream's capacity stays 0 until an allocation succeeds.
char s_no_text[1] = {0};
} // namespace

WQ_Text_Stream::WQ_Text_Stream(size_t initial, size_t grow)
    : text(s_no_text), mode(0), m_len(0), m_cap(0), m_initial(initial ? initial : 1), m_grow(grow) {
    char *p = (char *)malloc(m_initial);
    if (p) {
        p[0] = 0;
        text = p;
        m_cap = m_initial;
    }
}

WQ_Text_Stream::~WQ_Text_Stream() {
    if (m_cap) free(text);
}

// Appends n bytes; when the buffer cannot grow, the text stays as it was.
void WQ_Text_Stream::append(const char *s, size_t n) {
    if (n == 0) return;
    // Keeps the sum below from wrapping past SIZE_MAX.
    if (n > SIZE_MAX - m_len - 1) return;
    size_t need = m_len + n + 1;
    if (need > m_cap) {
        // With capacity 100, m_grow 16 and 120 bytes needed, the step is 50 and the new capacity
        // 150.
        size_t step = m_grow > m_cap / 2 ? m_grow : m_cap / 2;  // amortised growth
        size_t cap = m_cap <= SIZE_MAX - step ? m_cap + step : SIZE_MAX;
        if (cap < need) cap = need;
        if (cap < m_initial) cap = m_initial;
        // A null pointer makes realloc act as malloc, so s_no_text never reaches it.
        char *p = (char *)realloc(m_cap ? text : nullptr, cap);
        if (!p) return;
        if (!m_cap) p[0] = 0;
        text = p;
        m_cap = cap;
    }
    memcpy(text + m_len, s, n);
    m_len += n;
    text[m_len] = 0;
}

WQ_Text_Stream &WQ_Text_Stream::operator<<(const char *s) {
    if (!s) s = "(null)";
    append(s, strlen(s));
    return *this;
}

WQ_Text_Stream &WQ_Text_Stream::operator<<(const char16_t *s) {
    if (!s) return *this << "(null)";
    char chunk[256];
    size_t n = 0;
    while (*s) {
        // A UTF-8 character takes up to 4 bytes, so the chunk is flushed once n passes 252.
        if (n > sizeof(chunk) - 4) {
            append(chunk, n);
            n = 0;
        }
        n += wqutil::utf8_encode(wqutil::utf16_next(s), chunk + n);
    }
    append(chunk, n);
    return *this;
}

WQ_Text_Stream &WQ_Text_Stream::operator<<(const void *p) {
    // Room for "0x", two digits per byte and the terminator: 19 bytes with 8-byte pointers.
    char buf[2 + 2 * sizeof(uintptr_t) + 1];
    int n = snprintf(buf, sizeof(buf), "0x%jx", (uintmax_t)(uintptr_t)p);
    if (n > 0) append(buf, (size_t)n);
    return *this;
}

WQ_Text_Stream &WQ_Text_Stream::operator<<(int v) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%d", v);
    if (n > 0) append(buf, (size_t)n);
    return *this;
}

WQ_Text_Stream &WQ_Text_Stream::operator<<(unsigned v) {
    char buf[16];
    int n = snprintf(buf, sizeof(buf), "%u", v);
    if (n > 0) append(buf, (size_t)n);
    return *this;
}

WQ_Text_Stream &WQ_Text_Stream::operator<<(unsigned long long v) {
    char buf[24];
    int n = snprintf(buf, sizeof(buf), "%llu", v);
    if (n > 0) append(buf, (size_t)n);
    return *this;
}

// Without the cast this overload would call itself forever.
WQ_Text_Stream &WQ_Text_Stream::operator<<(unsigned char v) { return *this << (unsigned)v; }

// Ignores its argument and never shrinks the buffer; realloc runs only while there is none, since
// any buffer obtained holds at least m_initial bytes.
void WQ_Text_Stream::reset(int) {
    m_len = 0;
    if (m_cap < m_initial) {
        char *p = (char *)realloc(m_cap ? text : nullptr, m_initial);
        if (p) {
            text = p;
            m_cap = m_initial;
        }
    }
    if (m_cap) text[0] = 0;
}
