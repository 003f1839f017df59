// Setup and teardown of the shared pending segment, and the segment as several
// real processes see it.
#include <gtest/gtest.h>

#include <string.h>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/wqcache/wq_module.h"
#include "v120/cache/cache2/wqcache/wq_shared_data.h"

namespace {

const char segment_name[] = "wqcache_pending_shared_data";

WQCacheDesc desc_of(const std::string &tag) {
    WQCacheDesc d;
    for (size_t i = 0; i < sizeof(d.file_id); ++i) d.file_id[i] = (unsigned char)tag[i % tag.size()];
    return d;
}

bool all_zero(const void *p, size_t n) {
    const unsigned char *b = static_cast<const unsigned char *>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

// A helper process running tests/helpers/shared_peer.cpp on the test's cache root.
class Peer {
public:
    Peer(const std::string &root, const std::vector<std::string> &commands) {
        std::string prog = wqtest::helper_path("shared_peer");
        std::vector<const char *> argv{prog.c_str()};
        for (const auto &c : commands) argv.push_back(c.c_str());
        argv.push_back(nullptr);
        std::string root_env = "WQCACHE_DIR=" + root;
        const char *env[] = {root_env.c_str(), nullptr};
        m_proc = wq_spawn(prog.c_str(), argv.data(), env);
    }
    ~Peer() {
        if (m_proc) wq_process_free(m_proc);
    }
    bool started() const { return m_proc != nullptr; }
    uint32_t pid() const { return wq_process_id(m_proc); }

    // Waits for the file the peer creates; false as soon as the peer has ended.
    bool wait_for_file(const std::string &path) {
        for (int i = 0; i < 6000; ++i) {
            if (wqtest::file_exists(path)) return true;
            if (!m_ended && wq_process_wait(m_proc, 10, &m_code) == 0) m_ended = true;
            if (m_ended) return wqtest::file_exists(path);
        }
        return false;
    }
    int finish() {
        if (!m_ended && wq_process_wait(m_proc, 60000, &m_code) == 0) m_ended = true;
        return m_ended ? m_code : -1;
    }
    void kill() { wq_process_kill(m_proc); }

private:
    WQ_Process *m_proc = nullptr;
    bool m_ended = false;
    int m_code = -1;
};

class SharedData : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(dir.path().c_str());
        wq_set_trace_level(2);
        wq_set_trace_hook(hook, this);
    }
    void TearDown() override {
        uninitialize_shared_data();
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }

    static void hook(int, const char *text, void *ctx) {
        const char *msg = strstr(text, "wqcache: ");
        if (msg) static_cast<SharedData *>(ctx)->lines.push_back(msg);
    }
    std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }

    static bool segment_exists() { return wqtest::shared_object_exists(wq_shared_object_name(segment_name)); }
    std::string shm_path() const {
        std::string n = wq_shared_object_name(segment_name);
        if (!n.empty() && n[0] == '/') n.erase(0, 1);
        return "/dev/shm/" + n;
    }
    static void expect_detached() {
        EXPECT_EQ(nullptr, s_basic_cache_shared_data);
        EXPECT_EQ(nullptr, s_cache_shared_handle);
        EXPECT_EQ(nullptr, s_shared_room);
    }
    static std::vector<std::string> setup_lines(const char *how) {
        return {"wqcache: be ready to initialize shared data", how, "wqcache: initialize shared data success"};
    }

    wqtest::TempDir dir;
    std::vector<std::string> lines;
};

const std::vector<std::string> teardown_lines = {"wqcache: be ready to uninitialize shared data",
                                                 "wqcache: uninitialize shared data",
                                                 "wqcache: uninitialize shared data success"};

} // namespace

TEST_F(SharedData, TeardownWithoutSetupOrTwiceIsHarmless) {
    for (int i = 0; i < 2; ++i) {
        uninitialize_shared_data();
        EXPECT_EQ(teardown_lines, take_lines());
        expect_detached();
    }
    ASSERT_EQ(0, initialize_shared_data());
    uninitialize_shared_data();
    uninitialize_shared_data();
    expect_detached();
}

TEST_F(SharedData, FirstSetupCreatesAClearedSegmentAndTheLastTeardownRemovesIt) {
    ASSERT_FALSE(segment_exists());
    ASSERT_EQ(0, initialize_shared_data());
    EXPECT_EQ(setup_lines("wqcache: create shared data..."), take_lines());
    ASSERT_NE(nullptr, s_basic_cache_shared_data);
    ASSERT_NE(nullptr, s_cache_shared_handle);
    ASSERT_NE(nullptr, s_shared_room);
    EXPECT_TRUE(segment_exists());

    EXPECT_TRUE(all_zero(s_basic_cache_shared_data, cache_shared_size));
    EXPECT_EQ(0u, s_shared_room->header.count);
    EXPECT_EQ((uint32_t)cache_shared_slots, s_shared_room->header.capacity);
    EXPECT_TRUE(all_zero(s_shared_room->header.owner_pid, sizeof(s_shared_room->header.owner_pid)));
    EXPECT_TRUE(all_zero(&s_shared_room->info, sizeof(s_shared_room->info)));
    EXPECT_EQ(0u, s_shared_room->index_dirty);

    uninitialize_shared_data();
    EXPECT_EQ(teardown_lines, take_lines());
    expect_detached();
    EXPECT_FALSE(segment_exists());
}

TEST_F(SharedData, SegmentIsCreatedAnewOnceEveryProcessHasDetached) {
    WQCacheDesc a = desc_of("A");
    ASSERT_EQ(0, initialize_shared_data());
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        list.add(&a);
        s_shared_room->info.append_pos = 315;
        s_shared_room->info.local_version_num = 4;
    }
    uninitialize_shared_data();
    EXPECT_FALSE(segment_exists());

    take_lines();
    ASSERT_EQ(0, initialize_shared_data());
    EXPECT_EQ(setup_lines("wqcache: create shared data..."), take_lines());
    WQ_Mutex_Hold lock(g_index_mutex);
    WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
    EXPECT_FALSE(list.find(&a));
    EXPECT_EQ(0u, s_shared_room->header.count);
    EXPECT_TRUE(all_zero(s_basic_cache_shared_data, sizeof(WQCacheDesc)));
    EXPECT_TRUE(all_zero(&s_shared_room->info, sizeof(s_shared_room->info)));
}

TEST_F(SharedData, SecondSetupKeepsTheOneAttachment) {
    ASSERT_EQ(0, initialize_shared_data());
    void *first = s_basic_cache_shared_data;
    take_lines();
    ASSERT_EQ(0, initialize_shared_data());
    EXPECT_EQ(setup_lines("wqcache: open shared data..."), take_lines());
    EXPECT_EQ(first, s_basic_cache_shared_data);
    uninitialize_shared_data();
    EXPECT_FALSE(segment_exists());
}

TEST_F(SharedData, TwoProcessesSeeEachOthersAddsRemovesAndIndexState) {
    ASSERT_EQ(0, initialize_shared_data());
    WQCacheDesc a = desc_of("A"), b = desc_of("B");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        list.add(&a);
        s_shared_room->info.append_pos = 315;
    }
    std::string added = dir.sub("added"), go = dir.sub("go");
    Peer peer(dir.path(), {"opened", "found:A", "append_pos:315", "add:B", "set_append_pos:622",
                           "signal:" + added, "wait:" + go, "absent:A", "count:1", "remove:B", "count:0"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(added)) << "peer ended with " << peer.finish();
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_TRUE(list.find(&b));
        ASSERT_EQ(2u, s_shared_room->header.count);
        EXPECT_EQ(peer.pid(), s_shared_room->header.owner_pid[1]);
        EXPECT_EQ(622u, s_shared_room->info.append_pos);
        list.remove(a.file_id);
    }
    wqtest::write_file(go, "");
    EXPECT_EQ(0, peer.finish());

    WQ_Mutex_Hold lock(g_index_mutex);
    EXPECT_EQ(0u, s_shared_room->header.count); // taken off by the peer, not swept
}

TEST_F(SharedData, SegmentLivesWhileAnyProcessIsAttached) {
    ASSERT_EQ(0, initialize_shared_data());
    WQCacheDesc a = desc_of("A");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        list.add(&a);
    }
    std::string attached = dir.sub("attached"), go = dir.sub("go");
    Peer peer(dir.path(), {"opened", "found:A", "signal:" + attached, "wait:" + go, "found:A", "count:1"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(attached)) << "peer ended with " << peer.finish();

    uninitialize_shared_data();
    EXPECT_TRUE(segment_exists());
    take_lines();
    ASSERT_EQ(0, initialize_shared_data());
    EXPECT_EQ(setup_lines("wqcache: open shared data..."), take_lines());
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_TRUE(list.find(&a));
        EXPECT_EQ(1u, s_shared_room->header.count);
    }
    wqtest::write_file(go, "");
    EXPECT_EQ(0, peer.finish());

    uninitialize_shared_data();
    EXPECT_FALSE(segment_exists());
}

TEST_F(SharedData, KilledWriterNoLongerBlocksItsObject) {
    ASSERT_EQ(0, initialize_shared_data());
    std::string added = dir.sub("added");
    Peer peer(dir.path(), {"add:K", "signal:" + added, "hold"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(added)) << "peer ended with " << peer.finish();

    WQCacheDesc k = desc_of("K");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_TRUE(list.find(&k));
        EXPECT_EQ(peer.pid(), s_shared_room->header.owner_pid[0]);
    }
    peer.kill();
    EXPECT_EQ(128 + 9, peer.finish());
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_FALSE(list.find(&k));
        EXPECT_EQ(0u, s_shared_room->header.count);
        ASSERT_FALSE(list.is_full());
        list.add(&k);
        EXPECT_TRUE(list.find(&k));
        EXPECT_EQ(wq_current_pid(), s_shared_room->header.owner_pid[0]);
    }
    uninitialize_shared_data();
    EXPECT_FALSE(segment_exists());
}

// A writer killed while it holds the index mutex, with its descriptor listed:
// the mutex passes to this process, which finds the dead writer's slot swept.
TEST_F(SharedData, WriterKilledHoldingTheIndexMutexLeavesItAndItsSlot) {
    ASSERT_EQ(0, initialize_shared_data());
    const std::string locked = dir.sub("locked");
    Peer peer(dir.path(), {"add:K", "hold_locked:" + locked});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(locked)) << "peer ended with " << peer.finish();
    const bool got = g_index_mutex.try_lock();
    EXPECT_FALSE(got);
    if (got) g_index_mutex.unlock();

    peer.kill();
    EXPECT_EQ(128 + 9, peer.finish());
    WQCacheDesc k = desc_of("K");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_FALSE(list.find(&k));
        EXPECT_EQ(0u, s_shared_room->header.count);
        list.add(&k);
        EXPECT_TRUE(list.find(&k));
        EXPECT_EQ(wq_current_pid(), s_shared_room->header.owner_pid[0]);
    }
    uninitialize_shared_data();
    EXPECT_FALSE(segment_exists());
}

TEST_F(SharedData, RegionsAreClearedOnlyWhenCreated) {
    std::vector<unsigned char> slots(cache_shared_size, 0xAB);
    std::unique_ptr<wq_shared_room> room(new wq_shared_room());
    room->header.count = 7;
    room->header.capacity = cache_shared_slots;
    room->header.owner_pid[0] = 42;
    room->info.append_pos = 315;

    WQ_Mutex_Hold lock(g_index_mutex);
    bind_shared_data(false, slots.data(), room.get());
    EXPECT_EQ(slots.data(), s_basic_cache_shared_data);
    EXPECT_EQ(room.get(), s_shared_room);
    EXPECT_EQ(0xAB, slots[cache_shared_size - 1]);
    EXPECT_EQ(7u, room->header.count);
    EXPECT_EQ(42u, room->header.owner_pid[0]);
    EXPECT_EQ(315u, room->info.append_pos);

    bind_shared_data(true, slots.data(), room.get());
    EXPECT_TRUE(all_zero(slots.data(), slots.size()));
    EXPECT_EQ(0u, room->header.count);
    EXPECT_EQ((uint32_t)cache_shared_slots, room->header.capacity);
    EXPECT_EQ(0u, room->header.owner_pid[0]);
    EXPECT_TRUE(all_zero(&room->info, sizeof(room->info)));

    s_basic_cache_shared_data = nullptr;
    s_shared_room = nullptr;
}

TEST_F(SharedData, UnmappedSegmentLeavesTheProcessARoomOfItsOwn) {
    WQ_Mutex_Hold lock(g_index_mutex);
    bind_shared_data(false, nullptr, nullptr);
    EXPECT_EQ(nullptr, s_basic_cache_shared_data);
    ASSERT_NE(nullptr, s_shared_room);
    wq_shared_room *own = s_shared_room;
    EXPECT_EQ(0u, own->header.count);
    EXPECT_EQ((uint32_t)cache_shared_slots, own->header.capacity);
    EXPECT_TRUE(all_zero(&own->info, sizeof(own->info)));

    // The index keeps its state in it and cannot start a write.
    own->info.append_pos = 8;
    WQSharedPendingList list(&own->header, &s_basic_cache_shared_data);
    WQCacheDesc a = desc_of("A");
    EXPECT_TRUE(list.is_full());
    EXPECT_FALSE(list.find(&a));

    // A later setup that again cannot map starts from a cleared room.
    bind_shared_data(false, nullptr, nullptr);
    EXPECT_EQ(own, s_shared_room);
    EXPECT_EQ(0u, own->info.append_pos);
}

TEST_F(SharedData, SegmentThatCannotBeMappedStillSetsUp) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a mapping cannot shrink under its creator (PlatformWin plants a small one)";
#else
    ASSERT_EQ(0, initialize_shared_data());
    s_shared_room->info.append_pos = 315;
    // The object shrinks under the attached creator: a newcomer can open it but
    // not map it.
    std::filesystem::resize_file(shm_path(), 1);
    Peer peer(dir.path(), {"opened", "unmapped"});
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(0, peer.finish());
    uninitialize_shared_data();
    EXPECT_FALSE(segment_exists());
#endif
}
