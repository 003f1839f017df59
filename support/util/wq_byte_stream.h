// Little-endian reader and writer over a caller's buffer. An operation that does
// not fit in the remaining capacity changes neither the buffer nor `position`
// (a read then leaves its target unchanged).
#ifndef WQ_BYTE_STREAM_H
#define WQ_BYTE_STREAM_H

#include <stdint.h>
#include "wq_export.h"

class WQUTIL_API WQ_Byte_Stream {
public:
    WQ_Byte_Stream(unsigned char *buffer, uint32_t capacity);
    ~WQ_Byte_Stream();

    WQ_Byte_Stream &operator<<(unsigned char v);
    WQ_Byte_Stream &operator<<(unsigned short v);
    WQ_Byte_Stream &operator<<(unsigned int v);
    WQ_Byte_Stream &write(const void *p, uint32_t count);

    WQ_Byte_Stream &operator>>(unsigned short &v);
    WQ_Byte_Stream &operator>>(unsigned int &v);
    WQ_Byte_Stream &read(void *p, uint32_t count);
    // Copies one byte and advances only when position + 1 <= capacity.
    WQ_Byte_Stream &read_byte(unsigned char &v);

    uint32_t capacity() const { return m_capacity; }

    uint32_t position;

private:
    unsigned char *m_buffer;
    uint32_t m_capacity;
};

#endif
