// Faults of the shared segment across real processes: a process that cannot
// reserve the segment's memory (a file-size limit, a full /dev/shm), a segment of
// another layout under the name, and a writer that ended without being reaped.
// Each fails wqcache_init with a level-0 line or frees the object, never crashes,
// and never leaves the other processes unable to write.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "helpers/api_peer.h"
#include "orb_conf_wqcache.h"
#include "support/peer_root.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

using wqtest_api::key_bytes;
using wqtest_api::key_desc;

namespace {

#if defined(_WIN32)
const char k_segment[] = "wqcache_pending_shared_data";
#endif

class ReliabilityShared : public wqtest::PeerRoot {
protected:
    // The shared state (POSIX: the file in the root) or anything left of making
    // it (a temporary file beside it).
    bool state_left() const {
#if defined(_WIN32)
        return wqtest::shared_object_exists(wq_shared_object_name(k_segment));
#else
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root, ec))
            if (e.path().filename().string().rfind("wqcache.shm", 0) == 0) return true;
        return false;
#endif
    }

    // This process writes and reads back an object: the cache works here.
    void expect_writes(const std::string &key) {
        const WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
        const std::string bytes = key_bytes(key, 100);
        cache_head head;
        memset(&head, 0, sizeof(head));
        EXPECT_EQ(0, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), 100, &head));
        EXPECT_EQ(0, wqcache_release(h, 0));
    }

};

// Opens key for writing until no other writer is listed for it (10 s at most).
int32_t open_for_write_when_free(const std::string &key, void **h) {
    const WQCacheDesc d = key_desc(key);
    int32_t r = -1;
    wqtest::wait_until([&] {
        *h = nullptr;
        r = wqcache_open(&d, 1, h);
        if (r != Cache_W_Pending) return true;
        wqcache_release(*h, 0);
        *h = nullptr;
        return false;
    }, 10000, 10);
    return r;
}

} // namespace

// A process that may not write 64 KiB cannot reserve the segment: as the first
// process it fails init and removes what it made; beside an attached process it
// needs no reservation and works. Either way the others write.
TEST_F(ReliabilityShared, FileSizeLimitedProcessNeverBlocksTheOthers) {
#if defined(_WIN32)
    GTEST_SKIP() << "the file-size limit does not bind the paging file that backs a mapping";
#else
    EXPECT_EQ(0, wqtest::run_helper("api_peer", {"fsize:65536", "init_fails"}, env()));
    EXPECT_TRUE(peer_said("WQ_Mutex: cannot reserve ")) << wqtest::read_file(trace_file());
    EXPECT_TRUE(peer_said("File too large"));
    EXPECT_TRUE(peer_said("wqcache: shared data cannot be made or opened"));
    EXPECT_FALSE(state_left());

    ASSERT_EQ(0, wqcache_init());
    expect_writes("after the limited maker");
    EXPECT_EQ(0, wqtest::run_helper("api_peer", {"fsize:65536", "init", "write:limited:100", "cleanup"}, env()));
    expect_writes("beside the limited one");
#endif
}

// A cache root on a volume with less room than the shared state (a small tmpfs
// in a mount namespace): reserving fails where a sparse file would have raised
// SIGBUS, and nothing is left for the next process to crash on.
TEST_F(ReliabilityShared, FullVolumeFailsInitWithoutACrash) {
#if defined(_WIN32)
    GTEST_SKIP() << "POSIX only: the system commits a mapping's pages when it is made";
#else
    if (!wqtest::file_exists("/usr/bin/unshare")) GTEST_SKIP() << "no /usr/bin/unshare for a mount namespace";
    const std::string peer = wqtest::helper_path("api_peer");
    const std::string script =
        "mkdir -p \"$WQCACHE_DIR\" && mount -t tmpfs -o size=1m,mode=0700 wqtest \"$WQCACHE_DIR\" 2>/dev/null "
        "|| exit 77; \"$0\" \"$@\"; code=$?; [ -z \"$(ls -A \"$WQCACHE_DIR\" | grep wqcache.shm)\" ] || exit 78; "
        "exit $code";
    std::string prog = "/usr/bin/unshare";
    std::vector<std::string> args = {"-m", "sh", "-c", script, peer, "init_fails", "init_fails"};
    const int code = wqtest::run_program(prog, args, env());
    if (code == 1 || code == 77) GTEST_SKIP() << "no mount namespace with a tmpfs of its own here (needs root)";
    EXPECT_EQ(0, code) << wqtest::read_file(trace_file());
    EXPECT_TRUE(peer_said("WQ_Mutex: cannot reserve ")) << wqtest::read_file(trace_file());
    EXPECT_TRUE(peer_said("No space left on device"));
#endif
}

// A segment of another layout, or too short, held by another process under the
// name: init fails with the line, and works once the holder has gone.
TEST_F(ReliabilityShared, ForeignSegmentFailsInit) {
    for (const char *kind : {"version", "short"}) {
        SCOPED_TRACE(kind);
        lines.clear();
        const std::string ready = tmp.sub(std::string("ready_") + kind), go = tmp.sub(std::string("go_") + kind);
        const std::string prog = wqtest::helper_path("shared_planter");
        WQ_Process *planter = wqtest::spawn_program(prog, {kind, ready, go}, {"WQCACHE_DIR=" + root});
        ASSERT_NE(nullptr, planter);
        ASSERT_TRUE(wqtest::wait_for_file(ready));

        EXPECT_EQ(-1, wqcache_init());
        EXPECT_EQ(nullptr, g_index);
#if defined(_WIN32)
        const char *short_line = "cannot be mapped whole (found too short)";
#else
        // A room of another size is another layout of the state file itself.
        const char *short_line = "(another layout) and a process of the root is attached";
#endif
#if defined(_WIN32)
        const char *version_line = "wqcache: shared data of another layout refused";
#else
        const char *version_line = "is another layout (layout";
#endif
        EXPECT_TRUE(said(std::string(kind) == "short" ? short_line : version_line));
        EXPECT_TRUE(said("wqcache: wqcache module initialize shared data failed"));
        const WQCacheDesc d = key_desc("k");
        void *h = nullptr;
        EXPECT_EQ(-1, wqcache_open(&d, 1, &h));

        wqtest::write_file(go, "");
        int code = -1;
        EXPECT_EQ(0, wq_process_wait(planter, 60000, &code));
        EXPECT_EQ(0, code);
        wq_process_free(planter);
        ASSERT_EQ(0, wqcache_init());
        expect_writes(std::string("after ") + kind);
        wqcache_cleanup();
    }
}

// A writer that ended without writing and is not reaped yet gives the object to
// the next writer; a live one keeps it.
TEST_F(ReliabilityShared, EndedUnreapedWriterGivesTheObjectUp) {
    ASSERT_EQ(0, wqcache_init());
    const std::string claimed = tmp.sub("claimed"), held = tmp.sub("held"), go = tmp.sub("go");
    const std::string prog = wqtest::helper_path("api_peer");
    const std::string claim_z = "claim:zombie", signal_z = "signal:" + claimed;
    const std::string claim_l = "claim:live", signal_l = "signal:" + held, wait_l = "wait:" + go;
    // The first ends without cleanup and is never waited for here.
    const std::vector<std::string> root_env{"WQCACHE_DIR=" + root};
    WQ_Process *zombie = wqtest::spawn_program(prog, {"init", claim_z, signal_z, "end"}, root_env);
    WQ_Process *live = wqtest::spawn_program(prog, {"init", claim_l, signal_l, wait_l}, root_env);
    ASSERT_NE(nullptr, zombie);
    ASSERT_NE(nullptr, live);
    ASSERT_TRUE(wqtest::wait_until([&] { return wqtest::file_exists(claimed) && wqtest::file_exists(held); }));

    void *h = nullptr;
    EXPECT_EQ(Cache_W_Ready, open_for_write_when_free("zombie", &h));
    if (h) wqcache_release(h, 0);
    const WQCacheDesc l = key_desc("live");
    h = nullptr;
    EXPECT_EQ(Cache_W_Pending, wqcache_open(&l, 1, &h));
    if (h) wqcache_release(h, 0);

    wqtest::write_file(go, "");
    int code = -1;
    EXPECT_EQ(0, wq_process_wait(live, 60000, &code));
    EXPECT_EQ(0, wq_process_wait(zombie, 60000, &code));
    wq_process_free(live);
    wq_process_free(zombie);
}
