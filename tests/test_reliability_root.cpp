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
    // At least min_rounds, and on until the remover has hit the window (a root
    // removed after it was made and before its resolution ended) in_window_wanted
    // times, max_rounds and 30 s at most: what is checked (no empty answer) holds
    // in every round, and the window's hits only tell how often it was tried.
    const int min_rounds = 3000, max_rounds = 60000, in_window_wanted = 20;
    const uint64_t until = wq_monotonic_us() + 30 * 1000000ull;
    std::atomic<int> current{-1};
    std::atomic<int> removed{-1};
    std::atomic<bool> stop{false};
    auto path = [&](int i) { return tmp.sub("r" + std::to_string(i)); };
    // Removes each root being resolved once, as soon as it appears, as one
    // emptying of the cache by another process would.
    std::thread remover([&] {
        std::error_code ec;
        while (!stop.load()) {
            const int i = current.load();
            if (i > removed.load() && fs::remove(path(i), ec)) removed = i;
        }
    });
    int empty = 0, in_window = 0, rounds = 0;
    for (; rounds < max_rounds && (rounds < min_rounds || (in_window < in_window_wanted && wq_monotonic_us() < until));
         ++rounds) {
        current = rounds;
        wqcfg_set_cache_dir(path(rounds).c_str());
        if (wq_u16len(wqcfg_get_cache_dir_unicode()) == 0) ++empty;
        // The remover takes each root away once. Still there after that, the root
        // was removed before its resolution ended and made again; gone, it was
        // removed only after.
        ASSERT_TRUE(wqtest::wait_until([&] { return removed.load() == rounds; }, 60000, 0));
        std::error_code ec;
        if (fs::exists(path(rounds), ec)) ++in_window;
    }
    stop = true;
    remover.join();
    wqcfg_set_cache_dir(nullptr);
    EXPECT_EQ(0, empty) << "of " << rounds;
    printf("%d rounds, %d roots removed while resolved\n", rounds, in_window);
    if (in_window == 0) GTEST_SKIP() << "the remover never hit a root while it was resolved, in " << rounds << " rounds";
}

} // namespace
