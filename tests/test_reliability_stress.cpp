// Many processes on one cache under a small eviction limit, some killed at random
// moments, some stopped for a while, some forking: nothing read is ever wrong,
// nothing hangs past the lock timeout, and a fresh process finds a sound cache
// afterwards.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "orb_conf_wqcache.h"
#include "reliability_driver.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "helpers/rel_index.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

using namespace wqtest_rel;

namespace {

class ReliabilityStress : public AttachedRoot<::testing::Test> {
protected:
    StressConfig config(uint32_t seed) const {
        StressConfig c;
        c.seed = seed;
        if (long_form()) {
            c.processes = 16;
            c.calls = 12000;
            c.keys = 400;
            c.kills = 80;
            c.kill_every_ms = 150;
            c.worker_timeout_ms = 300000;
        }
        return c;
    }

    // The tree as the run left it, the fresh process's look, then this process's
    // own: its table catches up with everything the others did, and the index
    // mutex is free. `whole_files`: no data file was changed behind the cache's
    // back, so each recorded object's data file is whole or gone, and the tree's
    // stuck and orphaned files are the cache's own doing.
    void finish(const char *name, Figures &f, const StressConfig &c, bool whole_files = true) {
        Driver d(root, tmp.path());
        f.whole_files = whole_files;
        d.look_at_tree(f);
        d.verify(f, c.keys, c.free_bytes, whole_files);
        ASSERT_TRUE(g_index_mutex.try_lock());
        g_index_mutex.unlock();
        report(name, f);
        expect_sound(f);
        EXPECT_GE(f.killed, (uint64_t)c.kills);
        EXPECT_EQ(0u, f.vget("listed_for_dead_writer"));
        EXPECT_GT(f.get("writes"), 0u);
        EXPECT_EQ(0u, f.exit_failures);
        if (c.happened) {
            EXPECT_TRUE(c.happened(f)) << "what the run is about never happened, not even with "
                                       << f.extra_workers << " workers more";
        }
    }
};

TEST_F(ReliabilityStress, ProcessesKilledAtRandomLeaveASoundCache) {
    StressConfig c = config(11);
    Driver d(root, tmp.path());
    Figures f = d.run(c);
    finish("stress", f, c);
    // Evictions happened: more was written than the limit holds.
    EXPECT_GT(f.get("writes"), f.vget("verify_present"));
}

TEST_F(ReliabilityStress, DeleteDirAmongTheCalls) {
    StressConfig c = config(23);
    c.flags = {"d"};
    c.last_flags = "d";
    c.happened = [](const Figures &f) { return f.get("delete_dirs") > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    finish("stress_delete_dir", f, c);
    EXPECT_GT(f.get("delete_dirs"), 0u);
}

// Workers that end holding handles: some leak them into wqcache_cleanup, some
// leave without any cleanup.
TEST_F(ReliabilityStress, HandlesLeakedIntoCleanupOrExit) {
    StressConfig c = config(37);
    c.kills = c.kills / 2;
    c.flags = {"l"};
    c.last_flags = "x";
    c.happened = [](const Figures &f) { return f.get("leaked_at_cleanup") + f.get("ended_without_cleanup") > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    finish("stress_leaks", f, c);
    EXPECT_GT(f.get("leaked_at_cleanup") + f.get("ended_without_cleanup"), 0u);
}

// A full disk for some of the workers: no file they write grows past the limit,
// so their big data files, their appends once the index is past it, and their
// compactions all fail part way. Their calls fail with error results, nothing
// half-written is recorded, and the others and the next load go on soundly.
TEST_F(ReliabilityStress, FileSizeLimitForSomeWorkers) {
    StressConfig c = config(53);
    c.kills = c.kills / 2;
    c.flags = {"f4000", "", "f20000", "f60000"};
    c.last_flags = "f20000";
    c.happened = [](const Figures &f) { return f.get("fail_write") > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    f.faults += f.get("file_size_limited");
    finish("stress_file_size_limit", f, c);
    EXPECT_GT(f.get("file_size_limited"), 0u);
    EXPECT_GT(f.get("fail_write"), 0u);
}

// Faults between two index operations of the running workers (the injector holds
// the index mutex): data files of recorded objects deleted or cut short behind
// their backs, the index file cut at a record or inside one, emptied, or
// replaced by garbage. Objects are lost, never wrong, and nothing hangs.
class FileFaults {
public:
    explicit FileFaults(const std::string &root) : m_root(root) {}

    int operator()(std::mt19937 &rng) {
        WQ_Mutex_Hold hold(g_index_mutex);
        if (!hold.held()) return 0;
        const std::string index = m_root + "/wqcache.idx";
        std::error_code ec;
        const std::string bytes = wqtest::read_file(index);
        const std::vector<index_record> recorded = read_index_file(m_root).records;
        const size_t records = recorded.size();
        const unsigned kind = std::uniform_int_distribution<unsigned>(0, 9)(rng);
        if (kind < 6) {
            // A data file of an object the index records: no writer can be at it.
            if (records == 0) return 0;
            const size_t r = std::uniform_int_distribution<size_t>(0, records - 1)(rng);
            const std::string path = data_file_of(m_root, recorded[r].file_id);
            const uintmax_t size = std::filesystem::file_size(path, ec);
            if (ec) return 0;
            if (kind < 3) {
                std::filesystem::remove(path, ec);
            } else {
                std::filesystem::resize_file(path, size / 2, ec);
            }
            return ec ? 0 : 1;
        }
        std::string cut;
        if (kind == 6 && records > 0) {
            cut = bytes.substr(0, index_header_size + (records - 1) * index_record_size);
        } else if (kind == 7 && records > 0) {
            cut = bytes.substr(0, bytes.size() - index_record_size / 2);
        } else if (kind == 8) {
            cut = bytes.substr(0, std::min<size_t>(bytes.size(), 5));
        } else {
            cut.resize(bytes.size() + 100);
            for (char &c : cut) c = (char)rng();
            if (cut.size() > 5) cut[5] = 7;   // never the format version
        }
        wqtest::write_file(index, cut);
        return 1;
    }

private:
    std::string m_root;
};

TEST_F(ReliabilityStress, FilesFaultedBetweenTheWorkersOperations) {
    StressConfig c = config(71);
    c.kills = c.kills / 2;
    c.inject = FileFaults(root);
    c.inject_every_ms = 40;
    c.happened = [](const Figures &f) { return f.faults > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    // Data files were cut behind the cache's back: a file's size may differ from
    // its record's, and such an object is lost.
    finish("stress_file_faults", f, c, false);
    EXPECT_GT(f.faults, 0u);
}

// Workers stopped (wq_process_stop) and continued at random moments, some of them while
// they hold the index mutex, for less and for more than the lock timeout: the
// others' calls wait at most that long, answer -1 when it passes, and go on once
// the stopped one does.
TEST_F(ReliabilityStress, WorkersStoppedForLessAndMoreThanTheLockTimeout) {
    StressConfig c = config(89);
    c.kills = c.kills / 4;
    c.stop_at_once = 4;
    if (long_form()) {
        c.calls = c.calls * 3 / 2;
        c.stop_every_ms = 300;
        c.stop_min_ms = 200;
        c.stop_max_ms = 3500;
    } else {
        c.lock_timeout_ms = 300;
        c.stop_every_ms = 40;
        c.stop_min_ms = 30;
        c.stop_max_ms = 500;
    }
    c.happened = [](const Figures &f) { return f.stops > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    f.faults += f.stops;
    finish("stress_stopped", f, c);
    EXPECT_GT(f.stops, 0u);
}

// What a user's `rm -rf` does, in one pass: whatever the workers make meanwhile
// may stay. (Under wine, std::filesystem::remove_all can keep retrying names that
// other processes remove under it.) Whether there was a tree to remove.
static bool remove_tree_once(const std::filesystem::path &dir)
{
    std::error_code ec;
    std::vector<std::filesystem::path> entries;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    for (const std::filesystem::path &p : entries) {
        if (std::filesystem::is_directory(std::filesystem::symlink_status(p, ec))) {
            remove_tree_once(p);
        } else {
            std::filesystem::remove(p, ec);
        }
    }
    std::filesystem::remove(dir, ec);
    return !entries.empty();
}

// The whole cache tree removed while the workers run, without any lock, as a
// user emptying ~/.cache does.
TEST_F(ReliabilityStress, RootRemovedWhileWorkersRun) {
    StressConfig c = config(97);
    c.kills = c.kills / 4;
    const std::string r = root;
    c.inject = [r](std::mt19937 &rng) {
        if (rng() % 4 != 0) return 0;
        return remove_tree_once(r) ? 1 : 0;
    };
    c.inject_every_ms = long_form() ? 200 : 60;
    c.happened = [](const Figures &f) { return f.faults > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    finish("stress_root_removed", f, c);
    EXPECT_GT(f.faults, 0u);
}

// Workers that fork after wqcache_init: the child is refused on whatever could
// change what the cache shares, then cleans up, initialises and works as a worker
// of its own, while its parent goes on.
TEST_F(ReliabilityStress, ForkAfterInit) {
#ifdef _WIN32
    GTEST_SKIP() << "fork is POSIX only";
#endif
    StressConfig c = config(101);
    c.kills = c.kills / 4;
    c.flags = {"kw", "w"};
    c.last_flags = "kw";
    c.happened = [](const Figures &f) { return f.get("forks") > 0 && f.get("fork_child_refused") > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    f.faults += f.get("forks");
    f.unreaped_children = true;
    finish("stress_fork", f, c);
    EXPECT_GT(f.get("forks"), 0u);
    EXPECT_GT(f.get("fork_child_refused"), 0u);
}

// Workers whose child opened objects for writing and ended without being
// reaped (Windows: ended while the worker keeps its handle, so its id stays
// taken): those objects come free for other writers all the same.
TEST_F(ReliabilityStress, ZombieWriters) {
    StressConfig c = config(103);
    c.kills = c.kills / 4;
    c.flags = {"z", ""};
    c.last_flags = "z";
    c.happened = [](const Figures &f) { return f.get("zombie_claims") > 0; };
    Figures f = Driver(root, tmp.path()).run(c);
    f.faults += f.get("zombies_made");
    f.unreaped_children = true;
    finish("stress_zombie", f, c);
    EXPECT_GT(f.get("zombie_claims"), 0u);
}

} // namespace
