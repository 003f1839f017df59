// The cache root resolved while someone else removes it, as wqcache_delete_dir in
// another process does: a process starting up then must still get its root,
// never an empty answer (which makes its wqcache_init fail).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"

namespace fs = std::filesystem;

namespace {

TEST(ReliabilityRoot, RootRemovedWhileItIsResolvedIsMadeAgain) {
    wqtest::TempDir tmp;
    const int rounds = 3000;
    std::atomic<int> current{-1};
    std::atomic<bool> stop{false};
    auto path = [&](int i) { return tmp.sub("r" + std::to_string(i)); };
    // Removes each root being resolved once, as soon as it appears, as one
    // emptying of the cache by another process would.
    std::thread remover([&] {
        std::error_code ec;
        int removed = -1;
        while (!stop.load()) {
            const int i = current.load();
            if (i > removed && fs::remove(path(i), ec)) removed = i;
        }
    });
    int empty = 0;
    for (int i = 0; i < rounds; ++i) {
        current = i;
        wqcfg_set_cache_dir(path(i).c_str());
        if (wq_u16len(wqcfg_get_cache_dir_unicode()) == 0) ++empty;
    }
    stop = true;
    remover.join();
    wqcfg_set_cache_dir(nullptr);
    EXPECT_EQ(0, empty) << "of " << rounds;
}

} // namespace
