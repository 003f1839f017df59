// Pages given back with madvise(MADV_DONTNEED): private anonymous pages read as
// zeros afterwards. Only the pages wholly inside the range are given back, so the
// allocator's own words around a buffer are never touched.
#include <errno.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "support/util/wq_platform.h"

void wq_discard_memory(void *p, size_t size) {
    if (p == nullptr || size == 0) return;
    const int saved = errno;
    const long page_size = sysconf(_SC_PAGESIZE);
    if (page_size > 0) {
        const uintptr_t page = (uintptr_t)page_size;
        const uintptr_t begin = ((uintptr_t)p + page - 1) / page * page;
        const uintptr_t end = ((uintptr_t)p + size) / page * page;
        if (end > begin) (void)madvise((void *)begin, end - begin, MADV_DONTNEED);
    }
    errno = saved;
}
