// The child side of a run: its arguments, the common start, the timed loops, and the
// result file that the driver reads back.
#include "bench_worker.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "bench_mutex.h"
#include "bench_os.h"
#include "bench_store.h"
#include "orb_conf_wqcache.h"
#include "support/util/wq_config.h"

namespace wqbench {

namespace {

// The driver and its child processes share this code. worker_command turns a WorkerArgs into a
// command line, parse_worker_command rebuilds it in the child, and worker_main picks the loop for
// the operation. Put, get and ref open their store first and then meet in await_start, which
// trades small files in the sync directory with wait_ready_and_start, so opening stays outside the
// measured time. The figures go back as one line of text, written by write_result and parsed by
// read_worker_result.
const char child_flag[] = "--child";
// 30 ms of lead: children look for the start file about once a millisecond, so they have time to
// read it and be spinning when the moment comes.
const uint64_t start_delay_ns = 30ull * 1000 * 1000;

std::string ready_file(const std::string &sync, unsigned slice) {
    return sync + "/ready." + std::to_string(slice);
}

std::string start_file(const std::string &sync) { return sync + "/start"; }

} // namespace

// The start file holds an absolute now_ns value taken in the driver and is compared with now_ns
// here, so that clock must be common to both processes.
bool await_start(const WorkerArgs &a, uint64_t *start_out) {
    *start_out = now_ns();
    if (a.sync.empty()) return true;
    if (!write_file_atomic(ready_file(a.sync, a.slice), "ready")) return false;
    uint64_t start = 0;
    // 300 seconds in nanoseconds, so a child does not poll forever when the driver is gone.
    const uint64_t give_up = now_ns() + 300ull * 1000 * 1000 * 1000;
    for (;;) {
        const std::string s = read_file(start_file(a.sync));
        if (!s.empty()) {
            start = strtoull(s.c_str(), nullptr, 10);
            break;
        }
        if (now_ns() > give_up) return false;
        sleep_ms(1);
    }
    // Spins because a sleep could wake late by more than the skew the common start allows. A start
    // already past falls straight through.
    while (now_ns() < start) {
    }
    *start_out = start;
    return true;
}

bool await_start(const WorkerArgs &a) {
    uint64_t start = 0;
    return await_start(a, &start);
}

namespace {

// The objects of this process, in the order of the argument list.
std::vector<uint64_t> my_numbers(const WorkerArgs &a) {
    std::vector<uint64_t> numbers;
    for (uint64_t k = 0; k < a.count; ++k) {
        if (a.whole || k % a.slices == a.slice) numbers.push_back(a.base + k * a.step);
    }
    return numbers;
}

// A fixed shuffle per process and round, the same for every store.
void shuffle(std::vector<size_t> &order, uint64_t seed) {
    // Spreads small neighbouring seeds over 64 bits, since the xorshift steps below would start
    // out alike from similar states.
    uint64_t x = seed * 0x9e3779b97f4a7c15ull + 0x632be59bd9b4e019ull;
    // Position k - 1 receives one of the k entries not yet placed, so the result stays a
    // permutation; lists of zero or one entry are left alone.
    for (size_t k = order.size(); k > 1; --k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        std::swap(order[k - 1], order[x % k]);
    }
}

} // namespace

bool write_result(const WorkerArgs &a, const WorkerResult &r) {
    if (r.latencies.count() > 0 && !write_file_atomic(a.out + ".lat", r.latencies.serialize())) return false;
    std::ostringstream s;
    s << "ops=" << r.ops << " errors=" << r.errors << " start=" << r.start_ns << " end=" << r.end_ns
      << " init=" << r.init_ns << " rss_before=" << r.rss_before << " peak_after=" << r.peak_after
      << " rss_after=" << r.rss_after << " heap_kept=" << r.heap_kept << " read=" << r.read_ns << " file_bytes=" << r.file_bytes
      << " latencies=" << r.latencies.count() << " user=" << r.user_ns << " sys=" << r.sys_ns << "\n";
    return write_file_atomic(a.out, s.str());
}

namespace {

// The CPU time since `before`, taken right after the measured loop.
void set_cpu(const CpuTimes &before, WorkerResult *res) {
    const CpuTimes after = cpu_times();
    res->user_ns = after.user_ns > before.user_ns ? after.user_ns - before.user_ns : 0;
    res->sys_ns = after.sys_ns > before.sys_ns ? after.sys_ns - before.sys_ns : 0;
}

int run_put_or_get(const WorkerArgs &a) {
    std::unique_ptr<Store> store = make_store(a.store);
    if (!store) return 2;
    const std::vector<uint64_t> numbers = my_numbers(a);
    const std::vector<ObjectId> ids = object_ids(numbers);
    const bool is_put = a.op == "put";
    const bool timed = a.duration_ms > 0;
    AlignedBuffer payload(a.size, 4096);
    fill_pattern(payload.data(), a.size);
    prime_payload_check(a.size);
    // Gets of a timed run go round these orders again and again; made before the
    // start, so that no shuffle falls into the measured time.
    const unsigned rounds = is_put ? 1 : timed ? 8 : std::max(1u, a.rounds);
    std::vector<std::vector<size_t>> orders(rounds);
    for (unsigned r = 0; r < rounds; ++r) {
        orders[r].resize(ids.size());
        for (size_t k = 0; k < ids.size(); ++k) orders[r][k] = k;
        if (!is_put) shuffle(orders[r], (uint64_t)a.slice * 1000 + r + 1);
    }

    if (!store->open(a.root, a.size)) return 3;
    WorkerResult res;
    uint64_t start = 0;
    if (!await_start(a, &start)) return 4;
    const uint64_t deadline = start + a.duration_ms * 1000000ull;
    const CpuTimes cpu0 = cpu_times();
    res.start_ns = now_ns();
    bool done = ids.empty();
    for (unsigned r = 0; !done; ++r) {
        for (size_t k : orders[r % rounds]) {
            if (is_put) stamp_payload(payload.data(), a.size, numbers[k]);
            const uint64_t t0 = now_ns();
            const bool ok = is_put ? store->put(ids[k], payload.data(), a.size) : store->get(ids[k], numbers[k], a.size);
            const uint64_t t1 = now_ns();
            res.latencies.add(t1 - t0);
            ++res.ops;
            if (!ok) ++res.errors;
            if (timed && t1 >= deadline && res.ops >= a.min_ops) {
                done = true;
                break;
            }
        }
        if (is_put || (!timed && r + 1 >= rounds)) done = true;
    }
    res.end_ns = now_ns();
    set_cpu(cpu0, &res);
    store->close();
    return write_result(a, res) ? 0 : 5;
}

// The cost of one handle export: a reference taken and given back on a handle
// that stays open throughout.
int run_ref(const WorkerArgs &a) {
    std::unique_ptr<Store> store = make_store("wqcache");
    if (!store->open(a.root, a.size)) return 3;
    const ObjectId id = object_id(a.base);
    WQCacheDesc desc;
    memcpy(desc.file_id, id.bytes, sizeof(desc.file_id));
    void *handle = nullptr;
    if (wqcache_open(&desc, 0, &handle) != Cache_R_Ready || handle == nullptr) {
        fprintf(stderr, "wqcache-bench: the object for the handle export is not readable\n");
        return 6;
    }
    WorkerResult res;
    uint64_t start = 0;
    if (!await_start(a, &start)) return 4;
    const CpuTimes cpu0 = cpu_times();
    res.start_ns = now_ns();
    for (uint64_t k = 0; k < a.ops; ++k) {
        if (wqcache_reference(handle) != 2) ++res.errors;
        if (wqcache_release(handle, 0) != 0) ++res.errors;
    }
    res.end_ns = now_ns();
    set_cpu(cpu0, &res);
    res.ops = a.ops;
    wqcache_release(handle, 0);
    store->close();
    return write_result(a, res) ? 0 : 5;
}

// Loading the cache: wqcache_init on the root's index, timed, with the peak of
// resident memory from just before it; then the floor, reading the same file.
int run_init(const WorkerArgs &a) {
    // The root is set and looked up before the heap baseline, so memory these calls take is not
    // charged to wqcache_init. This operation does not call await_start and leaves no ready file.
    wqcfg_set_cache_dir(a.root.c_str());
    (void)wqcfg_get_cache_dir_unicode();
    WorkerResult res;
    const uint64_t heap_before = heap_in_use_bytes();
    // Without the reset, peak_after could show a peak from before wqcache_init.
    reset_peak_memory();
    res.rss_before = memory_status().rss_bytes;
    const uint64_t t0 = now_ns();
    const int32_t ret = wqcache_init();
    res.init_ns = now_ns() - t0;
    const MemoryStatus after = memory_status();
    res.peak_after = after.peak_bytes;
    res.rss_after = after.rss_bytes;
    const uint64_t heap_after = heap_in_use_bytes();
    // Clamped because the unsigned difference would wrap to a huge number if the heap had shrunk.
    res.heap_kept = heap_after > heap_before ? heap_after - heap_before : 0;
    // Comes after the memory figures, which must still include the loaded index, and runs even
    // when init failed.
    wqcache_cleanup();
    if (ret != 0) return 3;

    const uint64_t r0 = now_ns();
    if (!floor_load_file(a.root + "/wqcache.idx", &res.file_bytes)) return 7;
    res.read_ns = now_ns() - r0;
    res.ops = 1;
    return write_result(a, res) ? 0 : 5;
}

// The put that carries the cache past its limit: after the common start (and a
// pause in which the watchers begin their calls) one new object, number
// a.base, timed from before its open to after its release; its process ends
// once the watchers are done.
int run_evict(const WorkerArgs &a) {
    std::unique_ptr<Store> store = make_store("wqcache");
    if (!store->open(a.root, a.size)) return 3;
    AlignedBuffer payload(a.size, 4096);
    fill_pattern(payload.data(), a.size);
    stamp_payload(payload.data(), a.size, a.base);
    const ObjectId id = object_id(a.base);
    WorkerResult res;
    uint64_t start = 0;
    if (!await_start(a, &start)) return 4;
    sleep_ms(50);
    res.start_ns = now_ns();
    const bool ok = store->put(id, payload.data(), a.size);
    res.end_ns = now_ns();
    res.ops = 1;
    res.errors = ok ? 0 : 1;
    res.latencies.add(res.end_ns - res.start_ns);
    // Its cleanup (the table destroyed under the index mutex) waits until the
    // watchers are done: a process that ends at once is no part of the case.
    if (!a.sync.empty()) {
        const uint64_t give_up = now_ns() + a.duration_ms * 1000000ull;
        while (!file_exists(a.sync + "/watched") && now_ns() < give_up) sleep_ms(10);
    }
    store->close();
    return write_result(a, res) ? 0 : 5;
}

// Another process meanwhile: from the common start, opens of an object that no
// one wrote, one after another (each takes the index mutex, and so runs a slice
// of the deletions an eviction left), every one timed, until the data file of
// object 0 (the oldest, the last victim deleted) is gone and the list of
// deletions with it, or a.duration_ms has passed. Beside the result, in
// a.out + ".calls": "gone=NS swept=NS" (0: not seen), then "T0 T1" of each call
// of 1 ms or more.
int run_watch(const WorkerArgs &a) {
    std::unique_ptr<Store> store = make_store("wqcache");
    if (!store->open(a.root, a.size)) return 3;
    const std::string victim = data_file_path(a.root, object_id(0));
    const std::string list = a.root + "/wqcache.del";
    const ObjectId none = object_id(a.base + 1000000000ull + a.slice);
    WQCacheDesc desc;
    memcpy(desc.file_id, none.bytes, sizeof(desc.file_id));
    std::vector<std::pair<uint64_t, uint64_t>> long_calls;
    WorkerResult res;
    uint64_t start = 0;
    if (!await_start(a, &start)) return 4;
    const uint64_t deadline = start + a.duration_ms * 1000000ull;
    uint64_t gone = 0, swept = 0;
    res.start_ns = now_ns();
    while (swept == 0 && now_ns() < deadline) {
        void *h = nullptr;
        const uint64_t t0 = now_ns();
        const int32_t r = wqcache_open(&desc, 0, &h);
        const uint64_t t1 = now_ns();
        if (h) wqcache_release(h, 0);
        ++res.ops;
        if (r != Cache_Not_Open) ++res.errors;
        res.latencies.add(t1 - t0);
        if (t1 - t0 >= 1000000ull) long_calls.emplace_back(t0, t1);
        // Only the deletions after the eviction remove it.
        if (gone == 0 && !file_exists(victim)) gone = now_ns();
        if (gone != 0 && !file_exists(list)) swept = now_ns();
    }
    res.end_ns = now_ns();
    if (!a.sync.empty() && !write_file_atomic(a.sync + "/watched", "1")) return 5;
    store->close();
    std::ostringstream calls;
    calls << "gone=" << gone << " swept=" << swept << "\n";
    for (const auto &c : long_calls) calls << c.first << " " << c.second << "\n";
    if (!write_file_atomic(a.out + ".calls", calls.str())) return 5;
    return write_result(a, res) ? 0 : 5;
}

bool parse_u64(const std::string &v, uint64_t *out) {
    char *end = nullptr;
    *out = strtoull(v.c_str(), &end, 10);
    // Refuses "12x", where end stops at the x. Empty text needs its own test, since end then
    // points at the terminator too.
    return !v.empty() && end && *end == 0;
}

} // namespace

std::vector<std::string> worker_command(const WorkerArgs &a) {
    return {child_flag,
            a.op,
            "--store=" + a.store,
            "--root=" + a.root,
            "--size=" + std::to_string(a.size),
            "--base=" + std::to_string(a.base),
            "--step=" + std::to_string(a.step),
            "--count=" + std::to_string(a.count),
            "--slice=" + std::to_string(a.slice),
            "--slices=" + std::to_string(a.slices),
            "--whole=" + std::to_string(a.whole ? 1 : 0),
            "--rounds=" + std::to_string(a.rounds),
            "--ops=" + std::to_string(a.ops),
            "--duration-ms=" + std::to_string(a.duration_ms),
            "--min-ops=" + std::to_string(a.min_ops),
            "--sync=" + a.sync,
            "--out=" + a.out};
}

bool parse_worker_command(int argc, char **argv, WorkerArgs *a) {
    if (argc < 3 || strcmp(argv[1], child_flag) != 0) return false;
    a->op = argv[2];
    for (int k = 3; k < argc; ++k) {
        const std::string arg = argv[k];
        const size_t eq = arg.find('=');
        if (arg.compare(0, 2, "--") != 0 || eq == std::string::npos) return false;
        const std::string key = arg.substr(2, eq - 2);
        const std::string value = arg.substr(eq + 1);
        uint64_t n = 0;
        if (key == "store") a->store = value;
        else if (key == "root") a->root = value;
        else if (key == "sync") a->sync = value;
        else if (key == "out") a->out = value;
        else if (!parse_u64(value, &n)) return false;
        else if (key == "size") a->size = n;
        else if (key == "base") a->base = n;
        else if (key == "step") a->step = n;
        else if (key == "count") a->count = n;
        else if (key == "slice") a->slice = (unsigned)n;
        else if (key == "slices") a->slices = (unsigned)n;
        else if (key == "whole") a->whole = n != 0;
        else if (key == "rounds") a->rounds = (unsigned)n;
        else if (key == "ops") a->ops = n;
        else if (key == "duration-ms") a->duration_ms = n;
        else if (key == "min-ops") a->min_ops = n;
        else return false;
    }
    return a->slices > 0 && a->slice < a->slices && !a->out.empty();
}

int worker_main(const WorkerArgs &a) {
    if (a.op == "put" || a.op == "get") return run_put_or_get(a);
    if (a.op == "ref") return run_ref(a);
    if (a.op == "init") return run_init(a);
    if (a.op == "evict") return run_evict(a);
    if (a.op == "watch") return run_watch(a);
    if (a.op == "mutex" || a.op == "flock") return run_lock_rounds(a);
    fprintf(stderr, "wqcache-bench: unknown child operation %s\n", a.op.c_str());
    return 2;
}

bool read_worker_result(const std::string &out, WorkerResult *r) {
    const std::string text = read_file(out);
    unsigned long long ops, errors, start, end, init, rss_before, peak_after, rss_after, heap_kept, read, file_bytes,
        lat, user, sys;
    if (sscanf(text.c_str(),
               "ops=%llu errors=%llu start=%llu end=%llu init=%llu rss_before=%llu peak_after=%llu "
               "rss_after=%llu heap_kept=%llu read=%llu file_bytes=%llu latencies=%llu user=%llu sys=%llu",
               &ops, &errors, &start, &end, &init, &rss_before, &peak_after, &rss_after, &heap_kept, &read,
               &file_bytes, &lat, &user, &sys) != 14) {
        return false;
    }
    r->user_ns = user;
    r->sys_ns = sys;
    r->ops = ops;
    r->errors = errors;
    r->start_ns = start;
    r->end_ns = end;
    r->init_ns = init;
    r->rss_before = rss_before;
    r->peak_after = peak_after;
    r->rss_after = rss_after;
    r->heap_kept = heap_kept;
    r->read_ns = read;
    r->file_bytes = file_bytes;
    r->latencies = LatencyHistogram();
    if (lat > 0) {
        if (!r->latencies.parse(read_file(out + ".lat")) || r->latencies.count() != lat) return false;
    }
    return true;
}

// The sync directory must start without ready or start files: old ones would be counted as ready,
// or let a child begin at a past time.
bool wait_ready_and_start(const std::string &sync, unsigned slices, ChildSet &children, int timeout_ms) {
    const uint64_t deadline = now_ns() + (uint64_t)timeout_ms * 1000000ull;
    for (;;) {
        unsigned ready = 0;
        for (unsigned k = 0; k < slices; ++k) {
            if (file_exists(ready_file(sync, k))) ++ready;
        }
        if (ready == slices) break;
        // A child that ends before the start fails the run whatever its code, which saves waiting
        // out the timeout.
        for (size_t k = 0; k < children.size(); ++k) {
            int code = 0;
            if (children.ended(k, &code)) return false;
        }
        if (now_ns() > deadline) return false;
        sleep_ms(1);
    }
    return write_file_atomic(start_file(sync), std::to_string(now_ns() + start_delay_ns));
}

} // namespace wqbench
