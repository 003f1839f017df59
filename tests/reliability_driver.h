// Runs many worker processes (tests/helpers/rel_worker.cpp) on one cache root,
// kills some of them at random moments and starts others, stops some for a while,
// lets a fault injector act between their calls, then looks at the tree under the
// index mutex and has a fresh process look at what is left.
// Short by default; WQ_RELIABILITY_LONG=1 selects the long form. With
// WQ_REL_STRICT=1 the tree must also hold no stuck object and no orphaned data
// file, no writer slot may outlive a zombie, a forked child may answer none of
// its parent's handles, and no object may get a second writer across a fork.
#ifndef WQ_TEST_RELIABILITY_DRIVER_H
#define WQ_TEST_RELIABILITY_DRIVER_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/rel_index.h"
#include "helpers/rel_keys.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

#ifndef _WIN32
#include <signal.h>
#endif

namespace wqtest_rel {

inline bool env_set(const char *name) {
    const char *v = getenv(name);
    return v != nullptr && *v != 0 && *v != '0';
}
inline bool long_form() { return env_set("WQ_RELIABILITY_LONG"); }
// The figures of faults the cache is still to be made proof against count as
// failures only then.
inline bool strict() { return env_set("WQ_REL_STRICT"); }

struct Figures;

// A test process attached to a cache root of its own for the whole test, so that
// the shared state, with the slots of the workers killed, outlives every worker.
// Base: ::testing::Test or a TestWithParam.
template <class Base> class AttachedRoot : public Base {
protected:
    void SetUp() override {
        root = tmp.sub("cache");
        wqcfg_set_cache_dir(root.c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        ASSERT_EQ(0, wqcache_init());
    }
    void TearDown() override {
        wqcache_cleanup();
        wqcfg_set_cache_dir(nullptr);
        wqcfg_set_lock_timeout_ms(-1);
    }

    wqtest::TempDir tmp;
    std::string root;
};

struct StressConfig {
    int processes = 8;            // running at once
    uint32_t calls = 1500;        // per worker
    uint32_t keys = 200;
    int kills = 6;                // workers killed (each replaced by a new one)
    int kill_every_ms = 120;      // mean pause between two kills
    uint64_t free_bytes = 3u << 20;  // WQCACHE_TEST_FREE_BYTES: the limit is half of it
    // Flags of worker i: flags[i % flags.size()] (see rel_worker.cpp); those started
    // once no kill is left take last_flags.
    std::vector<std::string> flags{""};
    std::string last_flags;
    int worker_timeout_ms = 120000;
    uint32_t seed = 1;
    // Called every few milliseconds while workers run; answers the faults it made.
    std::function<int(std::mt19937 &)> inject;
    int inject_every_ms = 50;
    // WQCACHE_LOCK_TIMEOUT_MS of every process, this one's included; a call that
    // takes longer than that and the margin, less the time its process was
    // stopped, is a lock hang.
    int lock_timeout_ms = 2000;
    int hang_margin_ms = 1500;
    // A random worker stopped (wq_process_stop) for stop_min_ms..stop_max_ms, then
    // continued; a mean pause of stop_every_ms (0: never) between two stops, at
    // most stop_at_once stopped at a time.
    int stop_every_ms = 0;
    int stop_min_ms = 0, stop_max_ms = 0;
    int stop_at_once = 1;
    // The fault or race the run is about, judged from the figures so far (the
    // driver's own and the counts of the workers' result files). While it has not
    // happened, each worker that ends once no kill is left is replaced by another
    // (with last_flags), max_extra_workers at most; the figures say how many it
    // took. The run thus never passes or fails on whether the scheduler let the
    // fault land in the first workers' time.
    std::function<bool(const Figures &)> happened;
    int max_extra_workers = 64;
};

struct Figures {
    uint64_t processes = 0, killed = 0, hangs = 0, faults = 0, exit_failures = 0;
    uint64_t stops = 0, stopped_holding = 0;
    // Workers started beyond the planned ones until the config's `happened` held.
    uint64_t extra_workers = 0;
    Tree_State tree;                            // under the index mutex after the run
    // False when the run's faults removed or cut files behind the cache's back:
    // its stuck objects and orphans are then the faults' doing, reported apart.
    bool whole_files = true;
    // The workers made children that may end unreaped (a killed worker's child
    // waits for whoever inherits it): the objects they were writing may stay
    // listed for them, which is the zombie fault's figure.
    bool unreaped_children = false;
    std::map<std::string, uint64_t> counters;   // summed over every worker
    std::map<std::string, uint64_t> verify;     // the fresh process at the end
    uint64_t get(const std::string &k) const {
        auto it = counters.find(k);
        return it == counters.end() ? 0 : it->second;
    }
    uint64_t vget(const std::string &k) const {
        auto it = verify.find(k);
        return it == verify.end() ? 0 : it->second;
    }
    // Every counter that names a wrong answer: must all be 0.
    uint64_t wrong(const std::map<std::string, uint64_t> &m) const {
        uint64_t n = 0;
        for (const auto &kv : m)
            if (kv.first.rfind("wrong_", 0) == 0 || kv.first == "listed_for_dead_writer" ||
                kv.first.rfind("mutex_held", 0) == 0 || kv.first.rfind("record_", 0) == 0 ||
                kv.first.rfind("index_file_", 0) == 0 || kv.first == "verify_ready_without_bytes" ||
                kv.first == "verify_open_failed")
                if (kv.first != "records") n += kv.second;
        return n;
    }
    uint64_t wrong_results() const { return wrong(counters) + wrong(verify); }
    uint64_t wrong_bytes() const { return get("wrong_bytes") + vget("wrong_bytes"); }
    uint64_t calls() const { return get("calls") + vget("calls"); }
    uint64_t bytes_checked() const { return get("bytes_checked") + vget("bytes_checked"); }

    // A fault the cache is still to be made proof against: its count leaves
    // `from` of m for the figure `to` of the workers' counters.
    void move(std::map<std::string, uint64_t> &m, const std::string &from, const std::string &to) {
        auto it = m.find(from);
        if (it == m.end()) return;
        counters[to] += it->second;
        m.erase(it);
    }

    uint64_t lock_hangs() const { return get("lock_hangs") + vget("lock_hangs"); }
    uint64_t all_hangs() const { return hangs + get("child_hangs"); }

    std::string summary(const std::string &name) const {
        std::ostringstream s;
        s << "reliability " << name << ": processes=" << processes << " calls=" << calls()
          << " killed=" << killed << " faults=" << faults << " bytes_checked=" << bytes_checked()
          << " wrong_bytes=" << wrong_bytes() << " wrong_results=" << wrong_results() << " hangs=" << all_hangs()
          << " lock_hangs=" << lock_hangs() << " stops=" << stops << " stopped_holding=" << stopped_holding
          << " forks=" << get("forks") << " zombies=" << get("zombies_made") << " max_call_ms=" << get("max_call_ms")
          << (whole_files ? " stuck=" : " stuck_by_faults=") << tree.stuck
          << (whole_files ? " orphans=" : " orphans_by_faults=") << tree.orphans
          << " zombie_pending=" << get("zombie_pending")
          << " fork_child_accepted=" << get("fork_child_accepted")
          << " fork_second_writers=" << get("fork_second_writers")
          << " extra_workers=" << extra_workers;
        return s.str();
    }
    std::string details() const {
        std::ostringstream s;
        for (const auto &kv : counters) s << " " << kv.first << "=" << kv.second;
        s << " | verify:";
        for (const auto &kv : verify) s << " " << kv.first << "=" << kv.second;
        return s.str();
    }
};

// Adds the counts of one result file into m ("max_" names: the largest).
inline void add_counters(std::map<std::string, uint64_t> &m, const std::string &path) {
    std::ifstream in(path);
    std::string name;
    unsigned long long v;
    while (in >> name >> v) {
        if (name.rfind("max_", 0) == 0) {
            m[name] = std::max<uint64_t>(m[name], v);
        } else {
            m[name] += v;
        }
    }
}

// Appends the figures to the file that WQ_RELIABILITY_REPORT names, for the CI
// script's totals.
inline void report(const std::string &name, const Figures &f) {
    printf("%s\n  %s\n", f.summary(name).c_str(), f.details().c_str());
    const char *path = getenv("WQ_RELIABILITY_REPORT");
    if (path == nullptr || *path == 0) return;
    FILE *out = fopen(path, "a");
    if (!out) return;
    fprintf(out, "%s\n", f.summary(name).c_str());
    fclose(out);
}

class Driver {
public:
    Driver(const std::string &root, const std::string &work) : m_root(root), m_work(work) {}

    std::vector<std::string> env(uint64_t free_bytes) const {
        return {"WQCACHE_DIR=" + m_root, "WQCACHE_TEST_FREE_BYTES=" + std::to_string(free_bytes),
                "WQCACHE_TRACE_LEVEL=0", "WQCACHE_TRACE_FILE=" + m_work + "/trace.log",
                "WQCACHE_LOCK_TIMEOUT_MS=" + std::to_string(m_lock_timeout_ms),
                "WQ_REL_HANG_MS=" + std::to_string(m_lock_timeout_ms + m_hang_margin_ms)};
    }

    Figures run(const StressConfig &cfg) {
        Figures f;
        std::mt19937 rng(cfg.seed);
        m_lock_timeout_ms = cfg.lock_timeout_ms;
        m_hang_margin_ms = cfg.hang_margin_ms;
        // This process's own holds (the injector's, the looks at the tree) give up
        // as soon as the workers' do.
        wqcfg_set_lock_timeout_ms(cfg.lock_timeout_ms);
        const std::vector<std::string> e = env(cfg.free_bytes);
        std::vector<Running> running;
        int started = 0;
        int kills_left = cfg.kills;
        uint32_t next_seed = cfg.seed * 1000;

        auto start = [&](bool last) {
            Running w;
            w.result = m_work + "/result-" + std::to_string(started) + ".txt";
            w.last = last;
            const std::string seed = std::to_string(next_seed++);
            const std::string &flags = last ? cfg.last_flags : cfg.flags[(size_t)started % cfg.flags.size()];
            w.p = spawn("rel_worker",
                        {"stress", seed, std::to_string(cfg.calls), std::to_string(cfg.keys), w.result, flags}, e);
            w.started = now_ms();
            if (w.p == nullptr) {
                ADD_FAILURE() << "cannot start a worker";
                return;
            }
            ++started;
            m_results.push_back(w.result);
            running.push_back(w);
            f.processes += 1;
        };

        // The workers started while kills remain may be killed; the last batch runs
        // to its end.
        for (int i = 0; i < cfg.processes; ++i) start(cfg.kills == 0);
        int64_t next_kill = now_ms() + pause(rng, cfg.kill_every_ms);
        int64_t next_inject = now_ms() + cfg.inject_every_ms;
        int64_t next_stop = cfg.stop_every_ms > 0 ? now_ms() + pause(rng, cfg.stop_every_ms) : INT64_MAX;
        while (!running.empty()) {
            const int64_t before = now_ms();
            for (Running &w : running)
                if (w.stopped_at != 0 && before >= w.stop_until) resume(w, f);
            if (before >= next_stop) {
                const auto stopped = std::count_if(running.begin(), running.end(),
                                                   [](const Running &w) { return w.stopped_at != 0; });
                Running &w = running[std::uniform_int_distribution<size_t>(0, running.size() - 1)(rng)];
                if (stopped < cfg.stop_at_once && w.stopped_at == 0)
                    stop(w, before + std::uniform_int_distribution<int>(cfg.stop_min_ms, cfg.stop_max_ms)(rng));
                next_stop = before + pause(rng, cfg.stop_every_ms);
            }
            for (size_t i = 0; i < running.size();) {
                int code = -1;
                if (wq_process_wait(running[i].p, 0, &code) == 0) {
                    if (code != 0) {
                        (void)wqtest::exit_says_not_started(running[i].result, code);
                        f.exit_failures += 1;
                        ADD_FAILURE() << "worker " << running[i].result << " exit code " << code;
                    }
                    wq_process_free(running[i].p);
                    running.erase(running.begin() + i);
                    // A worker that ended by itself while kills remain is replaced, so
                    // that the kills keep meeting busy workers; so is one that ends
                    // before what the run is about has happened.
                    if (kills_left > 0) {
                        start(false);
                    } else if (cfg.happened && (int)f.extra_workers < cfg.max_extra_workers &&
                               !cfg.happened(so_far(f))) {
                        f.extra_workers += 1;
                        start(true);
                    }
                    continue;
                }
                if (now_ms() - running[i].started > cfg.worker_timeout_ms) {
                    f.hangs += 1;
                    ADD_FAILURE() << "worker " << running[i].result << " did not end in time";
                    wq_process_kill(running[i].p);
                    wq_process_wait(running[i].p, -1, &code);
                    wq_process_free(running[i].p);
                    running.erase(running.begin() + i);
                    continue;
                }
                ++i;
            }
            const int64_t now = now_ms();
            if (kills_left > 0 && now >= next_kill && !running.empty()) {
                const size_t v = std::uniform_int_distribution<size_t>(0, running.size() - 1)(rng);
                if (!running[v].last) {
                    wq_process_kill(running[v].p);
                    int code = -1;
                    wq_process_wait(running[v].p, -1, &code);
                    wq_process_free(running[v].p);
                    f.killed += 1;
                    running.erase(running.begin() + v);
                    kills_left -= 1;
                    start(kills_left == 0);
                }
                next_kill = now + pause(rng, cfg.kill_every_ms);
            }
            if (cfg.inject && now >= next_inject) {
                f.faults += (uint64_t)cfg.inject(rng);
                next_inject = now + cfg.inject_every_ms;
            }
            wq_sleep_ms(2);
        }
        // The counts of the workers and of the children they made.
        for (const std::string &r : m_results) {
            add_counters(f.counters, r);
            add_counters(f.counters, r + ".fork");
            add_counters(f.counters, r + ".zombie");
        }
        m_results.clear();
        if (f.extra_workers > 0)
            printf("the run needed %llu workers beyond the planned %llu before what it is about happened%s\n",
                   (unsigned long long)f.extra_workers, (unsigned long long)(f.processes - f.extra_workers),
                   cfg.happened(f) ? "" : " (and it never did)");
        if (f.exit_failures != 0 || f.all_hangs() != 0 || f.lock_hangs() != 0) print_trace_tail();
        return f;
    }

    // The tree against its index file, under the index mutex: no worker runs now.
    void look_at_tree(Figures &f) {
        WQ_Mutex_Hold hold(g_index_mutex);
        if (!hold.held()) {
            ADD_FAILURE() << "the index mutex cannot be taken after the run";
            return;
        }
        f.tree = wqtest_rel::look_at_tree(m_root);
    }

    // A fresh process that loads the index and looks at every key. `strict`: no
    // data file was changed behind the cache's back, so each recorded object's
    // data file is whole or gone.
    // `f.unreaped_children`: a key listed for a writer counts as zombie_pending.
    void verify(Figures &f, uint32_t keys, uint64_t free_bytes, bool strict = true, int timeout_ms = 120000) {
        const std::string result = m_work + "/verify-" + std::to_string(m_verifies++) + ".txt";
        const std::string how = std::string(strict ? "s" : "") + (f.unreaped_children ? "u" : "");
        WQ_Process *p = spawn("rel_worker", {"verify", std::to_string(keys), result, how}, env(free_bytes));
        ASSERT_NE(nullptr, p);
        f.processes += 1;
        int code = -1;
        if (wq_process_wait(p, timeout_ms, &code) != 0) {
            f.hangs += 1;
            ADD_FAILURE() << "the verifying process did not end in time";
        } else if (code != 0) {
            f.exit_failures += 1;
            ADD_FAILURE() << "verify exit code " << code;
        }
        wq_process_free(p);
        add_counters(f.verify, result);
        f.move(f.verify, "listed_for_unreaped_writer", "zombie_pending");
        if (f.vget("completed") == 0) ADD_FAILURE() << "the verifying process did not complete";
    }

    // The workers' error lines (trace level 0) that explain a failed worker.
    void print_trace_tail() const {
        std::ifstream in(m_work + "/trace.log");
        std::vector<std::string> lines;
        std::string line;
        while (std::getline(in, line)) lines.push_back(line);
        const size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
        printf("last lines of the workers' trace:\n");
        for (size_t i = from; i < lines.size(); ++i) printf("  %s\n", lines[i].c_str());
    }

private:
    struct Running {
        WQ_Process *p = nullptr;
        std::string result;
        int64_t started = 0;
        bool last = false;
        int64_t stopped_at = 0, stop_until = 0;   // stopped_at 0: running
    };

    void stop(Running &w, int64_t until) {
        const int64_t at = now_ms();
        if (wq_process_stop(w.p) != 0) return;
        w.stopped_at = at;
        w.stop_until = until;
    }

    // The worker learns of the time it stood still before it can run again.
    void resume(Running &w, Figures &f) {
        const int64_t now = now_ms();
        // A mutex still held after a long stop is held by the stopped worker:
        // every other holder lets go within milliseconds.
        if (now - w.stopped_at >= m_lock_timeout_ms / 2) {
            if (g_index_mutex.try_lock()) {
                g_index_mutex.unlock();
            } else {
                f.stopped_holding += 1;
            }
        }
        FILE *log = fopen((w.result + ".stops").c_str(), "a");
        if (log != nullptr) {
            fprintf(log, "%lld %lld\n", (long long)w.stopped_at, (long long)now + 1);
            fclose(log);
        }
        (void)wq_process_continue(w.p);
        f.stops += 1;
        w.stopped_at = 0;
    }

    // The figures of the run so far: the driver's own and the counts that the
    // workers' result files hold now (each is replaced whole, never half written).
    Figures so_far(const Figures &f) const {
        Figures now = f;
        for (const std::string &r : m_results) {
            add_counters(now.counters, r);
            add_counters(now.counters, r + ".fork");
            add_counters(now.counters, r + ".zombie");
        }
        return now;
    }

    static int64_t now_ms() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }
    static int pause(std::mt19937 &rng, int mean) {
        return std::uniform_int_distribution<int>(mean / 4, mean * 7 / 4)(rng);
    }
    static WQ_Process *spawn(const std::string &name, const std::vector<std::string> &args,
                             const std::vector<std::string> &env) {
        return wqtest::spawn_program(wqtest::helper_path(name), args, env);
    }

    std::string m_root;
    std::string m_work;
    std::vector<std::string> m_results;
    int m_verifies = 0;
    int m_lock_timeout_ms = 2000;
    int m_hang_margin_ms = 1500;
};

// The checks every stress run ends with.
inline void expect_sound(const Figures &f) {
    EXPECT_EQ(0u, f.wrong_bytes());
    EXPECT_EQ(0u, f.wrong_results()) << f.details();
    EXPECT_EQ(0u, f.all_hangs());
    EXPECT_EQ(0u, f.lock_hangs()) << "calls that took longer than the lock timeout, max_call_ms="
                                   << f.get("max_call_ms");
    EXPECT_GT(f.bytes_checked(), 0u);
    if (strict()) {
        if (f.whole_files) {
            EXPECT_EQ(0u, f.tree.stuck) << "records without a whole data file";
            EXPECT_EQ(0u, f.tree.orphans) << "data files that no record names";
        }
        EXPECT_EQ(0u, f.get("zombie_pending")) << "objects still listed for a dead, unreaped writer";
        EXPECT_EQ(0u, f.get("fork_child_accepted")) << "a forked child's calls on its parent's handles answered";
        EXPECT_EQ(0u, f.get("fork_second_writers")) << "an object written by another while its writer held it";
    }
}

} // namespace wqtest_rel

#endif
