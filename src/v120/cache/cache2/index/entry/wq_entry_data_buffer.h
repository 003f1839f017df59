#ifndef WQ_ENTRY_DATA_BUFFER_H
#define WQ_ENTRY_DATA_BUFFER_H

#include <stdint.h>

// Byte buffers of entries: 64-byte aligned (large reads into unaligned buffers are
// much slower here). Null when the bytes cannot be had. A few large ones are kept
// for reuse when freed; their bytes are undefined until filled.
unsigned char *wq_alloc_data(uint32_t size);
void wq_free_data(unsigned char *p);

#endif
