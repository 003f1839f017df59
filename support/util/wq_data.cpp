/*
 * Releases the old buffer before requesting the new one, so old bytes are not carried over and a
 * failed request leaves the object empty.
 */
#include "support/util/wq_data.h"

#include <new>

namespace {
constexpr std::align_val_t k_align{64};

// Must pass the same alignment that operator new[] was given.
void free_buffer(unsigned char *p) {
    if (p) operator delete[](p, k_align);
}
} // namespace

WQ_Data::WQ_Data() : buffer(nullptr), size(0) {}

WQ_Data::~WQ_Data() { free_buffer(buffer); }

int WQ_Data::allocate_buffer(size_t n) {
    free_buffer(buffer);
    buffer = nullptr;
    size = 0;
    if (n == 0) return 0;
    buffer = (unsigned char *)operator new[](n, k_align, std::nothrow);
    if (!buffer) return -1;
    size = n;
    return 0;
}
