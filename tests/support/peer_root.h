// A fixture for tests that run this process and peer processes on a cache root
// of the test's own: the root set for this process, its level-0 lines kept, and
// the peers' settings (the root, their trace lines appended to one file).
#ifndef WQ_TEST_PEER_ROOT_H
#define WQ_TEST_PEER_ROOT_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_trace.h"

namespace wqtest {

class PeerRoot : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.sub("cache");
        wqcfg_set_cache_dir(root.c_str());
        wq_set_trace_level(0);
        wq_set_trace_hook(
            [](int level, const char *text, void *ctx) {
                if (level == 0) static_cast<PeerRoot *>(ctx)->lines.push_back(text);
            },
            this);
    }
    void TearDown() override {
        wqcache_cleanup();
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }

    // The peers' environment: this root, level-0 lines into trace_file(), and `more`.
    std::vector<std::string> env(const std::vector<std::string> &more = {}) const {
        std::vector<std::string> e = {"WQCACHE_DIR=" + root, "WQCACHE_TRACE_LEVEL=0",
                                      "WQCACHE_TRACE_FILE=" + trace_file()};
        e.insert(e.end(), more.begin(), more.end());
        return e;
    }
    std::string trace_file() const { return tmp.sub("peer_trace"); }
    bool peer_said(const std::string &text) const { return read_file(trace_file()).find(text) != std::string::npos; }
    // This process's own level-0 lines.
    bool said(const std::string &text) const {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    TempDir tmp;
    std::string root;
    std::vector<std::string> lines;
};

} // namespace wqtest

#endif
