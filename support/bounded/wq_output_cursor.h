// The formatted-output engine's only way to the destination: a count of the
// bytes still free and the position of the next byte. Runs are copied in bulk
// while they fit whole; near the end of the space the cursor fills the last
// free bytes one by one and then goes negative, which marks "did not fit".
#ifndef WQ_OUTPUT_CURSOR_H
#define WQ_OUTPUT_CURSOR_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace wq {

class WQ_Output_Cursor {
public:
    WQ_Output_Cursor(char *dest, size_t limit) : m_pos(dest), m_free((int64_t)limit), m_written(0) {}

    // Each returns false once the space ran out; nothing is written after that.
    bool put(char c)
    {
        if (m_free <= 0) return overflow();
        *m_pos++ = c;
        --m_free;
        ++m_written;
        return true;
    }

    bool write(const char *text, int64_t len)
    {
        if (len <= 0) return true;
        if (len <= m_free) {
            memcpy(m_pos, text, (size_t)len);
            advance(len);
            return true;
        }
        for (int64_t i = 0; i < len; ++i)
            if (!put(text[i])) return false;
        return true;
    }

    bool repeat(char c, int64_t len)
    {
        if (len <= 0) return true;
        if (len <= m_free) {
            memset(m_pos, c, (size_t)len);
            advance(len);
            return true;
        }
        while (len-- > 0)
            if (!put(c)) return false;
        return true;
    }

    int64_t free_bytes() const { return m_free; }
    int64_t written() const { return m_written; }
    bool exhausted() const { return m_free < 0; }

private:
    bool overflow()
    {
        m_free = -1;
        return false;
    }

    void advance(int64_t len)
    {
        m_pos += len;
        m_free -= len;
        m_written += len;
    }

    char *m_pos;
    int64_t m_free;
    int64_t m_written;
};

} // namespace wq

#endif
