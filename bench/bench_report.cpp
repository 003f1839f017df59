// Tables, targets, CSV and the gnuplot chart of one run's figures.
#include "bench_report.h"

#include <stdio.h>

#include <algorithm>
#include <set>
#include <tuple>
#include <sstream>

#include "bench_os.h"
#include "bench_store.h"

namespace wqbench {

namespace {

// The base of the growth figures in workload2() and target_list(). Rows are matched by equality,
// so a run without exactly this N shows "-" for growth and gets no growth target.
const uint64_t w2_smallest_index = 100;
// Also matched by equality: an index of any other size appears in the workload 3 table but is not
// judged.
const uint64_t w3_target_records = 100000;
const double w3_target_ms = 60.0;
const double w3_target_bytes_per_record = 300.0;
// The limit for a reference and its release together, at the largest index measured.
const double ref_target_ns = 200.0;
// All processes together: gets a second in 4 and in 8 processes as a multiple of
// those in 1.
const double scaling_target_4 = 3.0;
// 5.0 in 8 processes asks for 62.5 percent of perfect scaling, 3.0 in 4 for 75 percent.
// target_list() and markdown_scaling() both read these constants, so the two reports judge by the
// same limits.
const double scaling_target_8 = 5.0;

// The format must hold exactly one conversion, for a double. Text beyond 63 characters is cut.
std::string fmt(const char *format, double v) {
    char buf[64];
    snprintf(buf, sizeof(buf), format, v);
    return buf;
}

// An integer with thousands separators.
std::string grouped(double v) {
    char digits[32];
    snprintf(digits, sizeof(digits), "%.0f", v);
    std::string s = digits;
    std::string out;
    // Keeps the comma from following a minus sign: -123456 has six digits left after the sign and
    // would otherwise start with "-,".
    const size_t lead = s[0] == '-' ? 1 : 0;
    for (size_t k = 0; k < s.size(); ++k) {
        out += s[k];
        const size_t left = s.size() - k - 1;
        // A comma follows a digit when the number of digits after it is a multiple of three. In
        // 1234567 six are left after the 1 and three after the 4, which gives 1,234,567.
        if (k >= lead && left > 0 && left % 3 == 0) out += ',';
    }
    return out;
}

// Text that is already as wide as the column comes back whole: a wide cell pushes its line to the
// right but loses no digits. With right set, the blanks go in front.
std::string pad(const std::string &s, size_t width, bool right = true) {
    if (s.size() >= width) return s;
    return right ? std::string(width - s.size(), ' ') + s : s + std::string(width - s.size(), ' ');
}

// Zero is how ratio_to() says that there is nothing to compare with, so it prints as a dash and
// not as 0.00x.
std::string ratio_text(double r) { return r > 0 ? fmt("%.2fx", r) : "-"; }

// Takes nanoseconds; callers that hold microseconds multiply by 1e3 first. One decimal is dropped
// from 10 us up: 1500 gives "1.50 us" and 15000 gives "15.0 us".
std::string duration_text(double ns) {
    if (ns >= 1e6) return fmt("%.2f ms", ns / 1e6);
    if (ns >= 1e4) return fmt("%.1f us", ns / 1e3);
    if (ns >= 1e3) return fmt("%.2f us", ns / 1e3);
    return fmt("%.0f ns", ns);
}

// The unit changes at ten and not at one, which keeps more digits: 8192 stays "8192 B" and 20480
// becomes "20.0 KiB". Negative values, possible where workload3() subtracts the empty index, pass
// both tests and print in bytes.
std::string bytes_text(double b) {
    if (b >= 10.0 * 1024 * 1024) return fmt("%.1f MiB", b / (1024.0 * 1024));
    if (b >= 10.0 * 1024) return fmt("%.1f KiB", b / 1024.0);
    return fmt("%.0f B", b);
}

// Walks store_names() on the outside, so the columns keep the same order whatever the order of the
// rows. Failed rows count as well: a store whose runs all failed still has its column.
std::vector<std::string> stores_in(const std::vector<Row> &rows, int workload) {
    std::vector<std::string> out;
    for (const std::string &name : store_names()) {
        for (const Row &r : rows) {
            if (r.workload == workload && r.store == name) {
                out.push_back(name);
                break;
            }
        }
    }
    return out;
}

} // namespace

std::string size_label(uint64_t bytes) {
    // Only whole multiples get the larger unit: 65536 is "64 KiB", but 1536 stays "1536 B".
    // Nothing is rounded, so different sizes never share a label, and markdown_grid() relies on
    // that when it compares labels.
    if (bytes >= 1024 * 1024 && bytes % (1024 * 1024) == 0) return std::to_string(bytes >> 20) + " MiB";
    if (bytes >= 1024 && bytes % 1024 == 0) return std::to_string(bytes >> 10) + " KiB";
    return std::to_string(bytes) + " B";
}

// Gives the first row that matches in every field and did not fail, or null. The pointer leads
// into m_rows, so it is good only as long as that vector is not changed.
const Row *Report::find(int workload, const std::string &op, const std::string &store, uint64_t size, unsigned procs,
                        uint64_t index_objects) const {
    for (const Row &r : m_rows) {
        if (r.workload == workload && r.op == op && r.store == store && r.size == size && r.procs == procs &&
            r.index_objects == index_objects && !r.failed) {
            return &r;
        }
    }
    return nullptr;
}

std::vector<Report::W1Case> Report::w1_cases(const std::string &first_op) const {
    // The set drops the repeats that the stores bring and sorts by operation, then size, then
    // processes. The 0 puts first_op ahead of the other.
    std::set<std::tuple<int, uint64_t, unsigned>> keys;
    for (const Row &r : m_rows) {
        if (r.workload == 1) keys.insert(std::make_tuple(r.op == first_op ? 0 : 1, r.size, r.procs));
    }
    // Workload 1 may hold no operations but put and get: any row that is not first_op is listed
    // under the second name.
    const std::string second_op = first_op == "get" ? "put" : "get";
    std::vector<W1Case> cases;
    for (const auto &k : keys) cases.push_back({std::get<0>(k) == 0 ? first_op : second_op, std::get<1>(k), std::get<2>(k)});
    return cases;
}

// Unlike find(), does not look at index_objects. Failed rows are passed over, so a caller cannot
// tell a failed case from one that was not run.
const Row *Report::find_w1(const std::string &op, const std::string &store, uint64_t size, unsigned procs) const {
    for (const Row &r : m_rows) {
        if (r.workload == 1 && r.op == op && r.store == store && r.size == size && r.procs == procs && !r.failed)
            return &r;
    }
    return nullptr;
}

// Above 1 the row is slower than the one it is compared with: 3000 ns against 2000 give 1.5. The
// result is 0 when the row failed or the other store has no usable row for the same case; callers
// must treat 0 as unknown and not as fast.
double Report::ratio_to(const Row &row, const std::string &floor) const {
    if (row.failed) return 0;
    if (row.store == floor) return 1.0;
    // Workload 3 keeps both times in one row, so there is no floor row to look up: an init of 30
    // ms over a read of 10 ms gives 3. No other store can serve as the base here.
    if (row.workload == 3) {
        return floor == "floor" && row.read_ms > 0 ? row.init_ms / row.read_ms : 0;
    }
    const Row *f = find(row.workload, row.op, floor, row.size, row.procs, row.index_objects);
    if (!f || f->ns_per_op() <= 0) return 0;
    return row.ns_per_op() / f->ns_per_op();
}

std::string Report::workload1() const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    if (stores.empty()) return std::string();
    std::ostringstream s;
    s << "Workload 1: put and get, operations per second (aggregate over all processes);\n"
      << "in brackets the time of one operation relative to the floor's / to the lock floor's\n"
      << "(lower is better); medians of the repetitions\n\n";
    s << pad("op", 4, false) << pad("size", 8) << pad("procs", 6);
    for (const std::string &name : stores) s << pad(name, name == "floor" ? 12 : 26);
    s << "\n";
    for (const W1Case &key : w1_cases("put")) {
        const std::string &op = key.op;
        s << pad(op, 4, false) << pad(size_label(key.size), 8) << pad(std::to_string(key.procs), 6);
        for (const std::string &name : stores) {
            // find_w1() is of no use here because it skips failed rows, and this table tells
            // "failed" from "-", which means not run. Where several rows match, the last one is
            // shown.
            const Row *r = nullptr;
            for (const Row &x : m_rows) {
                if (x.workload == 1 && x.op == op && x.store == name && x.size == key.size &&
                    x.procs == key.procs) {
                    r = &x;
                }
            }
            std::string cell;
            if (!r) cell = "-";
            else if (r->failed) cell = "failed";
            else {
                // A full cell reads like "412,345 (1.52x / 1.10x) !3": operations per second, the
                // two ratios and, after the mark, the number of errors. The lock floor has just
                // the ratio to the floor, and the floor has none.
                cell = grouped(r->ops_per_s());
                if (name == "floor-lock") cell += " (" + ratio_text(ratio_to(*r, "floor")) + ")";
                else if (name != "floor")
                    cell += " (" + ratio_text(ratio_to(*r, "floor")) + " / " + ratio_text(ratio_to(*r, "floor-lock")) +
                            ")";
                if (r->errors) cell += " !" + std::to_string(r->errors);
            }
            s << pad(cell, name == "floor" ? 12 : 26);
        }
        s << "\n";
    }
    return s.str();
}

std::string Report::latencies() const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    unsigned procs = 0;
    for (const Row &r : m_rows) {
        if (r.workload == 1 && r.procs > procs) procs = r.procs;
    }
    // The table uses the highest process count found in the rows. With fewer than two processes
    // nothing ran at once, and the empty string makes tables() leave the section out.
    if (procs < 2) return std::string();
    std::set<std::pair<int, uint64_t>> keys;
    for (const Row &r : m_rows) {
        if (r.workload == 1 && r.procs == procs) keys.insert({r.op == "put" ? 0 : 1, r.size});
    }
    std::ostringstream s;
    s << "With " << procs << " processes at once: latency of one operation, pooled over every operation\n"
      << "of every process and repetition\n\n";
    s << pad("op", 4, false) << pad("size", 8) << "  " << pad("store", 11, false) << pad("median", 11)
      << pad("P99", 11) << pad("max", 11) << "\n";
    for (const auto &key : keys) {
        const std::string op = key.first == 0 ? "put" : "get";
        for (const std::string &name : stores) {
            const Row *r = find_w1(op, name, key.second, procs);
            // A median of 0 means that the row carries no latencies.
            if (!r || r->p50_us <= 0) continue;
            s << pad(op, 4, false) << pad(size_label(key.second), 8) << "  " << pad(name, 11, false)
              << pad(duration_text(r->p50_us * 1e3), 11) << pad(duration_text(r->p99_us * 1e3), 11)
              << pad(duration_text(r->max_us * 1e3), 11) << "\n";
        }
    }
    return s.str();
}

std::string Report::workload2() const {
    std::set<uint64_t> counts;
    for (const Row &r : m_rows) {
        if (r.workload == 2) counts.insert(r.index_objects);
    }
    if (counts.empty()) return std::string();
    std::ostringstream s;
    s << "Workload 2: one operation with N objects in the store (objects of 1 KiB); time per operation,\n"
      << "operations per second, and the time relative to N = " << w2_smallest_index
      << " / to the floor at the same N\n\n";
    s << pad("operation", 20, false) << pad("store", 11, false);
    for (uint64_t n : counts) s << pad("N = " + grouped((double)n), 36);
    s << "\n";
    const char *ops[] = {"ref+release", "open+read+release"};
    for (const char *op : ops) {
        for (const std::string &name : store_names()) {
            bool any = false;
            // Failed rows count here too, so a store that failed at every N keeps its line, filled
            // with dashes.
            for (const Row &r : m_rows) any = any || (r.workload == 2 && r.op == op && r.store == name);
            if (!any) continue;
            s << pad(op, 20, false) << pad(name, 11, false);
            // The base is looked up once per line, for 1 KiB objects and one process like the
            // cells. It is null when the smallest index was not run or failed.
            const Row *base = find(2, op, name, 1024, 1, w2_smallest_index);
            for (uint64_t n : counts) {
                const Row *r = find(2, op, name, 1024, 1, n);
                std::string cell = "-";
                if (r) {
                    cell = duration_text(r->ns_per_op()) + " " + grouped(r->ops_per_s()) + "/s";
                    // 180 ns at N = 100 and 216 ns at a larger N print as 1.20x. Without a base
                    // the value is 0 and prints as a dash.
                    const double vs_base = base && base->ns_per_op() > 0 ? r->ns_per_op() / base->ns_per_op() : 0;
                    const double vs_floor = ratio_to_floor(*r);
                    // The floor's ratio to itself would be 1.00x in each cell, so it is left out.
                    cell += " (" + ratio_text(vs_base) + (name == "floor" ? "" : " / " + ratio_text(vs_floor)) + ")";
                    if (r->errors) cell += " !" + std::to_string(r->errors);
                }
                s << pad(cell, 36);
            }
            s << "\n";
        }
    }
    return s.str();
}

std::string Report::workload3() const {
    std::vector<const Row *> rows;
    for (const Row &r : m_rows) {
        if (r.workload == 3) rows.push_back(&r);
    }
    if (rows.empty()) return std::string();
    // Sorts pointers, so m_rows keeps its order and csv() still lists the rows as they came.
    std::sort(rows.begin(), rows.end(), [](const Row *a, const Row *b) { return a->index_objects < b->index_objects; });
    // After the sort an index of 0 records can only stand first. Its figures are what init costs
    // without any record, and the columns that subtract them show a dash when it was not run.
    const Row *empty = rows.front()->index_objects == 0 ? rows.front() : nullptr;
    std::ostringstream s;
    s << "Workload 3: wqcache_init on an index of N records, in a fresh process (median of the runs);\n"
      << "the floor reads the same index file whole; memory is the growth of the peak resident size\n"
      << "during init (the whole-file read buffer included), what stays resident after it, and the\n"
      << "allocator's bytes in use after init less before it\n\n";
    s << pad("records", 9) << pad("init", 11) << pad("floor read", 12) << pad("ratio", 8) << pad("peak growth", 13)
      << pad("per record", 12) << pad("above empty", 13) << pad("kept/record", 13) << pad("heap/record", 13) << "\n";
    for (const Row *r : rows) {
        s << pad(grouped((double)r->index_objects), 9);
        if (r->failed) {
            s << pad("failed", 11) << "\n";
            continue;
        }
        s << pad(fmt("%.2f ms", r->init_ms), 11) << pad(fmt("%.2f ms", r->read_ms), 12)
          << pad(ratio_text(ratio_to_floor(*r)), 8) << pad(bytes_text(r->peak_growth_bytes), 13);
        // The empty index has no records to divide by, so its line ends after the peak growth.
        if (r->index_objects > 0) {
            s << pad(bytes_text(r->peak_growth_bytes / (double)r->index_objects), 12);
            // With a growth of 30,000,000 bytes at 100,000 records and 2,000,000 on the empty
            // index, "per record" says 300 B and "above empty" 280 B.
            s << pad(empty ? bytes_text((r->peak_growth_bytes - empty->peak_growth_bytes) / (double)r->index_objects)
                           : "-",
                     13);
            s << pad(empty ? bytes_text((r->kept_bytes - empty->kept_bytes) / (double)r->index_objects) : "-", 13);
            s << pad(bytes_text(r->heap_kept_bytes / (double)r->index_objects), 13);
        }
        s << "\n";
    }
    return s.str();
}

std::vector<Report::Target> Report::target_list() const {
    std::vector<Target> out;
    // Takes met first, while Target stores it after the texts. Callers that need put_get set it
    // through out.back() directly afterwards, so no other target may be added in between.
    auto add = [&out](bool met, const std::string &what, const std::string &limit, const std::string &measured) {
        out.push_back(Target{what, limit, measured, met});
    };
    auto where = [](const std::string &op, uint64_t size, unsigned procs) {
        return op + " " + size_label(size) + ", " + std::to_string(procs) + (procs == 1 ? " process" : " processes");
    };
    for (const GridTarget &t : grid_targets()) {
        bool met = false;
        std::string measured;
        // A target whose case was not measured is left out and does not count as missed.
        // markdown_grid() is the place that names it as not measured.
        if (!grid_result(t, &met, &measured)) continue;
        std::string limit = "<= " + fmt("%.1fx", t.limit) + " the floor";
        if (t.below_sqlite) limit += " and below SQLite";
        if (t.p99_limit_us > 0) limit += ", P99 <= " + duration_text(t.p99_limit_us * 1e3);
        add(met, where(t.op, t.size, t.procs), limit, measured);
        // Marks the targets that the grid and scaling tables already show, so that
        // markdown_targets() does not list them again.
        out.back().put_get = true;
    }
    // Gets of all processes together as processes are added.
    for (const Row &one : m_rows) {
        // Each usable one-process row is the base for its own size, so every size is judged
        // separately. A rate of zero is refused because the multiples divide by it.
        if (one.workload != 1 || one.op != "get" || one.store != "wqcache" || one.procs != 1 || one.failed ||
            one.ops_per_s() <= 0)
            continue;
        for (const auto &p : {std::make_pair(4u, scaling_target_4), std::make_pair(8u, scaling_target_8)}) {
            const Row *r = find_w1("get", "wqcache", one.size, p.first);
            if (!r) continue;
            // 100,000 gets per second in one process and 320,000 in four give 3.20x and meet 3.0;
            // 480,000 in eight give 4.80x and miss 5.0.
            const double x = r->ops_per_s() / one.ops_per_s();
            add(x >= p.second, "get " + size_label(one.size) + ", gets/s of " + std::to_string(p.first) + " processes",
                ">= " + fmt("%.0fx", p.second) + " those of 1", fmt("%.2fx", x));
            out.back().put_get = true;
        }
    }
    // Handle export: the same at every N; the largest index is the one that counts.
    uint64_t largest = 0;
    // Only the ref+release rows decide which index is the largest, and the growth check below uses
    // the same N for open+read+release. An operation without a row at that N gets no growth
    // target.
    for (const Row &r : m_rows) {
        if (r.workload == 2 && r.store == "wqcache" && r.op == "ref+release" && !r.failed)
            largest = std::max(largest, r.index_objects);
    }
    if (const Row *r = find(2, "ref+release", "wqcache", 1024, 1, largest)) {
        add(r->ns_per_op() <= ref_target_ns, "wqcache_reference + wqcache_release, " + grouped((double)largest) +
                                                 " objects",
            "<= " + duration_text(ref_target_ns), duration_text(r->ns_per_op()));
    }
    // How an operation grows with the index.
    for (const char *op : {"ref+release", "open+read+release"}) {
        const Row *base = find(2, op, "wqcache", 1024, 1, w2_smallest_index);
        const Row *top = find(2, op, "wqcache", 1024, 1, largest);
        // If the smallest index were also the largest, the row would be compared with itself, and
        // a ratio of 1 would pass without showing anything. Hence the test that largest is really
        // larger.
        if (base && top && largest > w2_smallest_index && base->ns_per_op() > 0) {
            const double ratio = top->ns_per_op() / base->ns_per_op();
            // 150 ns at 100 objects against 177 ns at the largest index give 1.18x and meet the
            // limit; 186 ns give 1.24x and miss it.
            add(ratio <= 1.2, std::string(op) + ", " + grouped((double)largest) + " objects",
                "<= 1.2x the time at " + grouped((double)w2_smallest_index),
                ratio_text(ratio) + " (" + duration_text(top->ns_per_op()) + " against " +
                    duration_text(base->ns_per_op()) + ")");
        }
    }
    for (const Row &r : m_rows) {
        if (r.workload != 3 || r.index_objects != w3_target_records || r.failed) continue;
        const std::string w = "wqcache_init, " + grouped((double)w3_target_records) + " records";
        add(r.init_ms <= w3_target_ms, w, "<= " + fmt("%.0f ms", w3_target_ms), fmt("%.1f ms", r.init_ms));
        // The whole peak growth is divided, with nothing taken off for the empty index: 28,000,000
        // bytes over 100,000 records are 280 and stay below 300. This is the "per record" column
        // of workload3() and not "above empty".
        const double per = r.peak_growth_bytes / (double)r.index_objects;
        add(per <= w3_target_bytes_per_record, w, "<= " + bytes_text(w3_target_bytes_per_record) + " per record at the peak",
            bytes_text(per) + " (heap after init " + bytes_text(r.heap_kept_bytes / (double)r.index_objects) + ")");
    }
    return out;
}

// The entries for one operation and size must stand together, in the order 1, 4 and 8 processes:
// markdown_grid() starts a table line when the label changes and fills the cells by position. The
// last three values of an entry are the limit as a multiple of the floor, whether SQLite must be
// beaten, and a P99 limit in microseconds, where 0 means none.
const std::vector<Report::GridTarget> &Report::grid_targets() {
    static const std::vector<GridTarget> list{
        {"get", 1024, 1, 1.6, false, 0},         {"get", 1024, 4, 2.0, true, 0},
        {"get", 1024, 8, 2.5, true, 0},          {"get", 64 * 1024, 1, 1.4, false, 0},
        {"get", 64 * 1024, 4, 1.5, true, 0},     {"get", 64 * 1024, 8, 1.6, true, 0},
        {"get", 1024 * 1024, 1, 1.2, false, 0},  {"get", 1024 * 1024, 4, 1.2, false, 0},
        {"get", 1024 * 1024, 8, 1.3, false, 0},  {"put", 1024, 1, 1.3, false, 0},
        {"put", 1024, 4, 2.0, false, 0},         {"put", 1024, 8, 3.0, false, 300.0},
    };
    return list;
}

// Judges one grid target for both target_list() and markdown_grid(), so the two cannot disagree. A
// false result means not measured, and then met and measured are left as they were.
bool Report::grid_result(const GridTarget &t, bool *met, std::string *measured) const {
    const Row *r = find_w1(t.op, "wqcache", t.size, t.procs);
    const double ratio = r ? ratio_to_floor(*r) : 0;
    // A ratio of 0 covers a missing cache row as well as a missing floor row. Past this line r is
    // known not to be null, which the P99 check depends on.
    if (ratio <= 0) return false;
    const Row *q = find_w1(t.op, "sqlite", t.size, t.procs);
    const double q_ratio = q ? ratio_to_floor(*q) : 0;
    *met = ratio <= t.limit;
    *measured = ratio_text(ratio);
    // A P99 of 0 means that no latency was recorded and counts as a miss. The measured value is
    // added to the text in either case.
    if (t.p99_limit_us > 0) {
        *met = *met && r->p99_us > 0 && r->p99_us <= t.p99_limit_us;
        *measured += ", P99 " + duration_text(r->p99_us * 1e3);
    }
    // Being within the limit is not enough here: 1.8 against a limit of 2.0 still misses when
    // SQLite stands at 1.7.
    if (t.below_sqlite) {
        // Without SQLite's figure the target cannot be called met.
        *met = *met && q_ratio > 0 && ratio < q_ratio;
    }
    *measured += " (SQLite " + ratio_text(q_ratio) + ")";
    return true;
}

std::string Report::workload1_times() const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    if (stores.empty()) return std::string();
    std::ostringstream s;
    s << "Workload 1: time of one operation in microseconds, wall / CPU: the wall time in one process\n"
      << "(the run's length times the processes over all operations) and the CPU time in user and\n"
      << "system mode of all processes over all operations, of the median repetition\n\n";
    s << pad("op", 4, false) << pad("size", 8) << pad("procs", 6);
    for (const std::string &name : stores) s << pad(name, 20);
    s << "\n";
    for (const W1Case &key : w1_cases("put")) {
        const std::string &op = key.op;
        s << pad(op, 4, false) << pad(size_label(key.size), 8) << pad(std::to_string(key.procs), 6);
        for (const std::string &name : stores) {
            // Failed cases show a dash here, as find_w1() skips them; workload1() is the table
            // that names them.
            const Row *r = find_w1(op, name, key.size, key.procs);
            // The accessors give nanoseconds and the table is in microseconds, so 5200 and 3100
            // print as "5.20 / 3.10". Wall time well above CPU time points to waiting and not
            // computing.
            s << pad(r ? fmt("%.2f", r->wall_ns_per_op() / 1e3) + " / " + fmt("%.2f", r->cpu_ns_per_op() / 1e3) : "-",
                     20);
        }
        s << "\n";
    }
    return s.str();
}

std::string Report::scaling() const {
    std::ostringstream s;
    bool any = false;
    for (const char *store : {"floor", "wqcache", "sqlite"}) {
        for (const uint64_t size : {1024ull, 64 * 1024ull, 1024 * 1024ull}) {
            const Row *one = find_w1("get", store, size, 1);
            // Everything else on the line is a multiple of the one-process rate, so without it the
            // line is dropped.
            if (!one || one->ops_per_s() <= 0) continue;
            // The heading is written along with the first line that has figures. With none, the
            // result is an empty string and tables() skips the section.
            if (!any) {
                s << "Gets of all processes together a second, and as a multiple of those of 1 process\n\n";
                s << pad("size", 8) << "  " << pad("store", 9, false) << pad("1 proc", 12) << pad("4 procs", 12)
                  << pad("8 procs", 12) << pad("4 vs 1", 9) << pad("8 vs 1", 9) << "\n";
                any = true;
            }
            s << pad(size_label(size), 8) << "  " << pad(store, 9, false) << pad(grouped(one->ops_per_s()), 12);
            const Row *four = find_w1("get", store, size, 4);
            const Row *eight = find_w1("get", store, size, 8);
            s << pad(four ? grouped(four->ops_per_s()) : "-", 12) << pad(eight ? grouped(eight->ops_per_s()) : "-", 12);
            // Each multiple stands by itself: a run with 4 processes and none with 8 still fills
            // its own columns.
            s << pad(four ? fmt("%.2fx", four->ops_per_s() / one->ops_per_s()) : "-", 9)
              << pad(eight ? fmt("%.2fx", eight->ops_per_s() / one->ops_per_s()) : "-", 9) << "\n";
        }
    }
    return s.str();
}

// Writes its title even when no target could be judged, so tables() always ends with this section.
std::string Report::targets() const {
    std::ostringstream s;
    s << "Targets\n\n";
    for (const Target &t : target_list()) {
        s << "  " << pad(t.met ? "met" : "MISSED", 7, false) << pad(t.what + ": " + t.limit, 66, false) << t.measured
          << "\n";
    }
    return s.str();
}

std::string Report::markdown_workload1() const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    if (stores.empty()) return std::string();
    std::ostringstream s;
    s << "Time of one operation relative to the floor / to the lock floor (lower is better), medians of the "
         "repetitions; the floors in operations per second over all processes.\n\n";
    s << "| case | procs |";
    // The first five letters match both "floor" and "floor-lock". These two columns hold rates and
    // are right-aligned by the next loop; the others hold ratios.
    for (const std::string &name : stores) s << " " << name << (name.compare(0, 5, "floor") == 0 ? " op/s" : "") << " |";
    s << "\n|---|--:|";
    for (const std::string &name : stores) s << (name.compare(0, 5, "floor") == 0 ? "--:|" : "---|");
    s << "\n";
    // Gets come first here, while the plain-text tables ask w1_cases() for puts first.
    for (const W1Case &key : w1_cases("get")) {
        const std::string &op = key.op;
        s << "| " << op << " " << size_label(key.size) << " | " << key.procs << " |";
        for (const std::string &name : stores) {
            const Row *r = find_w1(op, name, key.size, key.procs);
            std::string cell = "-";
            // The floor gives its rate, the lock floor its rate and the ratio to the floor, and
            // any other store just its two ratios. A failed or missing case stays a dash.
            if (r && name == "floor") cell = grouped(r->ops_per_s());
            else if (r && name == "floor-lock")
                cell = grouped(r->ops_per_s()) + " (" + ratio_text(ratio_to(*r, "floor")) + ")";
            else if (r)
                cell = ratio_text(ratio_to(*r, "floor")) + " / " + ratio_text(ratio_to(*r, "floor-lock"));
            if (r && r->errors) cell += " (" + std::to_string(r->errors) + " errors)";
            s << " " << cell << " |";
        }
        s << "\n";
    }
    return s.str();
}

std::string Report::markdown_latencies() const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    unsigned procs = 0;
    for (const Row &r : m_rows) {
        if (r.workload == 1 && r.procs > procs) procs = r.procs;
    }
    // As in latencies(), a run with a single process has no figures under contention to show.
    if (procs < 2) return std::string();
    std::ostringstream s;
    s << "Latency of one 1 KiB operation with " << procs
      << " processes at once, pooled over every operation of every process and repetition.\n\n"
      << "| case | store | median | P99 | max |\n|---|---|--:|--:|--:|\n";
    for (const char *op : {"get", "put"}) {
        for (const std::string &name : stores) {
            // Only 1 KiB is looked up, so a run without that size leaves a table with a heading
            // and no lines.
            const Row *r = find_w1(op, name, 1024, procs);
            if (!r || r->p50_us <= 0) continue;
            s << "| " << op << " 1 KiB | " << name << " | " << duration_text(r->p50_us * 1e3) << " | "
              << duration_text(r->p99_us * 1e3) << " | " << duration_text(r->max_us * 1e3) << " |\n";
        }
    }
    return s.str();
}

std::string Report::markdown_targets() const {
    std::vector<Target> list;
    for (const Target &t : target_list()) {
        // Leaves the targets for wqcache_reference and wqcache_release, the growth with the index
        // and wqcache_init; put and get have tables of their own.
        if (!t.put_get) list.push_back(t);
    }
    if (list.empty()) return std::string();
    std::ostringstream s;
    s << "| case | target | measured | |\n|---|---|---|---|\n";
    for (const Target &t : list) {
        s << "| " << t.what << " | " << t.limit << " | " << t.measured << " | " << (t.met ? "met" : "missed") << " |\n";
    }
    return s.str();
}

// Shows the same figures as workload1_times(), but duration_text() picks a unit for each cell, so
// ns and us can stand side by side.
std::string Report::markdown_workload1_times() const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    if (stores.empty()) return std::string();
    std::ostringstream s;
    s << "Time of one operation, wall / CPU: the wall time in one process (the run's length times the processes "
         "over all operations) and the CPU time in user and system mode of all processes over all operations, "
         "of the median repetition.\n\n";
    s << "| case | procs |";
    for (const std::string &name : stores) s << " " << name << " |";
    s << "\n|---|--:|";
    for (size_t k = 0; k < stores.size(); ++k) s << "--:|";
    s << "\n";
    for (const W1Case &key : w1_cases("get")) {
        const std::string &op = key.op;
        s << "| " << op << " " << size_label(key.size) << " | " << key.procs << " |";
        for (const std::string &name : stores) {
            const Row *r = find_w1(op, name, key.size, key.procs);
            s << " "
              << (r ? duration_text(r->wall_ns_per_op()) + " / " + duration_text(r->cpu_ns_per_op()) : std::string("-"))
              << " |";
        }
        s << "\n";
    }
    return s.str();
}

std::string Report::markdown_grid() const {
    std::ostringstream s;
    bool any = false;
    std::string row_label;
    for (const GridTarget &t : grid_targets()) {
        const std::string label = t.op + " " + size_label(t.size);
        // A new label starts a new table line. The other process counts of the same operation and
        // size add their cells to it.
        if (label != row_label) {
            bool measured = false;
            for (const Row &r : m_rows) measured = measured || (r.workload == 1 && r.op == t.op && r.size == t.size);
            // row_label is left as it was, so the next targets with this label come through here
            // again and are skipped too. Setting it before this test would let their cells into
            // the table without a line to stand in.
            if (!measured) continue;
            if (!any) {
                s << "The targets: time of one operation relative to the floor's, the cache's (SQLite's in "
                     "brackets) against the limit.\n\n"
                  << "| case | 1 process | 4 processes | 8 processes |\n|---|---|---|---|\n";
                any = true;
            } else {
                // Ends the line before; the last one is ended after the loop.
                s << "\n";
            }
            s << "| " << label << " |";
            row_label = label;
        }
        bool met = false;
        std::string measured;
        std::string limit = "<= " + fmt("%.1fx", t.limit);
        if (t.below_sqlite) limit += ", below SQLite";
        if (t.p99_limit_us > 0) limit += ", P99 <= " + duration_text(t.p99_limit_us * 1e3);
        // Each target writes exactly one cell, measured or not. Without the "not measured" cell, a
        // result for 8 processes could slide into the column for 4.
        if (grid_result(t, &met, &measured))
            s << " " << measured << " against " << limit << ": **" << (met ? "met" : "missed") << "** |";
        else
            s << " not measured (" << limit << ") |";
    }
    if (any) s << "\n";
    return s.str();
}

std::string Report::markdown_scaling() const {
    std::ostringstream s;
    bool any = false;
    for (const uint64_t size : {1024ull, 64 * 1024ull, 1024 * 1024ull}) {
        // The stores are the inner loop here, so that the three stand below each other for each
        // size; scaling() groups by store.
        for (const char *store : {"floor", "wqcache", "sqlite"}) {
            const Row *one = find_w1("get", store, size, 1);
            if (!one || one->ops_per_s() <= 0) continue;
            if (!any) {
                s << "Gets of all processes together a second, and as a multiple of those in 1 process (the "
                     "cache's target: "
                  << fmt("%.0fx", scaling_target_4) << " in 4, " << fmt("%.0fx", scaling_target_8) << " in 8).\n\n"
                  << "| get | store | 1 process | 4 processes | 8 processes | 4 vs 1 | 8 vs 1 |\n"
                  << "|---|---|--:|--:|--:|---|---|\n";
                any = true;
            }
            const Row *four = find_w1("get", store, size, 4);
            const Row *eight = find_w1("get", store, size, 8);
            auto multiple = [&](const Row *r, double target) {
                if (!r) return std::string("-");
                const double x = r->ops_per_s() / one->ops_per_s();
                std::string cell = fmt("%.2fx", x);
                // Only the cache is held to the target: 3.2 in 4 processes prints "3.20x: **met**"
                // for it and plain "3.20x" for the others.
                if (std::string(store) == "wqcache") cell += x >= target ? ": **met**" : ": **missed**";
                return cell;
            };
            s << "| " << size_label(size) << " | " << store << " | " << grouped(one->ops_per_s()) << " | "
              << (four ? grouped(four->ops_per_s()) : "-") << " | " << (eight ? grouped(eight->ops_per_s()) : "-")
              << " | " << multiple(four, scaling_target_4) << " | " << multiple(eight, scaling_target_8) << " |\n";
        }
    }
    return s.str();
}

std::string Report::markdown(const std::string &heading) const {
    std::ostringstream s;
    // The fence keeps the heading's line breaks and blanks as they are in the rendered page.
    s << "```\n" << heading << "\n```\n\n";
    for (const std::string &part : {markdown_grid(), markdown_scaling(), markdown_workload1(),
                                    markdown_workload1_times(), markdown_latencies(), markdown_targets()}) {
        // A part without figures is an empty string, and skipping it avoids stray blank lines.
        if (!part.empty()) s << part << "\n";
    }
    return s.str();
}

std::string Report::tables(const std::string &heading) const {
    std::ostringstream s;
    s << heading << "\n\n";
    // The braces fix the order of the sections, and each one is built before the first is written.
    for (const std::string &part :
         {workload1(), workload1_times(), scaling(), latencies(), workload2(), workload3(), targets()}) {
        if (!part.empty()) s << part << "\n";
    }
    return s.str();
}

std::string Report::csv() const {
    std::ostringstream s;
    s << "workload,op,store,size_bytes,procs,index_objects,ops,errors,seconds,ops_per_s,ns_per_op,ratio_to_floor,"
         "ratio_to_lock_floor,wall_us_per_op,cpu_us_per_op,user_us_per_op,sys_us_per_op,p50_us,p99_us,max_us,"
         "init_ms,read_ms,peak_growth_bytes,kept_bytes,heap_kept_bytes,failed\n";
    for (const Row &r : m_rows) {
        // The order of the fields must follow the header line above. Failed rows are written too
        // and marked by the 1 in the last column, and a ratio that is not known appears as 0.0000.
        // CPU seconds are turned into microseconds per operation: 0.5 s over 100,000 operations
        // give 5.000. Names are not quoted, so an operation or store name must not contain a
        // comma.
        s << r.workload << "," << r.op << "," << r.store << "," << r.size << "," << r.procs << "," << r.index_objects
          << "," << r.ops << "," << r.errors << "," << fmt("%.6f", r.seconds) << "," << fmt("%.1f", r.ops_per_s())
          << "," << fmt("%.1f", r.ns_per_op()) << "," << fmt("%.4f", ratio_to_floor(r)) << ","
          << fmt("%.4f", ratio_to(r, "floor-lock")) << "," << fmt("%.3f", r.wall_ns_per_op() / 1e3) << ","
          << fmt("%.3f", r.cpu_ns_per_op() / 1e3) << ","
          << fmt("%.3f", r.ops > 0 ? r.user_s * 1e6 / (double)r.ops : 0.0) << ","
          << fmt("%.3f", r.ops > 0 ? r.sys_s * 1e6 / (double)r.ops : 0.0) << ","
          << fmt("%.2f", r.p50_us) << "," << fmt("%.2f", r.p99_us) << "," << fmt("%.2f", r.max_us) << ","
          << fmt("%.3f", r.init_ms) << "," << fmt("%.3f", r.read_ms) << "," << fmt("%.0f", r.peak_growth_bytes)
          << "," << fmt("%.0f", r.kept_bytes) << "," << fmt("%.0f", r.heap_kept_bytes) << "," << (r.failed ? 1 : 0)
          << "\n";
    }
    return s.str();
}

bool Report::write_chart(const std::string &dir, const std::string &gnuplot) const {
    const std::vector<std::string> stores = stores_in(m_rows, 1);
    // A run without workload 1 has nothing to draw, which is not a failure.
    if (stores.empty()) return true;
    // One data file per operation: a line per size and process count, a column per store.
    for (const char *op : {"put", "get"}) {
        std::set<std::pair<uint64_t, unsigned>> keys;
        for (const Row &r : m_rows) {
            if (r.workload == 1 && r.op == op) keys.insert({r.size, r.procs});
        }
        std::ostringstream d;
        // This first line names the columns, and "title columnheader" in the script takes the
        // legend from it. Columns are split at blanks, so a store name has to be one word.
        d << "case";
        for (const std::string &name : stores) d << " " << name;
        d << "\n";
        for (const auto &key : keys) {
            std::string label = size_label(key.first);
            // "64 KiB" with 4 processes becomes "64KiB x4", a shorter label under the bars.
            label.erase(std::remove(label.begin(), label.end(), ' '), label.end());
            d << "\"" << label << " x" << key.second << "\"";
            for (const std::string &name : stores) {
                const Row *r = nullptr;
                for (const Row &x : m_rows) {
                    if (x.workload == 1 && x.op == op && x.store == name && x.size == key.first &&
                        x.procs == key.second && !x.failed)
                        r = &x;
                }
                // A missing or failed case still needs its column, or the values of the stores
                // after it would move one place to the left. gnuplot draws nothing for NaN.
                d << " " << (r ? fmt("%.1f", r->ops_per_s()) : std::string("NaN"));
            }
            d << "\n";
        }
        const std::string bytes = d.str();
        if (!write_file(dir + "/workload1_" + op + ".dat", bytes.data(), bytes.size())) return false;
    }
    std::ostringstream g;
    g << "set terminal pngcairo size 1500,620 font 'sans,10'\n"
      << "set output '" << dir << "/workload1.png'\n"
      << "set style data histograms\nset style histogram clustered gap 1\nset style fill solid 0.85 border -1\n"
      << "set boxwidth 0.9\nset logscale y\nset format y '%.0s%c'\nset grid ytics\nset key top right\n"
      << "set ylabel 'operations per second (log scale)'\nset xlabel 'object size x processes'\n"
      << "set multiplot layout 1,2 title 'wqcache-bench workload 1'\n";
    for (const char *op : {"put", "get"}) {
        g << "set title '" << op << "'\nplot";
        for (size_t k = 0; k < stores.size(); ++k) {
            // Column 1 holds the labels, so store k is in column k + 2. The first entry names the
            // file and takes the tick labels from column 1; the '' in the later ones makes gnuplot
            // use the same file again.
            g << (k ? ", ''" : (std::string(" '") + dir + "/workload1_" + op + ".dat'")) << " using " << (k + 2)
              << (k ? "" : ":xtic(1)") << " title columnheader";
        }
        g << "\n";
    }
    g << "unset multiplot\n";
    const std::string script = g.str();
    const std::string script_path = dir + "/workload1.gp";
    if (!write_file(script_path, script.data(), script.size())) return false;
    // gnuplot's exit code does not say what went wrong, so any failure leads to a second try with
    // the other terminal.
    if (run_program(gnuplot, {script_path}) == 0) return true;
    // gnuplot built without cairo: the plain PNG terminal.
    std::string plain = script;
    // The first match is the terminal name in the opening line, ahead of the place where dir
    // enters the script, so a directory of that name is not touched. 8 is the length of
    // "pngcairo".
    plain.replace(plain.find("pngcairo"), 8, "png");
    if (!write_file(script_path, plain.data(), plain.size())) return false;
    return run_program(gnuplot, {script_path}) == 0;
}

} // namespace wqbench
