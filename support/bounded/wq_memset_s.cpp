#include "support/bounded/wq_bounded.h"

#include <string.h>

namespace wq {

namespace {
const size_t k_max_size = 0x7fffffff;
}

int memset_s(void *dest, size_t dest_size, int ch, size_t count)
{
    if (count <= dest_size && dest != nullptr && dest_size <= k_max_size) {
        memset(dest, (unsigned char)ch, count);
        return 0;
    }
    if (dest_size == 0 || dest_size > k_max_size) return WQ_ERANGE;
    if (dest == nullptr) return WQ_EINVAL;
    // The count exceeds the field: fill what there is and say so.
    memset(dest, (unsigned char)ch, dest_size);
    return WQ_ERANGE_RESET;
}

} // namespace wq
