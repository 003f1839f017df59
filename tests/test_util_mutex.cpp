// The named mutex between threads and between real processes.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "test_util_child.h"

#ifndef _WIN32
#include <pthread.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdint.h>
#endif

namespace fs = std::filesystem;

namespace {

const char *k_name = "wqtest_util_mutex";

uint64_t steady_ms() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch()).count();
}

class UtilMutex : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("root");
        fs::create_directories(root);
        wqcfg_set_cache_dir(root.c_str());
    }
    void TearDown() override {
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_lock_timeout_ms(-1);
        wqcfg_set_cache_dir(nullptr);
    }

    // Level-0 lines from here on go into `lines`.
    void capture_lines() {
        wq_set_trace_hook([](int level, const char *text, void *ctx) {
            if (level == 0) static_cast<std::vector<std::string> *>(ctx)->push_back(text);
        }, &lines);
    }
    bool some_line_has(const std::string &part) const {
        for (const std::string &l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    std::string all_lines() const {
        std::string t;
        for (const std::string &l : lines) t += l + "\n";
        return t;
    }

    // The mutex's file in the root configured now.
    std::string object_path() const { return root + "/" + k_name; }
    bool object_exists() const { return wqtest::file_exists(object_path()); }
    // What a trace line names the mutex by: its file, or on Windows its named object.
    std::string traced_name() const {
#if defined(_WIN32)
        return wq_shared_object_name(k_name);
#else
        return object_path();
#endif
    }

    wqtest::TempDir tmp;
    std::string root;
    std::vector<std::string> lines;
};

TEST_F(UtilMutex, ExcludesThreadsOfOneProcess) {
    WQ_Mutex m(k_name);
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    auto work = [&] {
        for (int i = 0; i < 200; ++i) {
            WQ_Mutex_Hold g(m);
            if (inside.fetch_add(1) != 0) overlap = true;
            std::this_thread::yield();
            inside.fetch_sub(1);
        }
    };
    std::thread a(work), b(work), c(work);
    a.join();
    b.join();
    c.join();
    EXPECT_FALSE(overlap);
}

// The mutex lives in a file of the cache root, private to the user, of one
// page; nothing of it goes to /dev/shm.
TEST_F(UtilMutex, ObjectIsAPrivateFileInTheRoot) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the Windows names are checked in PlatformWin";
#else
    WQ_Mutex m(k_name);
    ASSERT_TRUE(m.lock());
    m.unlock();
    struct stat st;
    ASSERT_EQ(0, lstat(object_path().c_str(), &st)) << object_path();
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(0600u, (unsigned)(st.st_mode & 07777));
    EXPECT_EQ(4096, (long long)st.st_size);
    EXPECT_FALSE(wqtest::shared_object_exists(wq_shared_object_name(k_name)));
#endif
}

TEST_F(UtilMutex, HeldByAnotherProcessUntilItReleases) {
    std::string ready = tmp.sub("ready"), release = tmp.sub("release");
    wqtest::Util_Child child({"hold-mutex", k_name, ready, release}, {"WQCACHE_DIR=" + root});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(ready));
    WQ_Mutex m(k_name);
    EXPECT_FALSE(m.try_lock());
    wqtest::write_file(release, "go");
    ASSERT_EQ(child.wait(), 0);
    ASSERT_TRUE(m.try_lock());
    // While this process holds it, another process cannot take it.
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 3);
    m.unlock();
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 0);
}

TEST_F(UtilMutex, HolderKilledWithSigkillFreesIt) {
    std::string ready = tmp.sub("ready");
    wqtest::Util_Child child({"hold-mutex", k_name, ready, tmp.sub("never")}, {"WQCACHE_DIR=" + root});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(ready));
    WQ_Mutex m(k_name);
    EXPECT_FALSE(m.try_lock());
    child.kill();
    EXPECT_EQ(child.wait(), 128 + 9);
    // The dead holder hands it on, and the new holder can tell.
    ASSERT_TRUE(m.lock());
    EXPECT_TRUE(m.taken_from_dead_holder());
    m.unlock();
    ASSERT_TRUE(m.lock());
    EXPECT_FALSE(m.taken_from_dead_holder());
    m.unlock();
}

// Two spellings of one root meet in one mutex; a different root is another mutex.
TEST_F(UtilMutex, SameRootMeetsDifferentRootDoesNot) {
    std::string other = tmp.sub("other");
    fs::create_directories(other);
    const bool linked = wqtest::make_directory_link(root, tmp.sub("alias"));
    struct Case {
        std::string child_root;
        bool meets;
    } cases[] = {
        {tmp.sub("alias"), true},
        {tmp.sub("other/../root/"), true},
        {other, false},
    };
    for (const Case &c : cases) {
        if (!linked && c.child_root == tmp.sub("alias")) continue;  // the system makes no links here
        SCOPED_TRACE(c.child_root);
        std::string ready = tmp.sub("ready"), release = tmp.sub("release");
        fs::remove(ready);
        fs::remove(release);
        wqtest::Util_Child child({"hold-mutex", k_name, ready, release}, {"WQCACHE_DIR=" + c.child_root});
        ASSERT_TRUE(child.started());
        ASSERT_TRUE(wqtest::wait_for_file(ready));
        WQ_Mutex m(k_name);
        bool got = m.try_lock();
        EXPECT_EQ(got, !c.meets);
        if (got) m.unlock();
        wqtest::write_file(release, "go");
        EXPECT_EQ(child.wait(), 0);
    }
}

TEST_F(UtilMutex, FollowsTheRootConfiguredAtEachLock) {
    std::string other = tmp.sub("other");
    fs::create_directories(other);
    std::string ready = tmp.sub("ready"), release = tmp.sub("release");
    wqtest::Util_Child child({"hold-mutex", k_name, ready, release}, {"WQCACHE_DIR=" + root});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(ready));
    WQ_Mutex m(k_name);  // built before the root changes, as a global is
    wqcfg_set_cache_dir(other.c_str());
    ASSERT_TRUE(m.try_lock());
    m.unlock();
    wqcfg_set_cache_dir(root.c_str());
    EXPECT_FALSE(m.try_lock());
    wqtest::write_file(release, "go");
    EXPECT_EQ(child.wait(), 0);
}

// The file outlives the mutex object: the next one, in this process or
// another, attaches to the same file instead of making another.
TEST_F(UtilMutex, DestructionLeavesTheFileForTheNext) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a Windows object goes with its last handle";
#else
    struct stat first, again;
    {
        WQ_Mutex m(k_name);
        ASSERT_TRUE(m.lock());
        m.unlock();
    }
    ASSERT_EQ(0, lstat(object_path().c_str(), &first));
    {
        WQ_Mutex m(k_name);
        ASSERT_TRUE(m.lock());
        m.unlock();
    }
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 0);
    ASSERT_EQ(0, lstat(object_path().c_str(), &again));
    EXPECT_EQ(first.st_ino, again.st_ino);
#endif
}

// An object removed while a waiter sleeps on it: the waiter must not count the
// removed object as the mutex, or it would hold it beside whoever holds the new one.
TEST_F(UtilMutex, WaiterOnARemovedObjectMovesToTheCurrentOne) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a Windows object has no name that could be removed while open";
#else
    WQ_Mutex holder(k_name), waiter(k_name);
    ASSERT_TRUE(holder.lock());
    std::atomic<bool> got{false};
    std::atomic<bool> leave{false};
    std::thread t([&] {
        ASSERT_TRUE(waiter.lock());
        got = true;
        while (!leave) wq_sleep_ms(1);
        waiter.unlock();
    });
    wq_sleep_ms(100);  // let the waiter reach its flock (the test holds either way)
    EXPECT_FALSE(got);
    // A teardown removes the name while the lock is held (as a destructor does).
    ASSERT_TRUE(fs::remove(object_path()));
    holder.unlock();
    for (int i = 0; i < 12000 && !got; ++i) wq_sleep_ms(5);
    ASSERT_TRUE(got);
    // The waiter holds the mutex now: nobody else may take it, in any process.
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 3);
    leave = true;
    t.join();
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 0);
#endif
}

// An object under our name that other users could open, or of another layout,
// is never taken as the mutex: lock answers false with a line naming it, and
// nothing proceeds without exclusion. The object is not ours to remove.
TEST_F(UtilMutex, PlantedObjectIsRefusedAndReported) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a planted /dev/shm object";
#else
    // The object's layout: magic, layout version, size, then the mutex.
    const size_t real_size = 16 + sizeof(pthread_mutex_t);
    struct Case {
        const char *what;
        std::string bytes;
        fs::perms perms;
        std::string line;
    } cases[] = {
        {"open to others", "", fs::perms::all, "belongs to uid "},
        {"too short", std::string(8, '\x01'), fs::perms::owner_read | fs::perms::owner_write, "has size 8, not 4096"},
        {"another magic", "WQXX" + std::string(real_size - 4, '\0'), fs::perms::owner_read | fs::perms::owner_write,
         "has size " + std::to_string(real_size) + ", not 4096: refused"},
        {"another magic, whole size", "WQXX" + std::string(4092, '\0'), fs::perms::owner_read | fs::perms::owner_write,
         "is another layout (magic 0x58585157"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lines.clear();
        wqtest::write_file(object_path(), c.bytes);
        fs::permissions(object_path(), c.perms);
        capture_lines();
        {
            WQ_Mutex m(k_name);
            EXPECT_FALSE(m.lock());
            EXPECT_FALSE(m.try_lock());
        }
        wq_set_trace_hook(nullptr, nullptr);
        ASSERT_FALSE(lines.empty());
        EXPECT_NE(lines[0].find(object_path()), std::string::npos) << lines[0];
        EXPECT_TRUE(some_line_has(c.line)) << all_lines();
        EXPECT_TRUE(some_line_has("not held")) << all_lines();
        EXPECT_EQ(wqtest::read_file(object_path()), c.bytes);  // left as found
        fs::remove(object_path());
    }
#endif
}

// Misuse inside one process fails instead of hanging or releasing someone else's hold.
TEST_F(UtilMutex, SecondLockAndForeignUnlockAreRefused) {
    WQ_Mutex m(k_name);
    ASSERT_TRUE(m.lock());
    capture_lines();
    EXPECT_FALSE(m.lock());  // not recursive: fails at once, whatever the timeout
    EXPECT_TRUE(some_line_has("held by the calling thread already")) << all_lines();
    std::thread([&] { m.unlock(); }).join();
    EXPECT_TRUE(some_line_has("unlocked by a thread that does not hold it")) << all_lines();
    // Still held: another process cannot take it.
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 3);
    m.unlock();
    EXPECT_EQ(wqtest::run_helper("util_probe", {"try-mutex", k_name}, {"WQCACHE_DIR=" + root}), 0);
}

// A holder that is alive but stopped is waited for up to the timeout and never
// passed, in this process (the setter) and in another (the environment variable).
TEST_F(UtilMutex, StoppedHolderMakesWaitersTimeOut) {
    std::string ready = tmp.sub("ready"), release = tmp.sub("release");
    wqtest::Util_Child child({"hold-mutex", k_name, ready, release}, {"WQCACHE_DIR=" + root});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(ready));
    ASSERT_EQ(child.stop(), 0);
    wqcfg_set_lock_timeout_ms(300);
    capture_lines();
    WQ_Mutex m(k_name);
    const uint64_t t0 = steady_ms();
    EXPECT_FALSE(m.lock());
    EXPECT_GE(steady_ms() - t0, 290u);
    EXPECT_TRUE(some_line_has("timed out after 300 ms waiting for " + traced_name())) << all_lines();
    EXPECT_EQ(wqtest::run_helper("mutex_peer", {"lock", k_name}, {"WQCACHE_DIR=" + root, "WQCACHE_LOCK_TIMEOUT_MS=200"}), 4);
    EXPECT_FALSE(m.try_lock());
    // Once the holder goes on and lets go, the mutex is free again.
    wqtest::write_file(release, "go");
    ASSERT_EQ(child.go_on(), 0);
    EXPECT_EQ(child.wait(), 0);
    wqcfg_set_lock_timeout_ms(-1);
    ASSERT_TRUE(m.lock());
    EXPECT_FALSE(m.taken_from_dead_holder());
    m.unlock();
}

// Several processes increment a number in a file without any exclusion of their
// own: every increment survives only when the mutex lets one in at a time.
TEST_F(UtilMutex, ExcludesProcessesUnderContention) {
    const std::string counter = tmp.sub("counter");
    wqtest::write_file(counter, "0");
    const int procs = 6, each = 300;
    std::string prog = wqtest::helper_path("mutex_peer");
    std::string env_root = "WQCACHE_DIR=" + root;
    std::string n = std::to_string(each);
    std::vector<WQ_Process *> ps;
    for (int k = 0; k < procs; ++k) ps.push_back(wqtest::spawn_program(prog, {"count", k_name, counter, n}, {env_root}));
    for (WQ_Process *p : ps) {
        ASSERT_NE(p, nullptr);
        int code = -1;
        EXPECT_EQ(wq_process_wait(p, 120000, &code), 0);
        EXPECT_EQ(code, 0);
        wq_process_free(p);
    }
    EXPECT_EQ(wqtest::read_file(counter), std::to_string(procs * each));
}

// A process attached beside a holder meets its mutex; once the holder has gone
// the file stays and the next process takes it.
TEST_F(UtilMutex, HolderGoneLeavesTheFileToTheNext) {
    std::string ready = tmp.sub("ready"), release = tmp.sub("release");
    wqtest::Util_Child child({"hold-mutex", k_name, ready, release}, {"WQCACHE_DIR=" + root});
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(ready));
    {
        WQ_Mutex m(k_name);
        EXPECT_FALSE(m.try_lock());
    }
    wqtest::write_file(release, "go");
    EXPECT_EQ(child.wait(), 0);
#if !defined(_WIN32)
    EXPECT_TRUE(object_exists());
#endif
    WQ_Mutex m(k_name);
    ASSERT_TRUE(m.try_lock());
    m.unlock();
}

// A child forked while the parent holds the mutex is refused until it sets the
// mutex up again; its calls never release the parent's hold, and afterwards it
// meets the parent's mutex as any other process does.
TEST_F(UtilMutex, ForkedChildIsRefusedUntilItSetsUpAgain) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: fork";
#else
    const std::string report = tmp.sub("report");
    EXPECT_EQ(wqtest::run_helper("mutex_peer", {"fork", k_name, report}, {"WQCACHE_DIR=" + root}), 0);
    const std::string r = wqtest::read_file(report);
    EXPECT_EQ(r.rfind("lock=0 reset=1 try=0 line=", 0), 0u) << r;
    EXPECT_NE(r.find("WQ_Mutex: " + std::string(k_name) + " used in a child process after fork"), std::string::npos) << r;
    EXPECT_NE(r.find(" relock=1"), std::string::npos) << r;
#endif
}

} // namespace
