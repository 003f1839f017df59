// Several threads of one process on the same objects: each object gets one writer
// and one record, and every reader sees the whole object.
#include <atomic>
#include <mutex>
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
                if (status == Cache_W_Pending)
                    wqtest::wait_until([&] {
                        status = wqcache_query_status(h, &head);
                        return status != Cache_W_Pending;
                    }, 60000, 1);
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

// Handles held by one thread and shared with others: each takes references of its
// own, reads, copies, queries and reopens, and releases them, while another thread
// writes new objects (appends to the index) in between. Every read is whole and
// the counts come out even.
TEST_F(ApiThreads, SharedHandlesReferencedReadAndReleasedByManyThreads) {
    // Lines may come from any thread: gathered under a lock of the test's own.
    static std::mutex lines_lock;
    static std::vector<std::string> errors;
    errors.clear();
    wq_set_trace_hook(
        [](int, const char *text, void *) {
            std::lock_guard<std::mutex> g(lines_lock);
            errors.push_back(text);
        },
        nullptr);
    ASSERT_EQ(0, wqcache_init());
    const int keys = 6;
    std::vector<void *> handles;
    std::vector<std::string> contents;
    for (int k = 0; k < keys; ++k) {
        const std::string key = "held-" + std::to_string(k);
        contents.push_back(key_bytes(key, 200 + 700 * (uint32_t)k));
        handles.push_back(write_new(key, (uint32_t)contents.back().size()));
    }

    std::atomic<int> failures{0};
    std::atomic<bool> stop{false};
    auto reader = [&](int seed) {
        std::vector<unsigned char> buffer(8192);
        for (int i = 0; i < 1500; ++i) {
            const int k = (i * 5 + seed) % keys;
            void *h = handles[(size_t)k];
            const std::string &want = contents[(size_t)k];
            const int refs = wqcache_reference(h);
            if (refs < 2 || refs > 9) ++failures;   // the held one, two per reader
            cache_head head;
            memset(&head, 0, sizeof(head));
            unsigned char *data = nullptr;
            if (wqcache_read(h, &head, &data) != 0 || data == nullptr || head.compress_data_size != want.size() ||
                memcmp(data, want.data(), want.size()) != 0)
                ++failures;
            uint32_t size = 0;
            if (wqcache_read_raw_data(h, buffer.data(), &size) != 0 || size != want.size() ||
                memcmp(buffer.data(), want.data(), size) != 0)
                ++failures;
            memset(&head, 0, sizeof(head));
            if (wqcache_query_status(h, &head) != Cache_R_Ready || head.compress_data_size != want.size()) ++failures;
            if (i % 7 == 0) {
                // Reopened by descriptor: the same entry, another reference.
                WQCacheDesc d = *wqcache_get_desc(h);
                void *again = nullptr;
                if (wqcache_open(&d, (unsigned char)(i & 1), &again) != Cache_R_Ready || again != h) ++failures;
                if (again && wqcache_release(again, 0) != 0) ++failures;
            }
            if (wqcache_release(h, 0) != 0) ++failures;
        }
    };
    auto writer = [&]() {
        for (int i = 0; !stop.load(); ++i) {
            const std::string key = "new-" + std::to_string(i);
            const std::string bytes = key_bytes(key, 64 + (uint32_t)i % 500);
            WQCacheDesc d = key_desc(key);
            void *h = nullptr;
            if (wqcache_open(&d, 1, &h) != Cache_W_Ready) ++failures;
            cache_head head;
            memset(&head, 0, sizeof(head));
            if (h && wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), (uint32_t)bytes.size(), &head) != 0)
                ++failures;
            if (h && wqcache_release(h, 0) != 0) ++failures;
        }
    };
    std::thread w(writer);
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) readers.emplace_back(reader, t);
    for (std::thread &t : readers) t.join();
    stop = true;
    w.join();

    EXPECT_EQ(0, failures.load());
    for (int k = 0; k < keys; ++k) {
        EXPECT_EQ(2, wqcache_reference(handles[(size_t)k])) << k;   // the held one and this
        EXPECT_EQ(0, wqcache_release(handles[(size_t)k], 0));
        EXPECT_EQ(0, wqcache_release(handles[(size_t)k], 0));
    }
    EXPECT_EQ(0u, (wqtest::read_file(index_path()).size() - 8) % 307);
    std::lock_guard<std::mutex> g(lines_lock);
    EXPECT_TRUE(errors.empty()) << errors.front();
}

// Nobody holds the objects between rounds: each thread opens by descriptor, takes
// a reference, reads and drops both, so that last releases (which end the handle)
// race with opens, references and releases that keep one. A thread's handle
// works from its open to its own last release, whatever the others do.
TEST_F(ApiThreads, LastReleasesRaceWithOpensAndReferences) {
    ASSERT_EQ(0, wqcache_init());
    const int keys = 3;
    std::vector<WQCacheDesc> descs;
    std::vector<std::string> contents;
    for (int k = 0; k < keys; ++k) {
        const std::string key = "shared-" + std::to_string(k);
        contents.push_back(key_bytes(key, 100 + 300 * (uint32_t)k));
        descs.push_back(key_desc(key));
        void *h = write_new(key, (uint32_t)contents.back().size());
        ASSERT_EQ(0, wqcache_release(h, 0));
    }
    std::atomic<int> failures{0};
    auto user = [&](int seed) {
        for (int i = 0; i < 2000; ++i) {
            const int k = (i + seed) % keys;
            void *h = nullptr;
            if (wqcache_open(&descs[(size_t)k], 0, &h) != Cache_R_Ready || h == nullptr) {
                ++failures;
                continue;
            }
            if (wqcache_reference(h) < 2) ++failures;
            cache_head head;
            unsigned char *data = nullptr;
            if (wqcache_read(h, &head, &data) != 0 || data == nullptr ||
                memcmp(data, contents[(size_t)k].data(), contents[(size_t)k].size()) != 0)
                ++failures;
            const WQCacheDesc *d = wqcache_get_desc(h);
            if (d == nullptr || memcmp(d->file_id, descs[(size_t)k].file_id, 32) != 0) ++failures;
            if (wqcache_release(h, 0) != 0) ++failures;
            if (wqcache_release(h, 0) != 0) ++failures;
        }
    };
    std::vector<std::thread> users;
    for (int t = 0; t < 4; ++t) users.emplace_back(user, t);
    for (std::thread &t : users) t.join();
    EXPECT_EQ(0, failures.load());
    // Every reference went: the next open counts from one.
    for (int k = 0; k < keys; ++k) {
        void *h = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&descs[(size_t)k], 0, &h));
        EXPECT_EQ(2, wqcache_reference(h)) << k;
        EXPECT_EQ(0, wqcache_release(h, 0));
        EXPECT_EQ(0, wqcache_release(h, 0));
        EXPECT_NE(nullptr, wqcache_get_desc(h));   // known, unheld
    }
}

} // namespace
} // namespace wqtest_api
