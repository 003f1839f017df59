// Setup and teardown of the shared pending segment, and the segment as several
// real processes see it.
#include <gtest/gtest.h>

#include <string.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/wqcache/wq_module.h"
#include "v120/cache/cache2/shared/wq_shared_counters.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

#if defined(_WIN32)
const char segment_name[] = "wqcache_pending_shared_data";
#endif

// Fills the id by repeating the tag, so "AB" gives A, B, A, B and equal tags give equal ids. The
// tag must not be empty, because the index is taken modulo its length.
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
        m_proc = wqtest::spawn_program(prog, commands, {"WQCACHE_DIR=" + root});
    }
    ~Peer() {
        if (m_proc) wq_process_free(m_proc);
    }
    bool started() const { return m_proc != nullptr; }
    uint32_t pid() const { return wq_process_id(m_proc); }

    // Waits for the file the peer creates; false as soon as the peer has ended.
    bool wait_for_file(const std::string &path) {
        wqtest::wait_until([&] {
            if (wqtest::file_exists(path)) return true;
            if (!m_ended && wq_process_wait(m_proc, 0, &m_code) == 0) m_ended = true;
            return m_ended;
        }, 60000, 10);
        return wqtest::file_exists(path);
    }
    int finish() {
        if (!m_ended && wq_process_wait(m_proc, 60000, &m_code) == 0) m_ended = true;
        return m_ended ? m_code : -1;
    }
    void kill() { wq_process_kill(m_proc); }

private:
    WQ_Process *m_proc = nullptr;
    // Set once a wait has delivered the exit code; from then on m_code is valid and the process is
    // not waited for again.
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
    // Detaches while the test's root and hook are still in place. This also covers a test that a
    // failed ASSERT left early, and it does no harm after a test that has already detached.
    void TearDown() override {
        uninitialize_shared_data(g_index_mutex);
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }

    // Keeps the text from the "wqcache: " marker on, so whatever stands before it does not matter
    // to the comparisons. Lines without the marker are dropped.
    static void hook(int, const char *text, void *ctx) {
        const char *msg = strstr(text, "wqcache: ");
        if (msg) static_cast<SharedData *>(ctx)->lines.push_back(msg);
    }
    // Swapping empties the collected list, so the next call returns only what was traced since
    // this one. Tests also call it just to discard earlier lines.
    std::vector<std::string> take_lines() {
        std::vector<std::string> out;
        out.swap(lines);
        return out;
    }

    // The shared state: on POSIX the file in the root, which stays there after
    // the last process detaches (the next one alone sets it up fresh); on
    // Windows the named segment, which goes with its last handle.
    bool segment_exists() const {
#if defined(_WIN32)
        return wqtest::shared_object_exists(wq_shared_object_name(segment_name));
#else
        return wqtest::file_exists(shm_path());
#endif
    }
    std::string shm_path() const { return dir.sub("wqcache.shm"); }
    static void expect_detached() {
        EXPECT_EQ(nullptr, s_basic_cache_shared_data);
        EXPECT_EQ(nullptr, s_cache_shared_handle);
        EXPECT_EQ(nullptr, s_shared_room);
    }
    // The pid recorded for the owner of used slot i.
    static uint32_t owner_pid(uint32_t i) {
        const wq_pending_header &h = s_shared_room->header;
        return h.owners[h.slot_owner[i].place % wq_shared_owner_places].mark.pid;
    }
    static std::vector<std::string> setup_lines(const char *how) {
        return {"wqcache: be ready to initialize shared data", how, "wqcache: initialize shared data success"};
    }

    wqtest::TempDir dir;
    std::vector<std::string> lines;
};

#if defined(_WIN32)
const bool k_outlives = false;
#else
const bool k_outlives = true;
#endif

// A teardown with nothing set up has nothing to lock for.
const std::vector<std::string> idle_teardown_lines = {"wqcache: be ready to uninitialize shared data",
                                                      "wqcache: uninitialize shared data success"};
// The same three lines are expected whether or not anything was attached.
const std::vector<std::string> teardown_lines = {"wqcache: be ready to uninitialize shared data",
                                                 "wqcache: uninitialize shared data",
                                                 "wqcache: uninitialize shared data success"};

} // namespace

TEST_F(SharedData, TeardownWithoutSetupOrTwiceIsHarmless) {
    for (int i = 0; i < 2; ++i) {
        uninitialize_shared_data(g_index_mutex);
        EXPECT_EQ(idle_teardown_lines, take_lines());
        expect_detached();
    }
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    uninitialize_shared_data(g_index_mutex);
    uninitialize_shared_data(g_index_mutex);
    expect_detached();
}

TEST_F(SharedData, FirstSetupCreatesAClearedSegment) {
    ASSERT_FALSE(segment_exists());
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    EXPECT_EQ(setup_lines("wqcache: create shared data..."), take_lines());
    ASSERT_NE(nullptr, s_basic_cache_shared_data);
    ASSERT_NE(nullptr, s_cache_shared_handle);
    ASSERT_NE(nullptr, s_shared_room);
    EXPECT_TRUE(segment_exists());

    EXPECT_TRUE(all_zero(s_basic_cache_shared_data, cache_shared_size));
    EXPECT_EQ(0u, s_shared_room->header.count);
    EXPECT_EQ((uint32_t)cache_shared_slots, s_shared_room->header.capacity);
    EXPECT_TRUE(all_zero(s_shared_room->header.slot_owner, sizeof(s_shared_room->header.slot_owner)));
    EXPECT_TRUE(all_zero(&s_shared_room->info, sizeof(s_shared_room->info)));
    EXPECT_TRUE(all_zero(&s_shared_room->counters, sizeof(s_shared_room->counters)));
    EXPECT_EQ(0u, s_shared_room->index_dirty);
    const wq_shared_layout_header want = wq_shared_layout_expected();
    EXPECT_EQ(0, memcmp(&want, &s_shared_room->layout, sizeof(want)));
    // This process holds the first owner place.
    EXPECT_EQ(0u, s_shared_attachment.place);
    EXPECT_EQ(wq_current_pid(), s_shared_room->header.owners[0].mark.pid);
    EXPECT_EQ(s_shared_attachment.serial, s_shared_room->header.owners[0].serial);

    uninitialize_shared_data(g_index_mutex);
    EXPECT_EQ(teardown_lines, take_lines());
    expect_detached();
    EXPECT_EQ(k_outlives, segment_exists());
}

TEST_F(SharedData, SegmentIsCreatedAnewOnceEveryProcessHasDetached) {
    WQCacheDesc a = desc_of("A");
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        list.add(&a);
        s_shared_room->info.append_pos = 315;
        s_shared_room->info.local_version_num = 4;
    }
    uninitialize_shared_data(g_index_mutex);
    EXPECT_EQ(k_outlives, segment_exists());

    take_lines();
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    EXPECT_EQ(setup_lines("wqcache: create shared data..."), take_lines());
    WQ_Mutex_Hold lock(g_index_mutex);
    WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
    EXPECT_FALSE(list.find(&a));
    EXPECT_EQ(0u, s_shared_room->header.count);
    EXPECT_TRUE(all_zero(s_basic_cache_shared_data, sizeof(WQCacheDesc)));
    EXPECT_TRUE(all_zero(&s_shared_room->info, sizeof(s_shared_room->info)));
}

TEST_F(SharedData, SecondSetupKeepsTheOneAttachment) {
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    void *first = s_basic_cache_shared_data;
    take_lines();
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    EXPECT_EQ(setup_lines("wqcache: open shared data..."), take_lines());
    EXPECT_EQ(first, s_basic_cache_shared_data);
    uninitialize_shared_data(g_index_mutex);
    EXPECT_EQ(k_outlives, segment_exists());
}

TEST_F(SharedData, TwoProcessesSeeEachOthersAddsRemovesAndIndexState) {
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    WQCacheDesc a = desc_of("A"), b = desc_of("B");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        list.add(&a);
        s_shared_room->info.append_pos = 315;
    }
    std::string added = dir.sub("added"), go = dir.sub("go");
    // The peer first checks A and 315, then adds B, sets 622 and signals. After the go file it
    // expects A gone with one entry left, takes B off and expects an empty list.
    Peer peer(dir.path(), {"opened", "found:A", "append_pos:315", "add:B", "set_append_pos:622",
                           "signal:" + added, "wait:" + go, "absent:A", "count:1", "remove:B", "count:0"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(added)) << "peer ended with " << peer.finish();
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_TRUE(list.find(&b));
        ASSERT_EQ(2u, s_shared_room->header.count);
        // A took slot 0, so the peer's B sits in slot 1 and must carry the peer's pid.
        EXPECT_EQ(peer.pid(), owner_pid(1));
        EXPECT_EQ(622u, s_shared_room->info.append_pos);
        // A must be off the list before the go file is written, because the peer checks for its
        // absence as soon as it goes on.
        list.remove(a.file_id);
    }
    wqtest::write_file(go, "");
    EXPECT_EQ(0, peer.finish());

    WQ_Mutex_Hold lock(g_index_mutex);
    EXPECT_EQ(0u, s_shared_room->header.count); // taken off by the peer, not swept
}

// The segment outlives this process's detach while a peer is attached; a slot
// whose writer detached stays in the list but no longer counts as listed.
TEST_F(SharedData, SegmentLivesWhileAnyProcessIsAttached) {
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    WQCacheDesc a = desc_of("A");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        list.add(&a);
        s_shared_room->info.append_pos = 315;
    }
    std::string attached = dir.sub("attached"), go = dir.sub("go");
    Peer peer(dir.path(), {"opened", "found:A", "add:B", "signal:" + attached, "wait:" + go, "absent:A", "found:B",
                           "count:2"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(attached)) << "peer ended with " << peer.finish();

    uninitialize_shared_data(g_index_mutex);
    EXPECT_TRUE(segment_exists());
    take_lines();
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    EXPECT_EQ(setup_lines("wqcache: open shared data..."), take_lines());
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_FALSE(list.find(&a));
        EXPECT_EQ(2u, s_shared_room->header.count);
        EXPECT_EQ(315u, s_shared_room->info.append_pos);
    }
    wqtest::write_file(go, "");
    EXPECT_EQ(0, peer.finish());

    uninitialize_shared_data(g_index_mutex);
    EXPECT_EQ(k_outlives, segment_exists());
}

TEST_F(SharedData, KilledWriterNoLongerBlocksItsObject) {
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    std::string added = dir.sub("added");
    Peer peer(dir.path(), {"add:K", "signal:" + added, "hold"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(added)) << "peer ended with " << peer.finish();

    WQCacheDesc k = desc_of("K");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_TRUE(list.find(&k));
        EXPECT_EQ(peer.pid(), owner_pid(0));
    }
    peer.kill();
    EXPECT_EQ(128 + 9, peer.finish());
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_FALSE(list.find(&k));
        EXPECT_EQ(1u, s_shared_room->header.count);  // find only looks
        EXPECT_EQ(1u, list.reap_dead_owners());
        EXPECT_EQ(0u, s_shared_room->header.count);
        ASSERT_FALSE(list.is_full());
        list.add(&k);
        EXPECT_TRUE(list.find(&k));
        EXPECT_EQ(wq_current_pid(), owner_pid(0));
    }
    uninitialize_shared_data(g_index_mutex);
    EXPECT_EQ(k_outlives, segment_exists());
}

// A writer killed while it holds the index mutex, with its descriptor listed:
// the mutex passes to this process, which finds the dead writer's slot swept.
TEST_F(SharedData, WriterKilledHoldingTheIndexMutexLeavesItAndItsSlot) {
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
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
        list.add(&k);  // takes over the dead writer's slot
        EXPECT_EQ(1u, s_shared_room->header.count);
        EXPECT_TRUE(list.find(&k));
        EXPECT_EQ(wq_current_pid(), owner_pid(0));
    }
    uninitialize_shared_data(g_index_mutex);
    EXPECT_EQ(k_outlives, segment_exists());
}

// A state file cut under its attached creator: a newcomer is refused (the
// creator still holds it), the creator finds it damaged at its next lock and
// makes it anew under the name, and the next setup alone makes it fresh.
TEST_F(SharedData, SegmentThatCannotBeMappedIsRefused) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: a mapping cannot shrink under its creator (ForeignSegments plants a short one)";
#else
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    const auto whole = std::filesystem::file_size(shm_path());
    std::filesystem::resize_file(shm_path(), 1);
    Peer peer(dir.path(), {"opened"});
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(2, peer.finish());
    std::filesystem::resize_file(shm_path(), whole);  // whole in size again, but its front is lost
    uninitialize_shared_data(g_index_mutex);
    EXPECT_TRUE(segment_exists());
    take_lines();
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    EXPECT_EQ(setup_lines("wqcache: create shared data..."), take_lines());
    uninitialize_shared_data(g_index_mutex);
#endif
}

// A segment under the name that another process holds with a layout of its own:
// refused with a level-0 line, never read, and left to its holder.
TEST_F(SharedData, ForeignSegmentsAreRefused) {
    // Another build's state (its file says so) is refused while in use; regions
    // overwritten under a file that names this layout are made anew.
    const struct {
        const char *kind;
        bool refused;
        const char *line;
    } cases[] = {
        {"short", true, "wqcache: shared data cannot be made or opened"},  // the mutex says why
#if defined(_WIN32)
        // A named mapping cannot be retired: refused while in use.
        {"version", true, "wqcache: shared data of another layout refused: its layout version differs"},
        {"magic", true, "wqcache: shared data of another layout refused: its magic differs (magic 0x4c494e4b"},
        {"sizes", true, "wqcache: shared data of another layout refused: its sizes differ"},
#else
        {"version", true, "wqcache: shared data cannot be made or opened"},
        {"magic", false, "wqcache: shared data found overwritten (its magic differs) while in use: retired, made anew"},
        {"sizes", false, "wqcache: shared data found overwritten (its sizes differs) while in use: retired, made anew"},
#endif
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        const std::string ready = dir.sub(std::string("ready_") + c.kind), go = dir.sub(std::string("go_") + c.kind);
        std::string prog = wqtest::helper_path("shared_planter");
        WQ_Process *planter = wqtest::spawn_program(prog, {c.kind, ready, go}, {"WQCACHE_DIR=" + dir.path()});
        ASSERT_NE(nullptr, planter);
        ASSERT_TRUE(wqtest::wait_for_file(ready));

        take_lines();
        EXPECT_EQ(c.refused ? -1 : 0, initialize_shared_data(g_index_mutex));
        bool said = false;
        for (const std::string &l : take_lines()) said = said || l.rfind(c.line, 0) == 0;
        EXPECT_TRUE(said) << c.line;
        if (c.refused) {
            expect_detached();
        } else {
            EXPECT_EQ(0, wq_shared_layout_mismatch(s_shared_room)[0]);
            uninitialize_shared_data(g_index_mutex);
        }
        EXPECT_TRUE(segment_exists());  // not ours to remove

        wqtest::write_file(go, "");
        int code = -1;
        EXPECT_EQ(0, wq_process_wait(planter, 60000, &code));
        EXPECT_EQ(0, code);
        wq_process_free(planter);
        ASSERT_EQ(0, initialize_shared_data(g_index_mutex));  // alone now: made anew
        EXPECT_EQ(0, wq_shared_layout_mismatch(s_shared_room)[0]);
        uninitialize_shared_data(g_index_mutex);
    }
}

// A writer that has ended but is not reaped yet (a zombie) holds no slot; a live
// one keeps its slot.
TEST_F(SharedData, EndedButUnreapedWriterKeepsNoSlot) {
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    const std::string held = dir.sub("held"), ended = dir.sub("ended");
    Peer live(dir.path(), {"add:L", "signal:" + held, "hold"});
    Peer zombie(dir.path(), {"add:Z", "signal:" + ended, "end"});
    ASSERT_TRUE(live.started());
    ASSERT_TRUE(zombie.started());
    // Polled by the files alone: waiting for the zombie would reap it.
    ASSERT_TRUE(wqtest::wait_until([&] { return wqtest::file_exists(held) && wqtest::file_exists(ended); }));

    WQCacheDesc l = desc_of("L"), z = desc_of("Z");
    const bool gone = wqtest::wait_until([&] {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        return !list.find(&z);
    }, 10000, 10);
    EXPECT_TRUE(gone) << "the ended writer is still listed";
#if !defined(_WIN32)
    EXPECT_TRUE(wq_process_alive(zombie.pid()));  // its id still names a process
#endif
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_TRUE(list.find(&l));
        EXPECT_EQ(1u, list.live_count());
        EXPECT_EQ(1u, list.reap_dead_owners());
        EXPECT_TRUE(list.find(&l));
        EXPECT_EQ(1u, s_shared_room->header.count);
    }
    EXPECT_EQ(0, zombie.finish());
    live.kill();
    EXPECT_EQ(128 + 9, live.finish());
    uninitialize_shared_data(g_index_mutex);
}

TEST_F(SharedData, CountersAreSharedByEveryProcessOfTheRoot) {
    uint64_t c[wq_counter_kinds];
    // Without an attachment the read reports false. The count made next must be lost, which the
    // zeros after setup confirm.
    EXPECT_FALSE(wq_shared_read_counters(c));
    wq_shared_count(wq_counter_hits);  // not attached: nothing to count in
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    ASSERT_TRUE(wq_shared_read_counters(c));
    for (uint64_t v : c) EXPECT_EQ(0u, v);
    wq_shared_count(wq_counter_hits);
    wq_shared_count(wq_counter_evictions, 5);
    Peer peer(dir.path(), {"opened", "count_hit", "count_hit"});
    ASSERT_TRUE(peer.started());
    EXPECT_EQ(0, peer.finish());
    ASSERT_TRUE(wq_shared_read_counters(c));
    // One hit from this process and two from the peer, whose counts outlast its exit; the hit
    // counted before setup is not among them.
    EXPECT_EQ(3u, c[wq_counter_hits]);
    EXPECT_EQ(0u, c[wq_counter_misses]);
    EXPECT_EQ(0u, c[wq_counter_writes]);
    EXPECT_EQ(5u, c[wq_counter_evictions]);
    uninitialize_shared_data(g_index_mutex);
}

namespace {

// A writer's claim outlives a state made anew under it: the peer lists K, the
// state file's front is overwritten, this process makes the state anew (K is in
// none of its slots) and still finds K claimed, until the peer ends.
TEST_F(SharedData, ClaimOutlivesAStateMadeAnew) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the Windows named objects cannot be taken away while open";
#else
    ASSERT_EQ(0, initialize_shared_data(g_index_mutex));
    const std::string added = dir.sub("added");
    Peer peer(dir.path(), {"add:K", "signal:" + added, "hold"});
    ASSERT_TRUE(peer.started());
    ASSERT_TRUE(peer.wait_for_file(added)) << "peer ended with " << peer.finish();
    WQCacheDesc k = desc_of("K");
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        ASSERT_TRUE(list.find(&k));
        ASSERT_EQ(1u, s_shared_room->header.count);
    }
    {
        std::fstream f(shm_path(), std::ios::in | std::ios::out | std::ios::binary);
        const std::string zeros(64, '\0');
        f.write(zeros.data(), (std::streamsize)zeros.size());
    }
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        ASSERT_TRUE(lock.held());
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_EQ(0u, s_shared_room->header.count);  // made anew: the peer's slot is gone
        EXPECT_TRUE(list.find(&k));                   // its claim is not
    }
    peer.kill();
    EXPECT_EQ(128 + 9, peer.finish());
    {
        WQ_Mutex_Hold lock(g_index_mutex);
        WQSharedPendingList list(&s_shared_room->header, &s_basic_cache_shared_data);
        EXPECT_FALSE(list.find(&k));
    }
    uninitialize_shared_data(g_index_mutex);
#endif
}

} // namespace
