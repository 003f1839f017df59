// The figures of one benchmark run and their forms: the printed tables with the
// targets, the CSV file and the chart of workload 1.
#ifndef WQ_BENCH_REPORT_H
#define WQ_BENCH_REPORT_H

#include <stdint.h>
#include <string>
#include <vector>

namespace wqbench {

struct Row {
    int workload = 0;
    std::string op;              // put, get, ref+release, open+read+release, init
    std::string store;
    uint64_t size = 0;           // bytes of each object
    unsigned procs = 1;
    uint64_t index_objects = 0;  // objects in the store (workload 1: in the run)
    uint64_t ops = 0;
    uint64_t errors = 0;
    double seconds = 0;          // from the first process's start to the last one's end
    // CPU time of all processes over the measured loops, in user and system mode.
    double user_s = 0, sys_s = 0;
    double p50_us = 0, p99_us = 0, max_us = 0;   // one operation; 0 when not measured
    // Workload 3.
    double init_ms = 0;
    double read_ms = 0;          // the floor: reading the index file whole
    double peak_growth_bytes = 0;
    double kept_bytes = 0;       // resident memory after init less before it
    double heap_kept_bytes = 0;  // the allocator's bytes in use after init less before it
    bool failed = false;

    double ops_per_s() const { return seconds > 0 ? (double)ops / seconds : 0; }
    double ns_per_op() const { return ops > 0 ? seconds * 1e9 / (double)ops : 0; }
    // The wall time of one operation in one process: the run's length times the
    // processes, over the operations of all.
    double wall_ns_per_op() const { return ops > 0 ? seconds * 1e9 * (double)procs / (double)ops : 0; }
    // The CPU time of one operation (user and system, all processes' over all operations).
    double cpu_ns_per_op() const { return ops > 0 ? (user_s + sys_s) * 1e9 / (double)ops : 0; }
};

class Report {
public:
    void add(const Row &row) { m_rows.push_back(row); }
    const std::vector<Row> &rows() const { return m_rows; }

    // `heading` goes first (machine, settings).
    std::string tables(const std::string &heading) const;
    // The figures the targets name, as Markdown tables ready to paste.
    std::string markdown(const std::string &heading) const;
    std::string csv() const;
    // Writes the data and script of the chart into `dir` and runs gnuplot on them;
    // false when gnuplot failed. The chart is dir/workload1.png.
    bool write_chart(const std::string &dir, const std::string &gnuplot) const;

    // Time of one operation relative to that of `floor` ("floor" or "floor-lock")
    // in the same case; 0 when there is none.
    double ratio_to(const Row &row, const std::string &floor) const;
    double ratio_to_floor(const Row &row) const { return ratio_to(row, "floor"); }

private:
    struct Target {
        std::string what;      // the case
        std::string limit;     // what it must reach
        std::string measured;
        bool met;
        bool put_get = false;  // one of the put and get ratios (shown as a grid in Markdown)
    };
    std::vector<Target> target_list() const;
    // The put and get targets, one line per case and process count.
    struct GridTarget {
        std::string op;
        uint64_t size;
        unsigned procs;
        double limit;          // at most this many times the floor
        bool below_sqlite;     // and a lower ratio than SQLite's
        double p99_limit_us;   // 0: none
    };
    static const std::vector<GridTarget> &grid_targets();
    // Whether `t` was met, and the figures that say so; false when not measured.
    bool grid_result(const GridTarget &t, bool *met, std::string *measured) const;
    std::string workload1_times() const;
    std::string scaling() const;
    std::string markdown_workload1_times() const;
    std::string markdown_grid() const;
    std::string markdown_scaling() const;
    // The cases of workload 1 in the order its tables list them: `first_op`'s
    // first, then the other operation's, each by size, then processes.
    struct W1Case {
        std::string op;
        uint64_t size;
        unsigned procs;
    };
    std::vector<W1Case> w1_cases(const std::string &first_op) const;
    const Row *find_w1(const std::string &op, const std::string &store, uint64_t size, unsigned procs) const;
    const Row *find(int workload, const std::string &op, const std::string &store, uint64_t size, unsigned procs,
                    uint64_t index_objects) const;
    std::string workload1() const;
    std::string latencies() const;
    std::string workload2() const;
    std::string workload3() const;
    std::string targets() const;
    std::string markdown_workload1() const;
    std::string markdown_latencies() const;
    std::string markdown_targets() const;

    std::vector<Row> m_rows;
};

std::string size_label(uint64_t bytes);

} // namespace wqbench

#endif
