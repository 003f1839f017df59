// Buckets: values below 128 ns each have their own; above, every power of two is cut
// into 128 equal parts.
#include "bench_latency_histogram.h"

#include <stdio.h>

#include <algorithm>
#include <sstream>

namespace wqbench {

namespace {

// Counts latencies in a fixed array of buckets whose width grows with the value, so the memory
// used does not depend on how many are added. bucket_of() picks the bucket for add(), and
// value_of() turns a bucket back into a latency for quantile_ns(). Every histogram has the same
// layout, which lets merge() add bucket by bucket and lets the bucket numbers in serialize()'s
// text mean the same to parse().
const unsigned sub_bits = 7;
const uint64_t sub_count = 1ull << sub_bits;
// 128 + 57 * 128 = 7424 buckets, so even the largest 64-bit value, with a shift of 56, lands in
// the last one, 7423.
const size_t bucket_count = (size_t)sub_count + (64 - sub_bits) * (size_t)sub_count;

// v must not be 0, for which __builtin_clzll is undefined; bucket_of() calls this only from 128
// up.
unsigned top_bit(uint64_t v) { return 63u - (unsigned)__builtin_clzll(v); }

size_t bucket_of(uint64_t ns) {
    if (ns < sub_count) return (size_t)ns;
    // For 1000 the top bit is 9 and the shift 2; 1000 >> 2 = 250, so the bucket is 128 + 2 * 128 +
    // 122 = 506.
    const unsigned shift = top_bit(ns) - sub_bits;
    return (size_t)(sub_count + shift * sub_count + ((ns >> shift) - sub_count));
}

// The middle of a bucket's values.
uint64_t value_of(size_t bucket) {
    if (bucket < sub_count) return bucket;
    const unsigned shift = (unsigned)((bucket - sub_count) / sub_count);
    // Bucket 506 gives shift 2 and low (128 + 122) << 2 = 1000; half the width of 4 makes it 1002.
    const uint64_t low = (sub_count + (bucket - sub_count) % sub_count) << shift;
    return low + (shift > 0 ? (1ull << shift) / 2 : 0);
}

} // namespace

LatencyHistogram::LatencyHistogram() : m_buckets(bucket_count, 0), m_count(0), m_max(0) {}

void LatencyHistogram::add(uint64_t ns) {
    ++m_buckets[bucket_of(ns)];
    ++m_count;
    m_max = std::max(m_max, ns);
}

void LatencyHistogram::merge(const LatencyHistogram &other) {
    for (size_t k = 0; k < bucket_count; ++k) m_buckets[k] += other.m_buckets[k];
    m_count += other.m_count;
    m_max = std::max(m_max, other.m_max);
}

uint64_t LatencyHistogram::quantile_ns(double q) const {
    if (m_count == 0) return 0;
    // The operation of this rank (from 1) is the quantile.
    uint64_t rank = (uint64_t)(q * (double)m_count + 0.999999);
    rank = std::min(std::max<uint64_t>(rank, 1), m_count);
    uint64_t seen = 0;
    for (size_t k = 0; k < bucket_count; ++k) {
        seen += m_buckets[k];
        // A bucket's middle can lie above all that was added: a lone 1000 would read 1002 without
        // the cap.
        if (seen >= rank) return std::min(value_of(k), m_max);
    }
    return m_max;
}

std::string LatencyHistogram::serialize() const {
    std::ostringstream s;
    s << "count " << m_count << " max " << m_max << "\n";
    for (size_t k = 0; k < bucket_count; ++k) {
        if (m_buckets[k]) s << k << " " << m_buckets[k] << "\n";
    }
    return s.str();
}

bool LatencyHistogram::parse(const std::string &text) {
    std::istringstream in(text);
    std::string word_count, word_max;
    uint64_t count = 0, max = 0;
    if (!(in >> word_count >> count >> word_max >> max) || word_count != "count" || word_max != "max") return false;
    std::vector<uint64_t> buckets(bucket_count, 0);
    uint64_t sum = 0;
    size_t k;
    uint64_t n;
    while (in >> k >> n) {
        if (k >= bucket_count) return false;
        buckets[k] += n;
        sum += n;
    }
    // Reading must have stopped at the end of the text, not at a bad token, and the buckets must
    // add up to the stated count. The members change only after this, so a refused text leaves the
    // histogram as it was.
    if (!in.eof() || sum != count) return false;
    m_buckets.swap(buckets);
    m_count = count;
    m_max = max;
    return true;
}

} // namespace wqbench
