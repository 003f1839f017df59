// Two faults of the long reliability run in a short, exact form: a process
// stopped while it holds the index mutex, and a fork after wqcache_init.
#include <gtest/gtest.h>
#include <string.h>

#include <chrono>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/rel_keys.h"
#include "orb_conf_wqcache.h"
#include "reliability_driver.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "test_util_child.h"

using namespace wqtest_rel;

namespace {

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

WQ_Process *spawn_worker(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    return wqtest::spawn_program(wqtest::helper_path("rel_worker"), args, env);
}

#ifndef _WIN32
std::map<std::string, long> words(const std::string &text) {
    std::map<std::string, long> m;
    std::istringstream in(text);
    std::string w;
    while (in >> w) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) m[w.substr(0, eq)] = atol(w.c_str() + eq + 1);
    }
    return m;
}
#endif

class ReliabilityHolderFork : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.sub("cache").c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        wq_set_trace_level(0);
        wq_set_trace_hook(
            [](int, const char *text, void *self) { static_cast<ReliabilityHolderFork *>(self)->lines += text; }, this);
    }
    void TearDown() override {
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_lock_timeout_ms(-1);
        wqcfg_set_cache_dir(nullptr);
    }

    wqtest::TempDir tmp;
    std::string root;
    std::string lines;
};

// While another process that holds the index mutex is stopped, every call that
// needs the mutex answers -1 once the lock timeout has passed, with a level-0
// line, and changes nothing; once it goes on and lets go, the same calls work.
TEST_F(ReliabilityHolderFork, CallsGiveUpOnAStoppedHolderAndWorkOnceItGoesOn) {
    ASSERT_EQ(0, wqcache_init());
    const uint32_t k = 1;
    const WQCacheDesc d = key_desc(k);
    void *ready = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &ready));
    std::vector<unsigned char> bytes(key_size(k));
    fill_key_bytes(k, bytes.data(), (uint32_t)bytes.size());
    cache_head head;
    memset(&head, 0, sizeof(head));
    ASSERT_EQ(0, wqcache_write_raw_data(ready, bytes.data(), (uint32_t)bytes.size(), &head));
    const WQCacheDesc other = key_desc(2);
    void *writer = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&other, 1, &writer));

    const std::string ready_file = tmp.sub("held"), release_file = tmp.sub("release");
    WQ_Process *holder = spawn_worker({"hold", ready_file, release_file}, {"WQCACHE_DIR=" + root});
    ASSERT_NE(nullptr, holder);
    ASSERT_TRUE(wqtest::wait_for_file(ready_file));
    ASSERT_EQ(0, wq_process_stop(holder));

    const int timeout_ms = 300;
    wqcfg_set_lock_timeout_ms(timeout_ms);
    std::vector<unsigned char> other_bytes(key_size(2));
    fill_key_bytes(2, other_bytes.data(), (uint32_t)other_bytes.size());
    const WQCacheDesc third = key_desc(3);
    void *opened = (void *)1;
    const std::map<std::string, std::function<int32_t()>> calls{
        {"open", [&] { return wqcache_open(&third, 1, &opened); }},
        {"query_status", [&] { return wqcache_query_status(ready, &head); }},
        {"write", [&] { return wqcache_write_raw_data(writer, other_bytes.data(), (uint32_t)other_bytes.size(), &head); }},
        // The last release of an unwritten writer ends it: an index operation.
        // (A known entry's release takes its own lock only and is not refused.)
        {"release", [&] { return wqcache_release(writer, 0); }},
    };
    for (const auto &call : calls) {
        lines.clear();
        const int64_t from = steady_ms();
        EXPECT_EQ(-1, call.second()) << call.first;
        const int64_t took = steady_ms() - from;
        EXPECT_GE(took, timeout_ms - 10) << call.first;
        EXPECT_LT(took, timeout_ms + 1500) << call.first;
        EXPECT_NE(std::string::npos, lines.find("timed out after 300 ms")) << call.first << ": " << lines;
    }
    EXPECT_EQ(nullptr, opened);

    wqtest::write_file(release_file, "go");
    ASSERT_EQ(0, wq_process_continue(holder));
    int code = -1;
    EXPECT_EQ(0, wq_process_wait(holder, 60000, &code));
    EXPECT_EQ(0, code);
    wq_process_free(holder);

    // Nothing the refused calls did stays: the references are still there, the
    // writer still unwritten, the third object unclaimed.
    EXPECT_EQ(Cache_R_Ready, wqcache_query_status(ready, &head));
    EXPECT_EQ(0, wqcache_write_raw_data(writer, other_bytes.data(), (uint32_t)other_bytes.size(), &head));
    EXPECT_EQ(Cache_W_Ready, wqcache_open(&third, 1, &opened));
    for (void *h : {ready, writer, opened}) EXPECT_EQ(0, wqcache_release(h, 0));
    wqcache_cleanup();
}

// A worker forks after wqcache_init while it holds a written object and an
// unwritten writer entry: the child's calls that could change what the cache
// shares are refused and leave the index file as it was; after its own cleanup
// and init the child reads the object; the parent's handles go on working.
TEST_F(ReliabilityHolderFork, ForkedChildIsRefusedUntilItInitialisesAgain) {
#ifdef _WIN32
    GTEST_SKIP() << "fork is POSIX only";
#else
    const std::string report = tmp.sub("report");
    WQ_Process *p = spawn_worker({"fork", report}, {"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=0",
                                                   "WQCACHE_TRACE_FILE=" + tmp.sub("trace.log")});
    ASSERT_NE(nullptr, p);
    int code = -1;
    ASSERT_EQ(0, wq_process_wait(p, 60000, &code));
    wq_process_free(p);
    ASSERT_EQ(0, code) << wqtest::read_file(tmp.sub("trace.log"));
    const std::string text = wqtest::read_file(report);
    std::map<std::string, long> r = words(text);
    for (const char *call : {"open", "query", "write", "release"}) EXPECT_EQ(-1, r[call]) << call << " in " << text;
    EXPECT_EQ(1, r["open_handle_null"]) << text;
    EXPECT_EQ(1, r["index_kept"]) << text;
    EXPECT_EQ(1, r["child_ready"]) << text;
    EXPECT_EQ(1, r["parent_ok"]) << text;
    EXPECT_NE(std::string::npos, wqtest::read_file(tmp.sub("trace.log")).find("after fork")) << text;
    if (strict()) {
        // The child's own copy of its parent's handles, and the parent's object
        // that is being written, are not the child's.
        EXPECT_EQ(-1, r["reference"]) << text;
        EXPECT_EQ(-1, r["read"]) << text;
        EXPECT_EQ(Cache_W_Pending, r["child_open_writer"]) << text;
    }
#endif
}

} // namespace
