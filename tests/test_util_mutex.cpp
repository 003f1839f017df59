// The named mutex between threads and between real processes.
#include <gtest/gtest.h>

#include <atomic>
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

namespace fs = std::filesystem;

namespace {

const char *k_name = "wqtest_util_mutex";

class UtilMutex : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("root");
        fs::create_directories(root);
        wqcfg_set_cache_dir(root.c_str());
    }
    void TearDown() override { wqcfg_set_cache_dir(nullptr); }

    // The system object's path for the root configured now.
    static std::string object_path() { return "/dev/shm" + wq_shared_object_name(k_name); }
    static bool object_exists() { return wqtest::shared_object_exists(wq_shared_object_name(k_name)); }

    wqtest::TempDir tmp;
    std::string root;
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

TEST_F(UtilMutex, ObjectNameCarriesUidAndRootDigest) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the Windows names are checked in PlatformWin";
#else
    std::string name = wq_shared_object_name(k_name);
    std::string prefix = std::string("/") + k_name + "." + std::to_string(getuid()) + ".";
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    std::string digest = name.substr(prefix.size());
    EXPECT_EQ(digest.size(), 16u);
    EXPECT_EQ(digest.find_first_not_of("0123456789abcdef"), std::string::npos);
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
    // Blocks until the kernel has dropped the dead holder's lock; never for good.
    ASSERT_TRUE(m.lock());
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

TEST_F(UtilMutex, DestructionLeavesNoObjectBehind) {
    {
        WQ_Mutex m(k_name);
        ASSERT_TRUE(m.lock());
        m.unlock();
        EXPECT_TRUE(object_exists());
    }
    EXPECT_FALSE(object_exists());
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

// An object under our name that other users could open is never taken as the
// mutex; the threads of this process are still ordered and the fault is logged.
TEST_F(UtilMutex, PlantedObjectOpenToOthersIsRefusedAndReported) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: file modes of a planted /dev/shm object";
#else
    wqtest::write_file(object_path(), "");
    fs::permissions(object_path(), fs::perms::all);
    std::vector<std::string> lines;
    wq_set_trace_hook([](int level, const char *text, void *ctx) {
        static_cast<std::vector<std::string> *>(ctx)->push_back(std::to_string(level) + ":" + text);
    }, &lines);
    {
        WQ_Mutex m(k_name);
        ASSERT_TRUE(m.lock());
        bool other_thread_got = true;
        std::thread t([&] { other_thread_got = m.try_lock(); });
        t.join();
        EXPECT_FALSE(other_thread_got);  // this process's threads are still excluded
        m.unlock();
    }
    wq_set_trace_hook(nullptr, nullptr);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("0:WQ_Mutex: cannot open " + wq_shared_object_name(k_name), 0), 0u) << lines[0];
    EXPECT_TRUE(fs::exists(object_path()));  // not ours to remove
    fs::remove(object_path());
#endif
}

} // namespace
