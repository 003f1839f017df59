// Several threads of one process on the same objects: each object gets one writer
// and one record, and every reader sees the whole object.
#include <atomic>
#include <thread>

#include "api_test_fixture.h"

namespace wqtest_api {
namespace {

class ApiThreads : public ApiFixture {};

TEST_F(ApiThreads, SameObjectsFromFourThreadsAreWrittenOnceAndReadWhole) {
    ASSERT_EQ(0, wqcache_init());
    const int keys = 8;
    std::atomic<int> failures{0};
    std::atomic<int> written{0};

    auto work = [&](int seed) {
        for (int i = 0; i < 200; ++i) {
            const std::string key = "shared-" + std::to_string((i * 7 + seed) % keys);
            const uint32_t size = 100 + (uint32_t)key.back();
            const std::string bytes = key_bytes(key, size);
            WQCacheDesc d = key_desc(key);
            void *h = nullptr;
            const int r = wqcache_open(&d, 1, &h);
            if (r == Cache_W_Ready) {
                cache_head head;
                memset(&head, 0, sizeof(head));
                if (wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), size, &head) != 0) ++failures;
                ++written;
            } else if (r == Cache_R_Ready || r == Cache_W_Pending) {
                cache_head head;
                int status = r;
                for (int n = 0; n < 6000 && status == Cache_W_Pending; ++n) {
                    status = wqcache_query_status(h, &head);
                    if (status == Cache_W_Pending) wq_sleep_ms(1);
                }
                cache_head got;
                unsigned char *data = nullptr;
                if (status != Cache_R_Ready || wqcache_read(h, &got, &data) != 0 || data == nullptr ||
                    got.compress_data_size != size || memcmp(data, bytes.data(), size) != 0)
                    ++failures;
            } else {
                ++failures;
            }
            if (h && wqcache_release(h, 0) != 0) ++failures;
        }
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) threads.emplace_back(work, t);
    for (std::thread &t : threads) t.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(keys, written.load());
    EXPECT_EQ(8u + keys * 307u, wqtest::read_file(index_path()).size());
}

} // namespace
} // namespace wqtest_api
