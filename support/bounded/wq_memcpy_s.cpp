#include "support/bounded/wq_bounded.h"

#include <string.h>

#include "support/util/wq_platform.h"

namespace wq {

int memcpy_s(void *dest, size_t dest_size, const void *src, size_t count)
{
    if (count == 0) return 0;
    if (dest == nullptr) {
        wq_set_errno(WQ_EINVAL);
        return WQ_EINVAL;
    }
    if (src == nullptr || dest_size < count) {
        // The caller's field never keeps a partial or stale copy.
        memset(dest, 0, dest_size);
        int code = (src == nullptr) ? WQ_EINVAL : WQ_ERANGE;
        wq_set_errno(code);
        return code;
    }
    // Overlap is the caller's error and is not reported, but it must not corrupt
    // the copy either.
    memmove(dest, src, count);
    return 0;
}

} // namespace wq
