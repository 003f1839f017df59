// The named shared segment between real processes.
#include <gtest/gtest.h>

#include <string.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <iostream>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "test_util_child.h"

namespace fs = std::filesystem;

namespace {

// Tests attaching to and detaching from the named shared segment, in this process and in
// util_probe children. The fixture gives each test a fresh cache root and passes it to the
// children in WQCACHE_DIR, since processes share a segment only under the same root. Attach and
// detach run while the named mutex is held. Whoever attaches alone gets cleared regions and
// created=true, later ones find the bytes already there, and the last to detach removes the
// object. The tests vary who comes first and how a process leaves, and plant objects that must be
// refused.
const char *k_segment = "wqtest_util_segment";
const char *k_mutex = "wqtest_util_segment_mutex";  // the mutex util_probe attaches under

class UtilShared : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("root");
        fs::create_directories(root);
        wqcfg_set_cache_dir(root.c_str());
        env = {"WQCACHE_DIR=" + root};
    }
    void TearDown() override { wqcfg_set_cache_dir(nullptr); }

    // The object's name has to begin with a slash, because it is joined to the directory without
    // one.
    std::string object_path() const { return "/dev/shm" + wq_shared_object_name(k_segment); }
    bool object_exists() const { return wqtest::shared_object_exists(wq_shared_object_name(k_segment)); }

    // A null seg means that the attach was refused. A seg with null slots and room is a handle
    // without usable regions, and it still has to be detached.
    struct Attached {
        WQ_Shared_Segment *seg = nullptr;
        bool created = false;
        unsigned char *slots = nullptr;
        unsigned char *room = nullptr;
    };
    Attached attach(size_t slot_bytes = 4096, size_t room_bytes = 4096) {
        Attached a;
        void *s = nullptr, *r = nullptr;
        // Held until the function returns, so the whole setup is one step for the children, which
        // attach under the same named mutex.
        WQ_Mutex_Hold g(mutex);
        a.seg = wq_shared_attach(k_segment, slot_bytes, room_bytes, &a.created, &s, &r);
        a.slots = (unsigned char *)s;
        a.room = (unsigned char *)r;
        return a;
    }
    void detach(Attached &a) {
        WQ_Mutex_Hold g(mutex);
        wq_shared_detach(a.seg);
        // Clears the handle and both pointers, so that a test cannot detach twice or go on using
        // regions that are no longer its own.
        a = Attached();
    }
    // The "-" stands where other tests pass the path of a hold file, so this child leaves without
    // waiting for one. A failed child gives "exit N", which matches no expected report.
    std::string probe(const std::string &value) {
        std::string report = tmp.sub("report");
        int code = wqtest::run_helper("util_probe", {"segment", k_segment, report, "-", value}, env);
        if (code != 0) return "exit " + std::to_string(code);
        return wqtest::read_file(report);
    }

    wqtest::TempDir tmp;
    std::string root;
    std::vector<std::string> env;
    WQ_Mutex mutex{k_mutex};
};

TEST_F(UtilShared, AloneCreatesClearedAndLastDetachLeavesNothing) {
    Attached a = attach(1000, 300);
    ASSERT_NE(a.seg, nullptr);
    EXPECT_TRUE(a.created);
    ASSERT_NE(a.slots, nullptr);
    ASSERT_NE(a.room, nullptr);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(a.slots[i], 0);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(a.room[i], 0);
    EXPECT_GE(a.room, a.slots + 1000);  // the regions do not overlap
    // Filling both regions to the last byte shows that the odd sizes asked for are writable in
    // full.
    memset(a.slots, 1, 1000);
    memset(a.room, 2, 300);
    EXPECT_TRUE(object_exists());
    detach(a);
    EXPECT_FALSE(object_exists());
    wq_shared_detach(nullptr);
}

TEST_F(UtilShared, SecondProcessSeesTheFirstOnesBytes) {
    Attached a = attach();
    ASSERT_TRUE(a.created);
    ASSERT_NE(a.slots, nullptr);
    a.slots[0] = 90;
    a.room[0] = 91;
    // The report holds what the child found before it stored its own value, hence 90 and 91 and
    // not 17.
    EXPECT_EQ(probe("17"), "created=0 slots=90 room=91");
    EXPECT_EQ(a.slots[0], 17);  // and the first sees the second's
    EXPECT_EQ(a.room[0], 17);
    EXPECT_TRUE(object_exists());  // the child was not the last
    detach(a);
    EXPECT_FALSE(object_exists());
}

TEST_F(UtilShared, ChildAttachedBesideUsKeepsItAliveUntilItDetaches) {
    std::string hold = tmp.sub("hold"), report = tmp.sub("report");
    wqtest::Util_Child child({"segment", k_segment, report, hold, "33"}, env);
    ASSERT_TRUE(child.started());
    // The ready file appears after the child has attached and reported, so the report can be read
    // without a race.
    ASSERT_TRUE(wqtest::wait_for_file(hold + ".ready"));
    EXPECT_EQ(wqtest::read_file(report), "created=1 slots=0 room=0");
    Attached a = attach();
    EXPECT_FALSE(a.created);
    ASSERT_NE(a.slots, nullptr);
    EXPECT_EQ(a.slots[0], 33);
    // Creating the hold file releases the child. It detaches while this process is still attached,
    // so the object has to survive.
    wqtest::write_file(hold, "go");
    EXPECT_EQ(child.wait(), 0);
    EXPECT_TRUE(object_exists());
    detach(a);
    EXPECT_FALSE(object_exists());
}

// A killed attacher holds no lock any more: the next setup finds itself alone
// and starts from a cleared segment, not from what the dead process left.
TEST_F(UtilShared, KilledAttacherDoesNotKeepItAlive) {
    std::string hold = tmp.sub("hold"), report = tmp.sub("report");
    wqtest::Util_Child child({"segment", k_segment, report, hold, "66"}, env);
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(wqtest::wait_for_file(hold + ".ready"));
    child.kill();
    // 137, the usual code for a process ended by signal 9; the helper gives the same value on
    // Windows.
    EXPECT_EQ(child.wait(), 128 + 9);
#if defined(_WIN32)
    EXPECT_FALSE(object_exists());  // the system closed the dead process's handles
#else
    EXPECT_TRUE(object_exists());  // left behind by the dead process
#endif
    Attached a = attach();
    // On POSIX the object still exists at this point, so created tells that this process was
    // alone, not that the name was free. The 66 of the dead child must be gone.
    EXPECT_TRUE(a.created);
    ASSERT_NE(a.slots, nullptr);
    EXPECT_EQ(a.slots[0], 0);
    EXPECT_EQ(a.room[0], 0);
    detach(a);
    EXPECT_FALSE(object_exists());
}

TEST_F(UtilShared, ObjectTooSmallGivesAHandleWithoutRegions) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a mapping keeps its size (PlatformWin plants a small one)";
#else
    Attached first = attach();
    ASSERT_NE(first.slots, nullptr);
    // 100 bytes cannot hold two regions of 4096. From here on the test leaves the first handle's
    // regions alone, because touching mapped pages past the end of the file raises SIGBUS.
    fs::resize_file(object_path(), 100);  // someone else's idea of the object's size
    Attached second = attach();
    ASSERT_NE(second.seg, nullptr);
    // The first handle is still attached, so the second does not count as the creator and may not
    // set the object up again.
    EXPECT_FALSE(second.created);
    EXPECT_EQ(second.slots, nullptr);
    EXPECT_EQ(second.room, nullptr);
    detach(second);
    detach(first);
    EXPECT_FALSE(object_exists());
#endif
}

// /dev/shm is shared by all users: an object under our name that others may
// open, or that another user owns, is not taken as ours, and the line says whose
// it is.
TEST_F(UtilShared, PlantedObjectOfOthersIsRefusedAndNamed) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: file modes in /dev/shm, which all users share";
#else
    const struct {
        const char *name;
        fs::perms perms;
        unsigned uid;  // 0: this user's
        const char *owner_text;
    } cases[] = {
        {"open to all", fs::perms::all, 0, "with mode 0777"},
        {"another user's", fs::perms::owner_read | fs::perms::owner_write, 65534, "belongs to uid 65534"},
    };
    std::vector<std::string> lines;
    wq_set_trace_hook([](int level, const char *text, void *ctx) {
        if (level == 0) static_cast<std::vector<std::string> *>(ctx)->push_back(text);
    }, &lines);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        lines.clear();
        // 16384 bytes are more than both regions together, so a refusal comes from the mode or the
        // owner and not from the size.
        wqtest::write_file(object_path(), std::string(16384, 'p'));
        fs::permissions(object_path(), c.perms);
        // Only root can give a file to another user. For a uid of 0 the test stops at the first
        // condition and changes no owner.
        if (c.uid != 0 && (geteuid() != 0 || chown(object_path().c_str(), c.uid, c.uid) != 0)) {
            fs::remove(object_path());
            std::cout << "[ SKIPPED  ] " << c.name << ": needs root to give the object away\n";
            continue;
        }
        bool created = true;
        // The outputs start as true and non-null, so the checks below prove that a refused attach
        // resets them.
        void *s = &created, *r = &created;
        WQ_Shared_Segment *seg;
        {
            WQ_Mutex_Hold g(mutex);
            seg = wq_shared_attach(k_segment, 4096, 4096, &created, &s, &r);
        }
        EXPECT_EQ(seg, nullptr);
        EXPECT_FALSE(created);
        EXPECT_EQ(s, nullptr);
        EXPECT_EQ(r, nullptr);
        // A refused object is left as it was: neither cleared nor written to.
        EXPECT_EQ(wqtest::read_file(object_path()), std::string(16384, 'p'));
        ASSERT_EQ(1u, lines.size());
        EXPECT_NE(std::string::npos, lines[0].find("WQ_Shared: shared object " + wq_shared_object_name(k_segment)))
            << lines[0];
        EXPECT_NE(std::string::npos, lines[0].find(c.owner_text)) << lines[0];
        // The refused attach left no handle to detach, so the planted object has to be removed by
        // hand before the next case.
        fs::remove(object_path());
    }
    wq_set_trace_hook(nullptr, nullptr);
#endif
}

// The maker that cannot reserve the object's memory removes what it made.
TEST_F(UtilShared, MakerThatCannotReserveLeavesNothing) {
#if defined(_WIN32)
    GTEST_SKIP() << "the file-size limit does not bind the paging file that backs a mapping";
#else
    EXPECT_EQ(probe("limit"), "null");
    EXPECT_FALSE(object_exists());
#endif
}

TEST_F(UtilShared, DifferentRootsHaveDifferentSegments) {
    Attached a = attach();
    ASSERT_TRUE(a.created);
    a.slots[0] = 5;
    std::string other = tmp.sub("other");
    fs::create_directories(other);
    // Just the child moves to the other root; this process stays attached under the first. The
    // child therefore creates a segment of its own and does not see the 5.
    env = {"WQCACHE_DIR=" + other};
    EXPECT_EQ(probe("-"), "created=1 slots=0 room=0");
    detach(a);
}

} // namespace
