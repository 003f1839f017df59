/*
 * Moves integers and raw blocks between variables and a caller's buffer, with one cursor,
 * position, shared by reads and writes. Each operation asks fits first and advances by its own
 * size only on success. Refusals are not reported: a caller sees one by position standing still,
 * and must set position back to read what it wrote.
 */
#include "support/util/wq_byte_stream.h"

#include <string.h>

// A null buffer gets capacity 0, so fits refuses every access to it.
WQ_Byte_Stream::WQ_Byte_Stream(unsigned char *buffer, uint32_t capacity)
    : position(0), m_buffer(buffer), m_capacity(buffer ? capacity : 0) {}

WQ_Byte_Stream::~WQ_Byte_Stream() {}

namespace {
// True when count bytes fit between position and capacity (position is public
// and may have been set past the end).
inline bool fits(uint32_t position, uint32_t capacity, uint32_t count) {
    // Subtracting avoids a wrapping sum: position 0xFFFFFFFF plus count 2 would give 1 and seem to
    // fit. The first test keeps the subtraction itself from wrapping.
    return position <= capacity && count <= capacity - position;
}
} // namespace

WQ_Byte_Stream &WQ_Byte_Stream::operator<<(unsigned char v) {
    if (fits(position, m_capacity, 1)) m_buffer[position++] = v;
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::operator<<(unsigned short v) {
    if (fits(position, m_capacity, 2)) {
        m_buffer[position] = (unsigned char)(v & 0xFF);
        m_buffer[position + 1] = (unsigned char)(v >> 8);
        position += 2;
    }
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::operator<<(unsigned int v) {
    if (fits(position, m_capacity, 4)) {
        // 0x11223344 is stored as 44 33 22 11.
        for (int i = 0; i < 4; ++i) m_buffer[position + i] = (unsigned char)(v >> (8 * i));
        position += 4;
    }
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::write(const void *p, uint32_t count) {
    if (count == 0 || !p) return *this;
    if (fits(position, m_capacity, count)) {
        memcpy(m_buffer + position, p, count);
        position += count;
    }
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::operator>>(unsigned short &v) {
    if (fits(position, m_capacity, 2)) {
        v = (unsigned short)(m_buffer[position] | (m_buffer[position + 1] << 8));
        position += 2;
    }
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::operator>>(unsigned int &v) {
    if (fits(position, m_capacity, 4)) {
        unsigned int r = 0;
        // The cast comes before the shift: a byte of 0x80 or more shifted by 24 would overflow a
        // signed int.
        for (int i = 0; i < 4; ++i) r |= (unsigned int)m_buffer[position + i] << (8 * i);
        v = r;
        position += 4;
    }
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::read(void *p, uint32_t count) {
    if (count == 0 || !p) return *this;
    if (fits(position, m_capacity, count)) {
        memcpy(p, m_buffer + position, count);
        position += count;
    }
    return *this;
}

WQ_Byte_Stream &WQ_Byte_Stream::read_byte(unsigned char &v) {
    if (fits(position, m_capacity, 1)) v = m_buffer[position++];
    return *this;
}
