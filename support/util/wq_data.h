// An owned byte buffer.
#ifndef WQ_DATA_H
#define WQ_DATA_H

#include <stddef.h>
#include "wq_export.h"

class WQUTIL_API WQ_Data {
public:
    WQ_Data();
    ~WQ_Data();
    WQ_Data(const WQ_Data &) = delete;
    WQ_Data &operator=(const WQ_Data &) = delete;

    // Replaces the buffer with `size` bytes, 64-byte aligned; buffer is null when
    // they cannot be had (or size is 0). Returns 0 on success, -1 otherwise.
    int allocate_buffer(size_t size);

    unsigned char *buffer;
    size_t size;
};

#endif
