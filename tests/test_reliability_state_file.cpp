// The shared state file of the root ("wqcache.shm") faulted behind the cache's
// back while eight processes work: removed, replaced by a copy, cut, zeroed,
// garbled, or the whole root removed. Then eight processes more run on the
// same root. No object gets a second writer, no record is lost or overwritten,
// no byte read is wrong, no process crashes, no call waits past the lock
// timeout, and a fresh process finds a sound cache.
//
// The faults that change the file in place are made while this process holds
// the index mutex, between two operations of the workers: a cut inside another
// process's hold raises SIGBUS in it, and bytes changed under a hold are read
// by its holder before any check can see them (docs/index_mutex.md). The
// mutex's own bytes are left as they are: its holder unlocks it afterwards.
#include <gtest/gtest.h>

#include <stdio.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "orb_conf_wqcache.h"
#include "reliability_driver.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <sys/stat.h>
#endif

using namespace wqtest_rel;
namespace fs = std::filesystem;

namespace {

#if !defined(_WIN32)

enum class Fault { removed, replaced, cut, zeroed, garbled, root_removed };

struct FaultCase {
    Fault fault;
    const char *name;
};

// The mutex lies at 128 bytes into the file (after the header), and is kept.
const size_t k_mutex_at = 128;
const size_t k_mutex_end = k_mutex_at + sizeof(pthread_mutex_t);

// What a user's `rm -rf` does, in one pass.
void remove_tree_once(const fs::path &dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(it->path());
    for (const fs::path &p : entries) {
        if (fs::is_directory(fs::symlink_status(p, ec))) {
            remove_tree_once(p);
        } else {
            fs::remove(p, ec);
        }
    }
    fs::remove(dir, ec);
}

// Overwrites [from, to) of the file with `fill` (a byte, or random bytes when -1).
bool overwrite(const std::string &path, size_t from, size_t to, int fill, std::mt19937 &rng) {
    if (to <= from) return true;
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!f) return false;
    std::string bytes(to - from, '\0');
    for (char &c : bytes) c = fill < 0 ? (char)rng() : (char)fill;
    f.seekp((std::streamoff)from);
    f.write(bytes.data(), (std::streamsize)bytes.size());
    return (bool)f;
}

class StateFileFaults : public AttachedRoot<::testing::TestWithParam<FaultCase>> {
protected:
    std::string state() const { return root + "/wqcache.shm"; }

    // The file the name leads to (0: none).
    ino_t current() const {
        struct stat st;
        return ::stat(state().c_str(), &st) == 0 ? st.st_ino : 0;
    }

    // The file `faulted` was the one at the name. When this process was the only
    // one attached to it (none of the workers was attached yet, or between a
    // kill and its successor's init; or this process had just made it anew at
    // the hold that made the fault), only this process can make it again: until
    // then new workers wait at init and old ones refuse what the name leads to,
    // for good (docs/index_mutex.md). So, if nobody made it again soon, this
    // process makes its next call, as an old process of the root would.
    void call_when_nobody_made_it_again(ino_t faulted) {
        if (!wqtest::wait_until([&] { const ino_t now = current(); return now != 0 && now != faulted; }, 500)) {
            WQ_Mutex_Hold hold(g_index_mutex);
            EXPECT_TRUE(hold.held());
        }
    }

    // One fault; 1 when it was made.
    int inject(Fault fault, std::mt19937 &rng) {
        std::error_code ec;
        switch (fault) {
        case Fault::removed: {
            const ino_t was = current();
            if (!fs::remove(state(), ec)) return 0;
            call_when_nobody_made_it_again(was);
            return 1;
        }
        case Fault::root_removed: {
            const ino_t was = current();
            remove_tree_once(root);
            call_when_nobody_made_it_again(was);
            return 1;
        }
        case Fault::replaced: {
            // A copy of the file as it is, renamed over it: the same bytes, not
            // the file its processes hold.
            const std::string copy = root + "/wqcache.shm.copy";
            {
                WQ_Mutex_Hold hold(g_index_mutex);
                if (!hold.held()) return 0;
                fs::copy_file(state(), copy, fs::copy_options::overwrite_existing, ec);
            }
            if (ec) return 0;
            fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, ec);
            fs::rename(copy, state(), ec);
            if (ec) return 0;
            // The copy is no process's: the old ones publish a state of their own
            // in its place.
            call_when_nobody_made_it_again(current());
            return 1;
        }
        default:
            break;
        }
        bool made = false;
        ino_t faulted = 0;
        {
            WQ_Mutex_Hold hold(g_index_mutex);
            if (!hold.held()) return 0;
            const uintmax_t size = fs::file_size(state(), ec);
            if (ec || size <= k_mutex_end) return 0;
            faulted = current();
            if (fault == Fault::cut) {
                // The mutex page stays, so that this hold can be let go of.
                fs::resize_file(state(), 4096 + (uintmax_t)(rng() % (size - 4096)), ec);
                made = !ec;
            } else {
                const int fill = fault == Fault::zeroed ? 0 : -1;
                made = overwrite(state(), 0, k_mutex_at, fill, rng) &&
                       overwrite(state(), k_mutex_end, (size_t)size, fill, rng);
            }
        }
        if (made) call_when_nobody_made_it_again(faulted);
        return made ? 1 : 0;
    }
};

TEST_P(StateFileFaults, WhileEightProcessesWorkThenEightMore) {
    const FaultCase fc = GetParam();
    StressConfig c;
    c.seed = 131 + (uint32_t)fc.fault;
    c.kills = 2;
    c.calls = long_form() ? 6000 : 1200;
    c.inject_every_ms = long_form() ? 150 : 40;
    int faults = 0;
    // Four faults, one at each of the injector's first turns that can make one.
    c.inject = [&](std::mt19937 &rng) {
        if (faults >= 4) return 0;
        const int n = inject(fc.fault, rng);
        faults += n;
        return n;
    };
    Driver d(root, tmp.path());
    Figures f = d.run(c);
    EXPECT_GT(faults, 0) << "no fault was made";

    // This process, attached since before the faults and idle since, makes its
    // next call: a process of a removed root or file that never calls again
    // keeps new processes from making the state anew (they wait the lock
    // timeout and fail init; docs/index_mutex.md).
    {
        WQ_Mutex_Hold hold(g_index_mutex);
        EXPECT_TRUE(hold.held());
    }
    // Eight more, on what the faults left.
    StressConfig after = c;
    after.inject = nullptr;
    after.kills = 0;
    after.seed = c.seed + 7;
    Figures g = d.run(after);
    for (const auto &kv : g.counters) {
        if (kv.first.rfind("max_", 0) == 0) {
            f.counters[kv.first] = std::max(f.counters[kv.first], kv.second);
        } else {
            f.counters[kv.first] += kv.second;
        }
    }
    f.processes += g.processes;
    f.hangs += g.hangs;
    f.exit_failures += g.exit_failures;

    d.look_at_tree(f);
    d.verify(f, c.keys, c.free_bytes, true);
    report(std::string("state_file_") + fc.name, f);
    // Writes whose claim another process took after the state was made anew.
    const std::string trace = wqtest::read_file(tmp.sub("trace.log"));
    size_t lost = 0;
    for (size_t at = trace.find("claimed by another process"); at != std::string::npos;
         at = trace.find("claimed by another process", at + 1))
        ++lost;
    printf("state_file_%s: faults=%d claims_lost=%zu\n", fc.name, faults, lost);
    expect_sound(f);
    EXPECT_EQ(0u, f.exit_failures);
    EXPECT_EQ(0u, f.vget("listed_for_dead_writer"));
    EXPECT_GT(g.get("writes"), 0u) << "the processes after the faults could not write";
    EXPECT_EQ(0u, lost) << "writes that lost their claim";
    EXPECT_EQ(0u, f.tree.orphans) << "data files that no record names";
    ASSERT_TRUE(g_index_mutex.try_lock());
    g_index_mutex.unlock();
}

// A process going over to the state file the root's name leads to now checks
// its size, maps it and waits for its mutex; the holder it waits for cuts it.
// The mover must find the cut once it holds the mutex, never read the file's
// regions past its end, and go on with a state made anew.
using StateFileMove = AttachedRoot<::testing::Test>;

TEST_F(StateFileMove, FileCutByTheHolderAMoverWaitsFor) {
    const std::string state = root + "/wqcache.shm";
    const std::string ready = tmp.sub("attached"), go = tmp.sub("go");
    WQ_Process *mover = wqtest::spawn_program(wqtest::helper_path("rel_worker"), {"open-after", ready, go},
                                              {"WQCACHE_DIR=" + root, "WQCACHE_LOCK_TIMEOUT_MS=60000"});
    ASSERT_NE(nullptr, mover);
    ASSERT_TRUE(wqtest::wait_for_file(ready));   // the mover is attached to the file at the name

    // The name taken away: this process's next hold publishes a copy and holds
    // its mutex; the mover is still attached to the old file.
    std::error_code ec;
    ASSERT_TRUE(fs::remove(state, ec));
    {
        WQ_Mutex_Hold hold(g_index_mutex);
        ASSERT_TRUE(hold.held());
        const uintmax_t size = fs::file_size(state, ec);
        ASSERT_FALSE(ec);
        wqtest::write_file(go, "go");
        // The mover waits for this mutex once its lock word says a waiter
        // sleeps on it (the high bit of a robust mutex's word).
        const bool waits = wqtest::wait_until([&] {
            std::ifstream in(state, std::ios::binary);
            in.seekg((std::streamoff)k_mutex_at);
            uint32_t word = 0;
            in.read(reinterpret_cast<char *>(&word), sizeof word);
            return in && (word & 0x80000000u) != 0;
        });
        ASSERT_TRUE(waits) << "the mover never waited for the mutex of the new file";
        fs::resize_file(state, 4096 + (size - 4096) / 2, ec);
        ASSERT_FALSE(ec);
    }
    int code = -1;
    ASSERT_EQ(0, wq_process_wait(mover, 60000, &code));
    wq_process_free(mover);
    EXPECT_EQ(0, code) << "the mover's open failed or the mover crashed";

    // This process finds its file cut and goes over to the one made anew.
    const WQCacheDesc d = key_desc(1);
    void *h = nullptr;
    EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
    if (h != nullptr) {
        EXPECT_EQ(0, wqcache_release(h, 0));
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, StateFileFaults,
                         ::testing::Values(FaultCase{Fault::removed, "removed"}, FaultCase{Fault::replaced, "replaced"},
                                           FaultCase{Fault::cut, "cut"}, FaultCase{Fault::zeroed, "zeroed"},
                                           FaultCase{Fault::garbled, "garbled"},
                                           FaultCase{Fault::root_removed, "root_removed"}),
                         [](const ::testing::TestParamInfo<FaultCase> &i) { return std::string(i.param.name); });

#endif

} // namespace
