// Nothing is given back here: the pages keep their bytes and stay in the working
// set until the buffer is freed, as the interface allows.
#include "support/util/wq_platform.h"

void wq_discard_memory(void *p, size_t size) {
    (void)p;
    (void)size;
}
