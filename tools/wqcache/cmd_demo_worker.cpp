// wqcache __demo-worker: one process of the demo. Not listed in the overview.
//
// Every worker opens the same objects for writing at about the same time, so
// each object gets exactly one writer and the others read it, or wait for it
// when its writer is still at work. Worker 0 also holds one object, "slow",
// open for a while before it writes it; it stores "slow-open" first to tell
// the others, which then open "slow" and have to wait.
#include <stdio.h>
#include <string.h>

#include "demo_objects.h"
#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

const char *const demo_worker_help =
    "Usage: wqcache __demo-worker --root DIR --run ID --index I --workers N --objects K\n"
    "\n"
    "One process of 'wqcache demo'; started by it.\n";

namespace {

class Worker {
public:
    Worker(const std::string &run, unsigned index) : m_run(run), m_index(index) {}

    Demo_Tally tally;

    void error(const std::string &text) {
        ++tally.errors;
        if (tally.first_error.empty()) tally.first_error = text;
        fprintf(stderr, "wqcache demo, process %u: %s\n", m_index + 1, text.c_str());
    }

    // Opens `what` for writing and does what the answer asks: write it, read
    // it, or wait for its writer and then read it.
    void use(const std::string &what, uint32_t min_size, uint32_t max_size) {
        WQCacheDesc desc;
        if (!desc_of_key(demo_key(m_run, what), &desc)) return error("no descriptor for " + what);
        void *h = nullptr;
        int st = wqcache_open(&desc, 1, &h);
        finish(what, desc, st, h, min_size, max_size);
    }

    // Does what an open's answer asks and releases the handle.
    void finish(const std::string &what, const WQCacheDesc &desc, int st, void *h, uint32_t min_size,
                uint32_t max_size) {
        std::vector<unsigned char> expected = demo_bytes(desc, min_size, max_size);
        switch (st) {
        case Cache_W_Ready: {
            cache_head head = {};
            if (wqcache_write_raw_data(h, expected.data(), (uint32_t)expected.size(), &head) == 0)
                ++tally.stored;
            else
                error("writing " + what + " failed");
            break;
        }
        case Cache_R_Ready:
            check(what, h, expected);
            break;
        case Cache_W_Pending: {
            cache_head head = {};
            if (wait_until_ready(h, demo_wait_seconds, &head) == Cache_R_Ready) {
                ++tally.waited;
                check(what, h, expected);
            } else {
                error(what + " was still not written after a wait of " + std::to_string((int)demo_wait_seconds) + " s");
            }
            break;
        }
        case Cache_W_Full:
            error("opening " + what + ": too many objects are being written at once");
            break;
        default:
            error("opening " + what + " answered " + std::to_string(st));
            break;
        }
        if (h) wqcache_release(h, 0);
    }

    void check(const std::string &what, void *h, const std::vector<unsigned char> &expected) {
        cache_head head = {};
        unsigned char *data = nullptr;
        if (wqcache_read(h, &head, &data) != 0 || !data) return error("reading " + what + " failed");
        if (head.compress_data_size != expected.size())
            return error(what + " has " + std::to_string(head.compress_data_size) + " bytes, not " +
                         std::to_string(expected.size()));
        if (memcmp(data, expected.data(), expected.size()) != 0) return error(what + " reads back other bytes");
        ++tally.read;
        tally.bytes += expected.size();
    }

    // Worker 0: holds "slow" open for writing, tells the others, then writes it.
    void hold_slow_object() {
        WQCacheDesc desc;
        if (!desc_of_key(demo_key(m_run, "slow"), &desc)) return error("no descriptor for slow");
        void *h = nullptr;
        int st = wqcache_open(&desc, 1, &h);
        if (st == Cache_W_Ready) {
            use("slow-open", 16, 64);
            wq_sleep_ms(demo_slow_write_ms);
        }
        finish("slow", desc, st, h, 96 * 1024, 128 * 1024);
    }

    // The others: once "slow-open" is there, "slow" is being written.
    void wait_for_slow_object() {
        WQCacheDesc desc;
        if (!desc_of_key(demo_key(m_run, "slow-open"), &desc)) return error("no descriptor for slow-open");
        const unsigned step_ms = 5;
        for (unsigned tries = 0;; ++tries) {
            void *h = nullptr;
            int st = wqcache_open(&desc, 0, &h);
            if (st != Cache_Not_Open) {
                finish("slow-open", desc, st, h, 16, 64);
                break;
            }
            if (tries * step_ms >= demo_wait_seconds * 1000) {
                error("process 1 did not open slow within " + std::to_string((int)demo_wait_seconds) + " s");
                break;
            }
            wq_sleep_ms(step_ms);
        }
        use("slow", 96 * 1024, 128 * 1024);
    }

    void report() {
        WQCacheDesc desc;
        if (!desc_of_key(demo_key(m_run, "report/" + std::to_string(m_index)), &desc)) return;
        std::string text = format_tally(tally);
        void *h = nullptr;
        int st = wqcache_open(&desc, 1, &h);
        cache_head head = {};
        if (st != Cache_W_Ready ||
            wqcache_write_raw_data(h, (const unsigned char *)text.data(), (uint32_t)text.size(), &head) != 0)
            fprintf(stderr, "wqcache demo, process %u: cannot store its report (open answered %d)\n", m_index + 1,
                    st);
        if (h) wqcache_release(h, 0);
    }

private:
    std::string m_run;
    unsigned m_index;
};

} // namespace

int cmd_demo_worker(const char *name, int argc, char **argv, int first) {
    Args args;
    int rc = parse_or_exit(name, args, argc, argv, first,
                           {{"--run", true}, {"--index", true}, {"--workers", true}, {"--objects", true}}, {}, 0);
    if (rc >= 0) return rc;
    unsigned index = 0, workers = 0, objects = 0;
    const std::string run = args.value("--run");
    if (run.empty() || !args.has("--root") || !parse_count(args.value("--workers"), 2, 16, &workers) ||
        !parse_count(args.value("--index"), 0, workers - 1, &index) ||
        !parse_count(args.value("--objects"), 1, 64, &objects))
        return usage_error(name, "started by 'wqcache demo' only");

    std::u16string root;
    rc = select_root(name, args, true, &root);
    if (rc >= 0) return rc;
    Cache_Session session;
    if (!session.open(name, root)) return exit_failure;

    Worker w(run, index);
    if (index == 0)
        w.hold_slow_object();
    else
        w.wait_for_slow_object();
    // Each process starts at another object, so that every one of them writes
    // some objects and finds the others written or being written.
    for (unsigned t = 0; t < objects; ++t) {
        unsigned j = (t + index * objects / workers) % objects;
        w.use("object/" + std::to_string(j), 1024, 64 * 1024);
    }
    w.report();
    return w.tally.errors == 0 ? exit_done : exit_problem;
}

} // namespace wqtool
