// The life of a root's shared state across real processes: what outlives the
// processes (the access stamps of opens, so that an eviction still sees them),
// a mutex whose bytes were damaged (mended by the next call, never a root
// stuck for good), a lock on the root held from outside (answered at the lock
// timeout), and locks of others on the root's parent (no effect at all).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "api_test_fixture.h"
#include "orb_conf_wqcache.h"
#include "support/peer_root.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "support/util/wq_mutex.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

#if !defined(_WIN32)
#include <pthread.h>
#include <unistd.h>
#endif

using wqtest_api::key_desc;

namespace {

#if !defined(_WIN32)

class StateLife : public wqtest::PeerRoot {
protected:
    std::string state() const { return root + "/wqcache.shm"; }
    bool overwrite(size_t from, size_t n, int fill) {
        std::fstream f(state(), std::ios::in | std::ios::out | std::ios::binary);
        if (!f) return false;
        std::mt19937 rng(7);
        std::string bytes(n, '\0');
        for (char &c : bytes) c = fill < 0 ? (char)rng() : (char)fill;
        f.seekp((std::streamoff)from);
        f.write(bytes.data(), (std::streamsize)bytes.size());
        return (bool)f;
    }
    int32_t open_read(const std::string &key) {
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 0, &h);
        if (h) wqcache_release(h, 0);
        return r;
    }

};

// Nine processes read two objects and end without a cleanup, their access
// stamps waiting in the state. The next process is alone on the root: it keeps
// them, and the eviction its write starts sees them, so it evicts cold objects
// and keeps the two just read.
TEST_F(StateLife, OpensOfProcessesThatEndedReachTheEviction) {
    // Twelve objects of 1000 bytes under a limit of 12500: one more write evicts.
    const std::vector<std::string> small = env({"WQCACHE_TEST_FREE_BYTES=25000"});
    std::vector<std::string> writes = {"init"};
    for (int i = 0; i < 12; ++i) writes.push_back("write:k" + std::to_string(i) + ":1000");
    writes.push_back("cleanup");
    ASSERT_EQ(0, wqtest::run_helper("api_peer", writes, small));
    // The reads come a second after the writes, so that their times order them.
    const int64_t written = wq_time_now();
    ASSERT_TRUE(wqtest::wait_until([&] { return wq_time_now() > written; }, 5000));
    std::vector<WQ_Process *> readers;
    for (int p = 0; p < 9; ++p)
        readers.push_back(wqtest::spawn_program(wqtest::helper_path("api_peer"),
                                                {"init", "readable:k3:1000", "readable:k7:1000", "end"}, small));
    for (WQ_Process *r : readers) EXPECT_EQ(0, wqtest::finish_process(r));

    ASSERT_EQ(0, wqtest::run_helper("api_peer", {"init", "write:new:1000", "cleanup"}, small));
    setenv("WQCACHE_TEST_FREE_BYTES", "25000", 1);
    ASSERT_EQ(0, wqcache_init());
    unsetenv("WQCACHE_TEST_FREE_BYTES");
    EXPECT_EQ(Cache_R_Ready, open_read("k3"));
    EXPECT_EQ(Cache_R_Ready, open_read("k7"));
    int cold_left = 0;
    for (int i : {0, 1, 2, 4, 5, 6, 8, 9, 10, 11}) cold_left += open_read("k" + std::to_string(i)) == Cache_R_Ready;
    EXPECT_LT(cold_left, 10) << "nothing was evicted";
}

// Bytes written over the mutex of the state (the header intact) make it answer
// something that is neither a hold nor a wait, or turn it into a plain mutex
// that a killed holder would keep for good: the next call finds the damage,
// the state is made anew, and this process and a new one both go on.
TEST_F(StateLife, DamagedMutexIsMendedByTheNextCall) {
    const struct {
        const char *name;
        int fill;  // a byte, or -1 for random bytes
    } cases[] = {{"garbled", -1}, {"zeroed", 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(0, wqcache_init());
        ASSERT_EQ(0, wqtest::run_helper("api_peer", {"init", std::string("write:") + c.name + ":100", "cleanup"},
                                        env()));
        EXPECT_EQ(Cache_R_Ready, open_read(c.name));
        ASSERT_TRUE(overwrite(128, std::min<size_t>(40, sizeof(pthread_mutex_t)), c.fill));
        ASSERT_TRUE(overwrite(128, sizeof(pthread_mutex_t), c.fill));
        EXPECT_EQ(Cache_R_Ready, open_read(c.name));
        EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", std::string("readable:") + c.name + ":100",
                                                     std::string("write:") + c.name + "2:10", "cleanup"},
                                        env({"WQCACHE_LOCK_TIMEOUT_MS=5000"})))
            << wqtest::read_file(trace_file());
        wqcache_cleanup();
    }
}

// Bytes from outside over the regions of the state (its own header intact)
// while a process uses it: the next process to arrive finds them, retires the
// state and makes it anew, and every process goes on from the index file: no
// object is lost to an eviction limit read from garbage, and none is refused.
TEST_F(StateLife, OverwrittenRegionsAreMadeAnewByTheNextArrival) {
    ASSERT_EQ(0, wqcache_init());
    ASSERT_EQ(0, wqtest::run_helper("api_peer", {"init", "write:o1:100", "write:o2:100", "write:o3:100", "cleanup"},
                                    env()));
    EXPECT_EQ(Cache_R_Ready, open_read("o1"));
    const size_t room_at = 4096 + 0x100000;   // the mutex page, then the slots
    ASSERT_TRUE(overwrite(room_at, 200, -1));
    EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "readable:o1:100", "readable:o2:100", "readable:o3:100",
                                                 "write:o4:100", "cleanup"},
                                    env()))
        << wqtest::read_file(trace_file());
    EXPECT_TRUE(peer_said("wqcache: shared data found overwritten")) << wqtest::read_file(trace_file());
    for (const char *k : {"o1", "o2", "o3", "o4"}) EXPECT_EQ(Cache_R_Ready, open_read(k)) << k;
    const WQCacheDesc d = key_desc("o5");
    void *h = nullptr;
    EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
    if (h) wqcache_release(h, 0);
}

// The state file cut or zeroed (but for its mutex) while processes use it: the
// state made anew takes the eviction limit from the volume at once, as a load
// does; before, it held 0 until some process's init, and every write evicted a
// third of the cache.
TEST_F(StateLife, StateMadeAnewAfterACutOrZeroedFileKeepsTheObjects) {
    for (const char *fault : {"cut", "zeroed"}) {
        SCOPED_TRACE(fault);
        ASSERT_EQ(0, wqcache_init());
        std::vector<std::string> writes = {"init"};
        for (int i = 0; i < 40; ++i) writes.push_back(std::string("write:") + fault + std::to_string(i) + ":1000");
        writes.push_back("end");   // stays out of the way: only this process is attached after it
        ASSERT_EQ(0, wqtest::run_helper("api_peer", writes, env()));
        {
            WQ_Mutex_Hold hold(g_index_mutex);
            ASSERT_TRUE(hold.held());
            if (std::string(fault) == "cut") {
                std::filesystem::resize_file(state(), 4096 + 8192);
            } else {
                ASSERT_TRUE(overwrite(0, 128, 0));
                ASSERT_TRUE(overwrite(128 + sizeof(pthread_mutex_t), 4096 - 128 - sizeof(pthread_mutex_t), 0));
            }
        }
        EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", std::string("write:") + fault + "-after:1000", "cleanup"},
                                        env({"WQCACHE_LOCK_TIMEOUT_MS=5000"})))
            << wqtest::read_file(trace_file());
        for (int i = 0; i < 40; ++i)
            EXPECT_EQ(Cache_R_Ready, open_read(std::string(fault) + std::to_string(i))) << i;
        wqcache_cleanup();
    }
}

// A process outside the cache that holds an exclusive flock on the root keeps
// no call waiting past the lock timeout: a new process's init fails at it with
// a line that says what held it, and works once it is let go. One on the state
// file itself holds nothing of the cache.
TEST_F(StateLife, OutsideLockIsAnsweredAtTheLockTimeout) {
    if (!wqtest::file_exists("/usr/bin/flock")) GTEST_SKIP() << "no /usr/bin/flock";
    ASSERT_EQ(0, wqtest::run_helper("api_peer", {"init", "write:a:10", "cleanup"}, env()));
    for (const std::string &target : {state(), root}) {
        SCOPED_TRACE(target);
        const std::string ready = tmp.sub("ready"), go = tmp.sub("go");
        std::filesystem::remove(ready);
        std::filesystem::remove(go);
        WQ_Process *holder = wqtest::spawn_program(
            "/usr/bin/flock", {"-x", target, "sh", "-c",
                               "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.01; done", ready, go});
        ASSERT_NE(nullptr, holder);
        ASSERT_TRUE(wqtest::wait_for_file(ready));
        std::filesystem::remove(trace_file());
        const std::vector<std::string> quick = env({"WQCACHE_LOCK_TIMEOUT_MS=300"});
        if (target == root) {
            EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init_fails"}, quick));
            EXPECT_TRUE(peer_said("is held exclusively")) << wqtest::read_file(trace_file());
        } else {
            EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "readable:a:10", "cleanup"}, quick));
        }
        wqtest::write_file(go, "");
        EXPECT_EQ(0, wqtest::finish_process(holder));
        EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "readable:a:10", "cleanup"}, quick));
    }
}

// Read access to the root's parent gives nobody a way in: read locks over
// every byte of the parent directory (as another user could take them) change
// nothing for writers and readers of the root.
TEST_F(StateLife, LocksOnTheParentChangeNothing) {
    ASSERT_EQ(0, wqtest::run_helper("api_peer", {"init", "write:before:10", "cleanup"}, env()));
    const int parent = open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(parent, 0);
    struct flock l;
    memset(&l, 0, sizeof l);
    l.l_type = F_RDLCK;
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    l.l_len = 0;  // to the end of every offset
    ASSERT_EQ(0, fcntl(parent, F_OFD_SETLK, &l));
    EXPECT_EQ(0, wqtest::run_helper("api_peer", {"init", "write:after:10", "readable:before:10", "cleanup"},
                                    env({"WQCACHE_LOCK_TIMEOUT_MS=2000"})))
        << wqtest::read_file(trace_file());
    ASSERT_EQ(0, wqcache_init());
    EXPECT_EQ(Cache_R_Ready, open_read("after"));
    close(parent);
}

#endif

} // namespace
