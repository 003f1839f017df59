// Giving back the pages of a buffer's front: never a byte outside the range, and on
// Linux the whole pages inside it read as zeros.
#include <gtest/gtest.h>

#include <string.h>

#include <new>
#include <vector>

#include "support/util/wq_platform.h"

namespace {

const size_t k_page = 4096;

TEST(UtilDiscardMemory, OnlyWholePagesInsideTheRangeAreGivenBack) {
    struct Case {
        const char *what;
        size_t from;   // offset into the buffer
        size_t size;
    };
    const std::vector<Case> cases = {
        {"from a page start over three pages", 2 * k_page, 3 * k_page},
        {"mid-page to mid-page", k_page + 100, 4 * k_page},
        {"less than a page", 3 * k_page + 10, k_page - 20},
        {"one byte", 5 * k_page, 1},
        {"nothing", 5 * k_page, 0},
    };
    for (const Case &c : cases) {
        const size_t total = 10 * k_page;
        unsigned char *buf = static_cast<unsigned char *>(::operator new(total, std::align_val_t(k_page)));
        memset(buf, 0xAB, total);
        wq_discard_memory(buf + c.from, c.size);
        const size_t inner_begin = (c.from + k_page - 1) / k_page * k_page;
        const size_t inner_end = (c.from + c.size) / k_page * k_page;
        size_t wrong = 0;
        for (size_t k = 0; k < total; ++k) {
            const bool inner = k >= inner_begin && k < inner_end;
#if defined(__linux__)
            const unsigned char want = inner ? 0 : 0xAB;
#else
            const unsigned char want = 0xAB;   // this system keeps the bytes
#endif
            if (buf[k] != want && wrong++ == 0) {
                ADD_FAILURE() << c.what << ": byte " << k << (inner ? " inside" : " outside") << " the pages";
            }
        }
        EXPECT_EQ(0u, wrong) << c.what;
        ::operator delete(buf, std::align_val_t(k_page));
    }
    wq_discard_memory(nullptr, 100);
}

} // namespace
