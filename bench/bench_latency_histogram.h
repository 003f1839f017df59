// Latencies of many operations in little room: counts in buckets of at most 1/128
// of their value wide, so that the operations of all processes and repetitions of
// a case pool into one distribution whatever their number.
#ifndef WQ_BENCH_LATENCY_HISTOGRAM_H
#define WQ_BENCH_LATENCY_HISTOGRAM_H

#include <stdint.h>
#include <string>
#include <vector>

namespace wqbench {

class LatencyHistogram {
public:
    LatencyHistogram();
    void add(uint64_t ns);
    void merge(const LatencyHistogram &other);
    uint64_t count() const { return m_count; }
    uint64_t max_ns() const { return m_max; }
    // The value below which a fraction q of the operations fall (within the width of
    // a bucket); 0 when empty.
    uint64_t quantile_ns(double q) const;

    // One line per bucket in use; what parse() reads back.
    std::string serialize() const;
    bool parse(const std::string &text);

private:
    std::vector<uint64_t> m_buckets;
    uint64_t m_count;
    uint64_t m_max;
};

} // namespace wqbench

#endif
