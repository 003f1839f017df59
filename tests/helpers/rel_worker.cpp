// A process of the reliability suite. The cache root comes from WQCACHE_DIR, the
// eviction limit from WQCACHE_TEST_FREE_BYTES.
//
//   stress SEED CALLS KEYS RESULT [FLAGS]
//       CALLS random calls through the exported interface over keys 0..KEYS-1
//       (rel_keys.h); every byte that the cache hands out is checked against its
//       key. FLAGS, any of: d (a rare wqcache_delete_dir), l (ends by leaking every
//       handle it holds, then wqcache_cleanup), x (ends without any cleanup),
//       fN (no file of this process grows past N bytes), k (forks once, part way:
//       the child's calls on what it inherited that could change what the cache
//       shares must be refused, those that only read its copy of the parent's
//       memory count as fork_child_accepted when answered; then it cleans up,
//       initialises again and works on as a worker of its own, its counts in
//       RESULT.fork; it dies with its parent), z (first makes a child that opens hot keys for
//       writing and ends without a release, and leaves it unreaped, a zombie, for
//       the whole run (Windows: a process that ended, its handle kept open); counts in RESULT.zombie; at the end every key it held must
//       be free for a writer again, else zombie_pending), w (other workers fork:
//       an object that this worker claimed for writing and another then wrote
//       counts as fork_second_writers, not as a wrong result).
//       Every call is timed: one that takes longer than WQ_REL_HANG_MS (less the
//       time the driver had this process stopped, from the lines "FROM TO" in
//       RESULT.stops) counts as a lock_hang. A -1 while the index mutex said it
//       was not held (its level-0 line) counts as refused_OP, not as an ended
//       handle.
//   verify KEYS RESULT [su]
//       A fresh look at the cache after the others ended: the index mutex is free,
//       every record of the index file names one of the keys with its size and
//       flag, every object that opens has its bytes, and no key is still listed
//       for a writer (an open for writing answers 1 or 2, or 3 only for an object
//       whose record stands but whose data file is gone). With s, a data file
//       that is there must hold exactly its record's size; with u, a key still
//       listed for a writer counts as listed_for_unreaped_writer (the workers
//       made children that may outlive them as zombies), not as a failure.
//
//   fork REPORT
//       (POSIX) Forks once after wqcache_init while holding handles; the child's
//       answers, then the parent's, go into REPORT (see run_fork).
//   zombie-writer SEED KEYS RESULT
//       (Windows) the zombie child of a z worker, its counts in RESULT.zombie: a
//       process of its own there, which ends while the worker keeps its handle.
//   hold READY RELEASE
//       wqcache_init, takes the index mutex, creates READY, waits until RELEASE
//       exists, lets go and cleans up (for a holder that is stopped meanwhile).
//   open-after READY GO
//       wqcache_init, creates READY, waits until GO exists, then one open of key 0
//       (exit 4 when it answers -1), and cleans up.
//
// RESULT receives "name value" lines (rewritten every few dozen calls, so a
// killed worker leaves its counts so far); names that begin with "max_" are
// largest values, the others sums. Exit code: 0, 2 for bad arguments, 3 when
// init failed, 4 when a check failed (wrong bytes or wrong results).
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <cstdlib>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "orb_conf_wqcache.h"
#include "rel_index.h"
#include "rel_keys.h"
#include "support/test_support.h"
#include "support/util/wq_mutex.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

using namespace wqtest_rel;

namespace {

const uint32_t buffer_size = 1u << 20;   // above every key's size

// Counters of one process, in the order they are written out.
struct Counters {
    std::map<std::string, uint64_t> v;
    void add(const char *name, uint64_t n = 1) { v[name] += n; }
};

Counters g_c;
std::string g_result;

bool wrong_seen();

void write_result() {
    const std::string tmp = g_result + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return;
    for (const auto &kv : g_c.v) fprintf(f, "%s %llu\n", kv.first.c_str(), (unsigned long long)kv.second);
    fclose(f);
    // Replaces the last result also on Windows, where rename() refuses an existing target.
    wq_rename_file(wq_utf8_to_utf16(tmp.c_str()).c_str(), wq_utf8_to_utf16(g_result.c_str()).c_str());
}

// A check that failed: counted and written out at once, so that a kill right after
// cannot lose it.
void failed_check(const char *kind, uint64_t n = 1) {
    g_c.add(kind, n);
    write_result();
    fprintf(stderr, "rel_worker %u: %s\n", (unsigned)wq_current_pid(), kind);
}

int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Level-0 lines of the index mutex saying that it is not held, so far. The lines
// go on to the trace file that WQCACHE_TRACE_FILE names, as without the hook.
unsigned g_refusals = 0;
FILE *g_trace = nullptr;

void on_trace_line(int level, const char *text, void *) {
    if (level == 0 && strncmp(text, "WQ_Mutex: ", 10) == 0 && strstr(text, "not held") != nullptr) {
        ++g_refusals;
        g_c.add(strstr(text, "timed out") ? "lock_timed_out" : strstr(text, "after fork") ? "lock_refused_after_fork"
                                                                                          : "lock_refused");
    }
    if (g_trace != nullptr && level <= wq_trace_level()) {
        fprintf(g_trace, "rel_worker %u: %s\n", (unsigned)wq_current_pid(), text);
        fflush(g_trace);
    }
}

void watch_trace_lines() {
    const char *path = getenv("WQCACHE_TRACE_FILE");
    if (g_trace == nullptr && path != nullptr && *path != 0) g_trace = fopen(path, "a");
    wq_set_trace_hook(on_trace_line, nullptr);
}

// The longest that a call may take: the lock timeout and a margin (0: no limit).
// Flag w: an object claimed by this process and then written by another is the
// second writer a fork can make, counted as fork_second_writers.
bool g_others_fork = false;

int64_t g_hang_ms = 0;
int64_t g_max_call_ms = 0;

// Milliseconds of [from, to] during which the driver had this process stopped.
int64_t stopped_within(int64_t from, int64_t to) {
    std::ifstream in(g_result + ".stops");
    int64_t a, b, sum = 0;
    while (in >> a >> b) {
        const int64_t lo = std::max(a, from), hi = std::min(b, to);
        if (hi > lo) sum += hi - lo;
    }
    return sum;
}

// One exported call: timed, and whether the index mutex refused meanwhile.
class Call {
public:
    Call() : m_from(steady_ms()), m_refusals(g_refusals) {}
    ~Call() { done(); }
    Call(const Call &) = delete;
    Call &operator=(const Call &) = delete;
    // Ends the timing (again: no effect) and answers whether the mutex refused.
    bool refused() {
        done();
        return g_refusals != m_refusals;
    }

private:
    void done() {
        if (m_done) return;
        m_done = true;
        const int64_t to = steady_ms();
        int64_t took = to - m_from;
        // Long enough that the driver may have stopped this process meanwhile.
        if (g_hang_ms > 0 && took > g_hang_ms / 8) took -= stopped_within(m_from, to);
        if (took > g_max_call_ms) {
            g_max_call_ms = took;
            g_c.v["max_call_ms"] = (uint64_t)took;
        }
        if (g_hang_ms > 0 && took > g_hang_ms) {
            g_c.add("lock_hangs");
            write_result();
            fprintf(stderr, "rel_worker %u: a call took %lld ms\n", (unsigned)wq_current_pid(), (long long)took);
        }
    }
    int64_t m_from;
    unsigned m_refusals;
    bool m_done = false;
};

// Runs one exported call under a Call; *refused tells whether the mutex refused.
template <class F>
auto timed(F f, bool *refused = nullptr) -> decltype(f()) {
    Call c;
    auto r = f();
    const bool x = c.refused();
    if (refused) *refused = x;
    return r;
}

bool head_matches(uint32_t k, const cache_head &head) {
    return head.compress_data_size == key_size(k) && head.raw_data_size == key_size(k) &&
           head.compress_flag == key_flag(k);
}

// Checks bytes that the cache lent or copied for key k.
void check_bytes(uint32_t k, const unsigned char *data, uint32_t n) {
    g_c.add("bytes_checked", n);
    const uint64_t wrong = wrong_bytes(k, data, n);
    if (wrong != 0 || n != key_size(k)) failed_check("wrong_bytes", wrong != 0 ? wrong : 1);
}

bool same_desc(void *h, uint32_t k) {
    const WQCacheDesc *d = wqcache_get_desc(h);
    const WQCacheDesc want = key_desc(k);
    return d != nullptr && memcmp(d->file_id, want.file_id, 32) == 0;
}

enum State { Writer, Ready, Pending };

struct Held {
    uint32_t key;
    int refs;
    State state;
};

class Stress {
public:
    Stress(uint32_t seed, uint32_t keys, bool may_delete) : m_rng(seed), m_keys(keys), m_may_delete(may_delete)
    {
        m_buffer.resize(buffer_size);
        m_bytes.resize(buffer_size);
    }

    void step()
    {
        g_c.add("calls");
        const uint32_t r = pick(1000);
        if (m_may_delete && r == 0) return delete_dir();
        if (r >= 990) return probe_ended();
        if (m_held.empty() || r < 300 || (m_held.size() < 4 && r < 600)) return open();
        auto it = random_held();
        void *h = it->first;
        Held &held = it->second;
        if (held.state == Writer && pick(10) < 8) return write(h, held);
        if (r < 420) return read(h, held);
        if (r < 520) return read_raw(h, held);
        if (r < 600) return query(h, held);
        if (r < 650) return reference(h, held);
        if (r < 665 && held.state == Ready) return write_again(h, held);
        if (m_held.size() > 24 || r < 900) return release(it, pick(20) == 0);
        return read(h, held);
    }

    // Drops every reference this process holds.
    void release_all()
    {
        int refused_in_a_row = 0;
        while (!m_held.empty()) {
            auto it = m_held.begin();
            g_c.add("calls");
            bool refused = false;
            if (timed([&] { return wqcache_release(it->first, 0); }, &refused) != 0) {
                // The mutex will be free again: a stopped holder goes on.
                if (refused && ++refused_in_a_row < 20) {
                    g_c.add("refused_release");
                    wq_sleep_ms(20);
                    continue;
                }
                // Refused for good, or failed on a handle that the cache still
                // answers for: counted once, and the handle let go of here.
                void *const h = it->first;
                if (refused) {
                    failed_check("wrong_result_release_refused_for_good");
                } else {
                    ended(h, "release");
                }
                m_held.erase(h);
                refused_in_a_row = 0;
                continue;
            }
            refused_in_a_row = 0;
            if (--it->second.refs == 0) m_held.erase(it);
        }
    }

    // In a child forked after wqcache_init, before it initialises again: every
    // call on what the parent had is refused and changes nothing, the parent's
    // handles and an open of one more object alike.
    void probe_after_fork()
    {
        int probed = 0;
        for (const auto &kv : m_held) {
            if (probed++ == 4) break;
            void *h = kv.first;
            cache_head head;
            memset(&head, 0, sizeof(head));
            unsigned char *data = nullptr;
            uint32_t size = 0;
            refused_in_child("reference", timed([&] { return wqcache_reference(h); }) == -1, true);
            refused_in_child("query", timed([&] { return wqcache_query_status(h, &head); }) == -1);
            refused_in_child("read", timed([&] { return wqcache_read(h, &head, &data); }) == -1 && data == nullptr,
                             true);
            refused_in_child("read_raw", timed([&] { return wqcache_read_raw_data(h, m_buffer.data(), &size); }) == -1,
                             true);
            if (kv.second.state == Writer) {
                const uint32_t n = key_size(kv.second.key);
                fill_key_bytes(kv.second.key, m_bytes.data(), n);
                refused_in_child("write",
                                 timed([&] { return wqcache_write_raw_data(h, m_bytes.data(), n, &head); }) == -1);
            }
            refused_in_child("release", timed([&] { return wqcache_release(h, 0); }) == -1);
        }
        const WQCacheDesc d = key_desc(pick(m_keys));
        void *h = (void *)1;
        refused_in_child("open", timed([&] { return wqcache_open(&d, 1, &h); }) == -1 && h == nullptr);
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng); }

    // A call that could change what the cache shares (an open, a write, a query, a
    // release) must be refused; one that only reads the child's own copy of the
    // parent's memory (reference, read) changes nothing when it is answered, and
    // counts as fork_child_accepted.
    static void refused_in_child(const char *op, bool refused, bool only_reads = false)
    {
        if (refused) return g_c.add("fork_child_refused");
        if (only_reads) return g_c.add("fork_child_accepted");
        failed_check((std::string("wrong_result_fork_child_") + op).c_str());
    }

    // A handle of this process was refused: eviction (or a delete_dir) ended it.
    // Then every export refuses it, for good: its memory stays the index's until
    // cleanup, so its address names no other entry meanwhile.
    void ended(void *h, const char *op)
    {
        auto it = m_held.find(h);
        if (timed([&] { return wqcache_get_desc(h); }) != nullptr) {
            failed_check((std::string("wrong_result_") + op).c_str());
            return;
        }
        if (it != m_held.end()) {
            g_c.add(it->second.state == Writer ? "handles_ended_writer" : "handles_ended");
            m_held.erase(it);
        }
        m_ended.push_back(h);
    }

    // An ended handle stays refused.
    void probe_ended()
    {
        if (m_ended.empty()) return;
        void *h = m_ended[pick((uint32_t)m_ended.size())];
        if (m_held.count(h) != 0) return;   // the same address came back from an open
        cache_head head;
        if (timed([&] { return wqcache_reference(h); }) != -1 ||
            timed([&] { return wqcache_query_status(h, &head); }) != -1)
            failed_check("wrong_result_ended_handle_accepted");
        g_c.add("ended_probes");
    }

    std::map<void *, Held>::iterator random_held()
    {
        auto it = m_held.begin();
        std::advance(it, pick((uint32_t)m_held.size()));
        return it;
    }

    void open()
    {
        // A few hot keys, so that processes meet on the same objects.
        const uint32_t k = pick(4) == 0 ? pick(m_keys < 8 ? m_keys : 8) : pick(m_keys);
        const unsigned char for_write = pick(2) ? 1 : 0;
        const WQCacheDesc d = key_desc(k);
        void *h = (void *)1;
        bool refused = false;
        const int32_t r = timed([&] { return wqcache_open(&d, for_write, &h); }, &refused);
        switch (r) {
        case Cache_Not_Open:
            g_c.add("open_absent");
            if (h != nullptr) failed_check("wrong_result_open_handle");
            return;
        case Cache_W_Full:
            g_c.add("open_full");
            if (h != nullptr) failed_check("wrong_result_open_handle");
            return;
        case Cache_R_Ready:
        case Cache_W_Ready:
        case Cache_W_Pending:
            break;
        default:
            g_c.add(refused ? "refused_open" : "fail_open");
            if (h != nullptr) failed_check("wrong_result_open_handle");
            return;
        }
        if (h == nullptr) {
            g_c.add("open_null_handle");
            return;
        }
        if (!timed([&] { return same_desc(h, k); })) failed_check("wrong_result_desc");
        for (size_t i = 0; i < m_ended.size(); ++i) {
            if (m_ended[i] == h) {
                // Only after a cleanup could an ended entry's memory be reused.
                failed_check("wrong_result_ended_handle_returned");
                m_ended.erase(m_ended.begin() + i);
                break;
            }
        }
        auto it = m_held.find(h);
        if (it != m_held.end()) {
            if (it->second.key != k) failed_check("wrong_result_handle_of_other_key");
            // A watcher whose writer ended without a record takes the write over;
            // an entry this process writes already never answers W_Ready again.
            if (r == Cache_W_Ready && it->second.state != Pending) failed_check("wrong_result_second_writer");
            if (r == Cache_W_Ready) g_c.add("writes_taken_over");
            it->second.refs += 1;
            if (r == Cache_R_Ready) it->second.state = Ready;
            if (r == Cache_W_Ready) it->second.state = Writer;
        } else {
            m_held[h] = Held{k, 1, r == Cache_R_Ready ? Ready : r == Cache_W_Ready ? Writer : Pending};
            it = m_held.find(h);
        }
        g_c.add(r == Cache_R_Ready ? "open_ready" : r == Cache_W_Ready ? "open_writer" : "open_pending");
        if (r == Cache_R_Ready) read(h, it->second);
    }

    void write(void *h, Held &held)
    {
        const uint32_t k = held.key;
        const uint32_t size = key_size(k);
        fill_key_bytes(k, m_bytes.data(), size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        int32_t r;
        bool refused = false;
        if (key_uses_head(k)) {
            head.raw_data_size = size;
            head.compress_data_size = size;
            head.compress_flag = key_flag(k);
            head.reserved = 0x5A5A5A5A;
            r = timed([&] { return wqcache_write(h, &head, m_bytes.data()); }, &refused);
        } else {
            r = timed([&] { return wqcache_write_raw_data(h, m_bytes.data(), size, &head); }, &refused);
            if (r == 0 && !head_matches(k, head)) failed_check("wrong_result_write_head");
        }
        if (r == 0) {
            g_c.add("writes");
            held.state = Ready;
            read(h, held);
        } else if (timed([&] { return wqcache_get_desc(h); }) == nullptr) {
            ended(h, "write");
        } else {
            // The entry stays an unwritten writer entry; sometimes it is given up.
            g_c.add(refused ? "refused_write" : "fail_write");
            if (pick(2) == 0) {
                auto it = m_held.find(h);
                release(it, false);
            }
        }
    }

    void write_again(void *h, Held &held)
    {
        const uint32_t size = key_size(held.key);
        fill_key_bytes(held.key, m_bytes.data(), size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        if (timed([&] { return wqcache_write_raw_data(h, m_bytes.data(), size, &head); }) != -1)
            failed_check("wrong_result_write_again");
        g_c.add("write_again");
        if (timed([&] { return wqcache_get_desc(h); }) == nullptr) ended(h, "write_again");
    }

    void read(void *h, Held &held)
    {
        cache_head head;
        memset(&head, 0, sizeof(head));
        unsigned char *data = nullptr;
        bool refused = false;
        const int32_t r = timed([&] { return wqcache_read(h, &head, &data); }, &refused);
        if (r != 0) {
            if (refused) return g_c.add("refused_read");
            ended(h, "read");
            return;
        }
        if (data == nullptr) {
            // Nothing lent: not written yet, or the data file is gone.
            g_c.add(held.state == Ready ? "read_lost" : "read_nothing");
            return;
        }
        if (head.compress_data_size == 0 && held.state != Ready) {
            g_c.add("read_nothing");
            return;
        }
        if (!head_matches(held.key, head)) failed_check("wrong_result_read_head");
        check_bytes(held.key, data, head.compress_data_size);
        g_c.add("reads");
    }

    void read_raw(void *h, Held &held)
    {
        uint32_t size = 0;
        bool refused = false;
        const int32_t r = timed([&] { return wqcache_read_raw_data(h, m_buffer.data(), &size); }, &refused);
        if (r != 0) {
            if (timed([&] { return wqcache_get_desc(h); }) == nullptr) return ended(h, "read_raw");
            g_c.add(refused ? "refused_read_raw" : held.state == Ready ? "read_raw_lost" : "read_raw_nothing");
            return;
        }
        if (size == 0 && held.state != Ready) {
            g_c.add("read_raw_nothing");
            return;
        }
        check_bytes(held.key, m_buffer.data(), size);
        g_c.add("raw_reads");
    }

    void query(void *h, Held &held)
    {
        cache_head head;
        memset(&head, 0, sizeof(head));
        bool refused = false;
        const int32_t r = timed([&] { return wqcache_query_status(h, &head); }, &refused);
        if (r == Cache_R_Ready) {
            if (!head_matches(held.key, head)) failed_check("wrong_result_query_head");
            if (held.state == Writer) {
                if (g_others_fork) {
                    g_c.add("fork_second_writers");
                } else {
                    failed_check("wrong_result_query_unwritten_ready");
                }
            }
            held.state = Ready;
            g_c.add("query_ready");
        } else if (r == Cache_W_Pending) {
            g_c.add("query_pending");
        } else if (refused) {
            g_c.add("refused_query");
        } else {
            ended(h, "query");
        }
    }

    void reference(void *h, Held &held)
    {
        if (held.refs >= 200) return;
        bool refused = false;
        const int32_t r = timed([&] { return wqcache_reference(h); }, &refused);
        if (r == -1 && refused) return g_c.add("refused_reference");
        if (r == -1) return ended(h, "reference");
        if (r != held.refs + 1) failed_check("wrong_result_reference");
        held.refs += 1;
        g_c.add("references");
    }

    // `again`: one more release of a handle whose last reference has just gone,
    // which must be refused or be harmless.
    void release(std::map<void *, Held>::iterator it, bool again)
    {
        void *h = it->first;
        bool refused = false;
        const uint32_t unused = (uint32_t)m_rng();
        if (timed([&] { return wqcache_release(h, unused); }, &refused) != 0) {
            if (refused) return g_c.add("refused_release");
            return ended(h, "release");
        }
        g_c.add("releases");
        if (--it->second.refs > 0) return;
        m_held.erase(it);
        if (again) {
            g_c.add("calls");
            const int32_t r = timed([&] { return wqcache_release(h, 0); });
            if (r != 0 && r != -1) failed_check("wrong_result_double_release");
            g_c.add("double_releases");
        }
    }

    void delete_dir()
    {
        bool refused = false;
        if (timed([] { return wqcache_delete_dir(); }, &refused) != -1) failed_check("wrong_result_delete_dir");
        // Refused: nothing was removed, every handle stays.
        if (refused) return g_c.add("refused_delete_dir");
        g_c.add("delete_dirs");
        // Every earlier handle is refused now (nothing was opened in between).
        for (const auto &kv : m_held) {
            if (timed([&] { return wqcache_reference(kv.first); }) != -1)
                failed_check("wrong_result_handle_after_delete_dir");
            break;
        }
        m_held.clear();
        m_ended.clear();
    }

    std::mt19937 m_rng;
    uint32_t m_keys;
    bool m_may_delete;
    std::map<void *, Held> m_held;
    std::vector<void *> m_ended;
    std::vector<unsigned char> m_buffer;
    std::vector<unsigned char> m_bytes;
};

// wqcache_init, tried again while the index mutex refuses (a stopped holder).
int init_cache()
{
    for (int attempt = 0;; ++attempt) {
        bool refused = false;
        if (timed([] { return wqcache_init(); }, &refused) == 0) return 0;
        if (!refused || attempt == 50) return -1;
        g_c.add("refused_init");
        timed([] { return wqcache_cleanup(); });
        wq_sleep_ms(20);
    }
}

// Keys of objects that only this worker and its zombie child ever name, so that
// a writer listed for one of them can only be that child.
uint32_t zombie_key(uint32_t seed, uint32_t j) { return 0x40000000u + (seed % 0x100000u) * 8 + j; }
const uint32_t zombie_keys = 4;

// The counts of a child go into RESULT.SUFFIX, its own.
void become_child(const char *suffix)
{
    g_result += suffix;
    g_c = Counters();
    g_max_call_ms = 0;
}

// The zombie writer: opens its own keys, then two hot ones that the other
// workers meet, for writing and ends without a release or a cleanup.
[[noreturn]] void zombie_writer(uint32_t seed, uint32_t keys)
{
    become_child(".zombie");
    g_c.add("zombies");
    if (init_cache() != 0) {
        g_c.add("fail_init");
        write_result();
        std::_Exit(0);
    }
    std::mt19937 rng(seed);
    for (uint32_t j = 0; j < zombie_keys + 2; ++j) {
        const uint32_t k = j < zombie_keys ? zombie_key(seed, j) : (uint32_t)(rng() % std::min<uint32_t>(keys, 8));
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        if (timed([&] { return wqcache_open(&d, 1, &h); }) == Cache_W_Ready) g_c.add("zombie_claims");
    }
    write_result();
    std::_Exit(0);
}

#ifndef _WIN32
// A child that opens objects for writing and ends without a release or a
// cleanup. Answers once it has ended; it stays unreaped until reap().
pid_t make_zombie_writer(uint32_t seed, uint32_t keys)
{
    const pid_t pid = fork();
    if (pid != 0) {
        if (pid < 0) return pid;
        siginfo_t info;
        memset(&info, 0, sizeof(info));
        // WNOWAIT: waits for its end, leaves it a zombie.
        while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        return pid;
    }
    zombie_writer(seed, keys);
}
#else
// Windows has no unreaped child; what comes nearest is a process that ended
// while another keeps its handle open: its id stays taken, and a check by id
// alone would call it alive. The zombie writer is this program started anew
// ("zombie-writer"); answers once it has ended, its handle kept until freed.
WQ_Process *make_zombie_writer(uint32_t seed, uint32_t keys)
{
    const std::string self = wq_self_exe_path(), seed_s = std::to_string(seed), keys_s = std::to_string(keys);
    const char *argv[] = {self.c_str(), "zombie-writer", seed_s.c_str(), keys_s.c_str(), g_result.c_str(), nullptr};
    WQ_Process *p = self.empty() ? nullptr : wq_spawn(self.c_str(), argv, nullptr);
    int code = -1;
    if (p != nullptr && wq_process_wait(p, 60000, &code) != 0) {
        g_c.add("child_hangs");
        wq_process_free(p);
        return nullptr;
    }
    return p;
}
#endif

// After the run, with the zombie still unreaped: its objects are free for a writer.
void check_zombie_keys(uint32_t seed)
{
    for (uint32_t j = 0; j < zombie_keys; ++j) {
        const WQCacheDesc d = key_desc(zombie_key(seed, j));
        void *h = nullptr;
        const int32_t r = timed([&] { return wqcache_open(&d, 1, &h); });
        if (r == Cache_W_Ready) {
            g_c.add("zombie_keys_free");
        } else if (r == Cache_W_Pending) {
            cache_head head;
            if (timed([&] { return wqcache_query_status(h, &head); }) != Cache_R_Ready) g_c.add("zombie_pending");
        } else if (r == Cache_R_Ready) {
            failed_check("wrong_result_zombie_key_written");
        }
        if (h != nullptr) timed([&] { return wqcache_release(h, 0); });
    }
}

#ifndef _WIN32
// The child of a fork after wqcache_init: refused on everything inherited, then a
// worker of its own; it dies with its parent.
[[noreturn]] void forked_worker(Stress &inherited, uint32_t seed, uint32_t calls, uint32_t keys, pid_t parent)
{
#ifdef __linux__
    prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
    if (getppid() != parent) _exit(0);
    become_child(".fork");
    g_c.add("forked_children");
    write_result();
    inherited.probe_after_fork();
    timed([] { return wqcache_cleanup(); });
    if (init_cache() != 0) {
        g_c.add("fail_init");
        write_result();
        _exit(3);
    }
    Stress s(seed, keys, false);
    for (uint32_t i = 0; i < calls; ++i) {
        s.step();
        if (i % 32 == 31) write_result();
    }
    s.release_all();
    timed([] { return wqcache_cleanup(); });
    g_c.add("completed");
    write_result();
    _exit(wrong_seen() ? 4 : 0);
}

// Waits for a forked worker at the end of its parent's run.
void reap_forked_worker(pid_t pid)
{
    int status = 0;
    bool gone = false;
    const bool ended = wqtest::wait_until([&] {
        const pid_t r = waitpid(pid, &status, WNOHANG);
        gone = r < 0 && errno != EINTR;
        return r == pid || gone;
    }, 240000, 10);
    if (gone) return;
    if (ended) {
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed_check("wrong_result_fork_child_exit");
        return;
    }
    g_c.add("child_hangs");
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}
#endif

int run_stress(uint32_t seed, uint32_t calls, uint32_t keys, const std::string &flags)
{
    g_c.add("processes");
    write_result();
    const size_t f = flags.find('f');
    if (f != std::string::npos && wq_limit_file_size(strtoull(flags.c_str() + f + 1, nullptr, 10)) != 0) {
        g_c.add("fail_limit");
        write_result();
        return 2;
    }
    if (f != std::string::npos) g_c.add("file_size_limited");
    const bool fork_part_way = flags.find('k') != std::string::npos;
    g_others_fork = flags.find('w') != std::string::npos;
    const bool zombie = flags.find('z') != std::string::npos;
#ifdef _WIN32
    if (fork_part_way) g_c.add("fork_unsupported");
    WQ_Process *const zombie_process = zombie ? make_zombie_writer(seed, keys) : nullptr;
    if (zombie_process != nullptr) g_c.add("zombies_made");
#else
    const pid_t zombie_pid = zombie ? make_zombie_writer(seed, keys) : 0;
    if (zombie_pid > 0) g_c.add("zombies_made");
    pid_t forked = 0;
#endif
    if (init_cache() != 0) {
        g_c.add("fail_init");
        write_result();
        return 3;
    }
    Stress s(seed, keys, flags.find('d') != std::string::npos);
#ifndef _WIN32
    const uint32_t fork_at = calls / 16 + (uint32_t)(mix64(seed) % (calls / 4 + 1));
#endif
    for (uint32_t i = 0; i < calls; ++i) {
#ifndef _WIN32
        if (fork_part_way && i == fork_at) {
            const pid_t parent = getpid();
            forked = fork();
            if (forked == 0) forked_worker(s, seed ^ 0x5EED, calls - i, keys, parent);
            g_c.add(forked > 0 ? "forks" : "fail_fork");
        }
#endif
        s.step();
        if (i % 32 == 31) write_result();
    }
#ifdef _WIN32
    if (zombie_process != nullptr) {
        check_zombie_keys(seed);
        wq_process_free(zombie_process);
    }
#else
    if (zombie_pid > 0) {
        check_zombie_keys(seed);
        waitpid(zombie_pid, nullptr, 0);
    }
    if (forked > 0) reap_forked_worker(forked);
#endif
    if (flags.find('x') != std::string::npos) {
        g_c.add("ended_without_cleanup");
        write_result();
        return 0;
    }
    if (flags.find('l') != std::string::npos) {
        g_c.add("leaked_at_cleanup");
    } else {
        s.release_all();
    }
    timed([] { return wqcache_cleanup(); });
    g_c.add("completed");
    write_result();
    return 0;
}

// Every record of the index file as it stands.
void check_index_file(const std::string &root, uint32_t keys, bool strict)
{
    const WQIndexFileView index = read_index_file(root);
    if (!index.header_whole || index.tail_bytes != 0) {
        failed_check("index_file_misshapen");
        return;
    }
    if (!index.version_ok()) failed_check("index_file_version");
    for (const index_record &r : index.records) {
        WQCacheDesc d;
        memcpy(d.file_id, r.file_id, 32);
        const int64_t k = key_of_desc(d, keys);
        g_c.add("records");
        if (k < 0) {
            failed_check("record_of_no_key");
        } else if (r.compress_data_size != key_size((uint32_t)k) || r.compress_flag != key_flag((uint32_t)k)) {
            failed_check("record_half_written");
        } else if (strict) {
            const std::string path = data_file_of(root, d.file_id);
            int64_t on_disk = 0;
            if (wq_stat_size(wq_utf8_to_utf16(path.c_str()).c_str(), &on_disk) != 0) {
                g_c.add("records_without_data_file");
            } else if (on_disk != (int64_t)r.compress_data_size) {
                failed_check("record_data_file_of_other_size");
            }
        }
    }
}

int run_verify(uint32_t keys, bool strict, bool unreaped)
{
    const char *root = getenv("WQCACHE_DIR");
    if (!root) return 2;
    if (wqcache_init() != 0) {
        g_c.add("fail_init");
        write_result();
        return 3;
    }
    // The mutex lives in the root's shared state, reached once the module is set up.
    if (!g_index_mutex.try_lock()) {
        failed_check("mutex_held");
    } else {
        g_index_mutex.unlock();
    }
    check_index_file(root, keys, strict);
    std::vector<unsigned char> buffer(buffer_size);
    for (uint32_t k = 0; k < keys; ++k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 1, &h);
        g_c.add("calls");
        if (r == Cache_W_Ready) {
            g_c.add("verify_absent");
        } else if (r == Cache_R_Ready) {
            cache_head head;
            unsigned char *data = nullptr;
            if (wqcache_read(h, &head, &data) != 0 || data == nullptr) {
                failed_check("verify_ready_without_bytes");
            } else {
                if (!head_matches(k, head)) failed_check("wrong_result_read_head");
                check_bytes(k, data, head.compress_data_size);
            }
            uint32_t size = 0;
            if (wqcache_read_raw_data(h, buffer.data(), &size) == 0) check_bytes(k, buffer.data(), size);
            g_c.add("verify_present");
        } else if (r == Cache_W_Pending) {
            cache_head head;
            memset(&head, 0, sizeof(head));
            if (wqcache_query_status(h, &head) == Cache_R_Ready) {
                // Recorded, but its data file is gone: an object lost, not a fault.
                if (!head_matches(k, head)) failed_check("wrong_result_query_head");
                g_c.add("verify_lost");
            } else {
                // With u, a child of a killed worker may be dead but not yet
                // reaped by whoever inherited it, and still listed as the writer.
                if (unreaped) {
                    g_c.add("listed_for_unreaped_writer");
                } else {
                    failed_check("listed_for_dead_writer");
                }
            }
        } else {
            failed_check("verify_open_failed");
        }
        if (h != nullptr && wqcache_release(h, 0) != 0) failed_check("wrong_result_release");
    }
    wqcache_cleanup();
    if (!g_index_mutex.try_lock()) {
        failed_check("mutex_held_after");
    } else {
        g_index_mutex.unlock();
    }
    g_c.add("completed");
    write_result();
    return 0;
}

bool wrong_seen()
{
    for (const auto &kv : g_c.v)
        if (kv.second != 0 && (kv.first.rfind("wrong_", 0) == 0 || kv.first == "mutex_held" ||
                               kv.first == "mutex_held_after" || kv.first == "listed_for_dead_writer" ||
                               kv.first.rfind("record_", 0) == 0 || kv.first.rfind("index_file_", 0) == 0 ||
                               kv.first == "verify_ready_without_bytes" || kv.first == "verify_open_failed"))
            return true;
    return false;
}

#ifndef _WIN32
// Opens key k for writing and stores its bytes: the handle, which stays held, or
// null.
void *write_key(uint32_t k)
{
    const WQCacheDesc d = key_desc(k);
    void *h = nullptr;
    if (wqcache_open(&d, 1, &h) != Cache_W_Ready) return nullptr;
    std::vector<unsigned char> bytes(key_size(k));
    fill_key_bytes(k, bytes.data(), (uint32_t)bytes.size());
    cache_head head;
    memset(&head, 0, sizeof(head));
    if (wqcache_write_raw_data(h, bytes.data(), (uint32_t)bytes.size(), &head) != 0) return nullptr;
    return h;
}

// Whether handle h lends key k's bytes.
bool lends_key(void *h, uint32_t k)
{
    cache_head head;
    unsigned char *data = nullptr;
    return wqcache_read(h, &head, &data) == 0 && data != nullptr && head.compress_data_size == key_size(k) &&
           wrong_bytes(k, data, head.compress_data_size) == 0;
}

// One fork after wqcache_init, with a written object (key 1) and an unwritten
// writer entry (key 2) held. REPORT gets "name=value" words: the child's answers
// on the inherited handles and to an open ("open query release write", -1 each
// when refused; "reference read", what they answered), whether the index file
// stayed as it was meanwhile (index_kept), what the child gets after its own
// cleanup and init (child_ready: key 1 read back whole; child_pending: key 2 still
// its parent's), and whether the parent's handles still work (parent_ok).
int run_fork(const std::string &report)
{
    if (wqcache_init() != 0) return 3;
    void *ready = write_key(1);
    const WQCacheDesc d2 = key_desc(2);
    void *writer = nullptr;
    if (ready == nullptr || wqcache_open(&d2, 1, &writer) != Cache_W_Ready) return 3;
    const char *root = getenv("WQCACHE_DIR");
    const std::string index = std::string(root) + "/wqcache.idx";
    const std::string before = wqtest::read_file(index);
    const std::string probed = report + ".probed", go = report + ".go";
    const pid_t pid = fork();
    if (pid < 0) return 3;
    if (pid == 0) {
        std::string r;
        auto put = [&r](const char *name, long v) { r += std::string(name) + "=" + std::to_string(v) + " "; };
        cache_head head;
        memset(&head, 0, sizeof(head));
        void *h = (void *)1;
        const WQCacheDesc d3 = key_desc(3);
        put("open", wqcache_open(&d3, 1, &h));
        put("open_handle_null", h == nullptr);
        put("query", wqcache_query_status(ready, &head));
        std::vector<unsigned char> bytes(key_size(2));
        fill_key_bytes(2, bytes.data(), (uint32_t)bytes.size());
        put("write", wqcache_write_raw_data(writer, bytes.data(), (uint32_t)bytes.size(), &head));
        put("release", wqcache_release(writer, 0));
        put("reference", wqcache_reference(ready));
        unsigned char *data = nullptr;
        put("read", wqcache_read(ready, &head, &data));
        wqtest::write_file(probed, r);
        if (!wqtest::wait_for_file(go, 120000)) _exit(6);
        wqcache_cleanup();
        if (wqcache_init() != 0) _exit(3);
        const WQCacheDesc d1 = key_desc(1);
        void *again = nullptr;
        put("child_ready", wqcache_open(&d1, 0, &again) == Cache_R_Ready && lends_key(again, 1));
        if (again != nullptr) wqcache_release(again, 0);
        void *second = nullptr;
        put("child_open_writer", wqcache_open(&d2, 1, &second));
        if (second != nullptr) wqcache_release(second, 0);
        wqcache_cleanup();
        wqtest::write_file(report + ".child", r);
        _exit(0);
    }
    if (!wqtest::wait_for_file(probed, 120000)) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return 6;
    }
    const bool kept = wqtest::read_file(index) == before;
    wqtest::write_file(go, "go");
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
    cache_head head;
    memset(&head, 0, sizeof(head));
    std::vector<unsigned char> bytes(key_size(2));
    fill_key_bytes(2, bytes.data(), (uint32_t)bytes.size());
    const bool parent_ok = wqcache_query_status(ready, &head) == Cache_R_Ready && lends_key(ready, 1) &&
                           wqcache_write_raw_data(writer, bytes.data(), (uint32_t)bytes.size(), &head) == 0 &&
                           lends_key(writer, 2) && wqcache_release(ready, 0) == 0 && wqcache_release(writer, 0) == 0;
    wqcache_cleanup();
    wqtest::write_file(report, wqtest::read_file(report + ".child") + "index_kept=" + std::to_string(kept) +
                                   " parent_ok=" + std::to_string(parent_ok));
    return 0;
}
#endif

// Holds the index mutex of an initialised module until RELEASE exists.
int run_hold(const std::string &ready, const std::string &release)
{
    if (wqcache_init() != 0) return 3;
    {
        WQ_Mutex_Hold hold(g_index_mutex);
        if (!hold.held()) return 3;
        wqtest::write_file(ready, "held");
        if (!wqtest::wait_for_file(release, 120000)) return 6;
    }
    wqcache_cleanup();
    return 0;
}

int run_open_after(const std::string &ready, const std::string &go)
{
    if (wqcache_init() != 0) return 3;
    wqtest::write_file(ready, "attached");
    if (!wqtest::wait_for_file(go, 120000)) return 6;
    const WQCacheDesc d = key_desc(0);
    void *h = nullptr;
    const int32_t r = wqcache_open(&d, 0, &h);
    if (h != nullptr) (void)wqcache_release(h, 0);
    wqcache_cleanup();
    return r == -1 ? 4 : 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    watch_trace_lines();
    if (const char *hang = getenv("WQ_REL_HANG_MS")) g_hang_ms = strtoll(hang, nullptr, 10);
    int code;
    if (mode == "hold" && argc == 4) return run_hold(argv[2], argv[3]);
    if (mode == "open-after" && argc == 4) return run_open_after(argv[2], argv[3]);
    if (mode == "zombie-writer" && argc == 5) {
        g_result = argv[4];
        zombie_writer((uint32_t)strtoul(argv[2], nullptr, 10), (uint32_t)strtoul(argv[3], nullptr, 10));
    }
#ifndef _WIN32
    if (mode == "fork" && argc == 3) return run_fork(argv[2]);
#endif
    if (mode == "stress" && argc >= 6) {
        g_result = argv[5];
        code = run_stress((uint32_t)strtoul(argv[2], nullptr, 10), (uint32_t)strtoul(argv[3], nullptr, 10),
                          (uint32_t)strtoul(argv[4], nullptr, 10), argc >= 7 ? argv[6] : "");
    } else if (mode == "verify" && argc >= 4) {
        g_result = argv[3];
        const std::string how = argc >= 5 ? argv[4] : "";
        code = run_verify((uint32_t)strtoul(argv[2], nullptr, 10), how.find('s') != std::string::npos,
                          how.find('u') != std::string::npos);
    } else {
        return 2;
    }
    if (code == 0 && wrong_seen()) code = 4;
    return code;
}
