// Object ids, payloads, aligned buffers and the names of the data files.
#include <stdio.h>
#include <string.h>
#include <new>
#include <string>

#include "bench_store.h"
#include "orb_conf_wqcache.h"

namespace wqbench {

namespace {

// Makes reproducible test objects and the file names they are kept under. An object's number
// determines its id and the stamps in its payload, so a reader that knows the number can check
// what it got without a stored copy. Store::put_many ties these together for a whole batch: one
// aligned buffer is filled once, then stamped and put for each object in turn.
const uint64_t stamp_mix = 0x9e3779b97f4a7c15ull;

void put_u64(unsigned char *p, uint64_t v) {
    // Lowest byte first, one at a time, so neither the machine's byte order nor the alignment of p
    // matters.
    for (int k = 0; k < 8; ++k) p[k] = (unsigned char)(v >> (8 * k));
}

uint64_t get_u64(const unsigned char *p) {
    uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= (uint64_t)p[k] << (8 * k);
    return v;
}

// The sum of the buffer's 64-bit words, wrapping: a load of every byte, which the
// compiler turns into wide loads. Sizes are multiples of 8 (tails count bytewise).
uint64_t word_sum(const unsigned char *p, size_t size) {
    uint64_t sum = 0;
    size_t k = 0;
    for (; k + 8 <= size; k += 8) {
        uint64_t w;
        memcpy(&w, p + k, sizeof(w));
        sum += w;
    }
    for (; k < size; ++k) sum += p[k];
    return sum;
}

uint64_t native_word(uint64_t v) {
    unsigned char b[8];
    put_u64(b, v);
    uint64_t w;
    memcpy(&w, b, sizeof(w));
    return w;
}

// The sum of the pattern of `size` bytes without its two stamps: what every
// payload of that size holds between them. One size per process run, so one
// slot is enough; computed before the timed loop by prime_payload_check().
struct PatternSum {
    size_t size = 0;
    uint64_t middle = 0;
};
PatternSum g_pattern_sum;

uint64_t pattern_middle_sum(size_t size) {
    if (g_pattern_sum.size != size) {
        AlignedBuffer buf(size, 64);
        fill_pattern(buf.data(), size);
        g_pattern_sum.middle = word_sum(buf.data() + 8, size - 16);
        g_pattern_sum.size = size;
    }
    return g_pattern_sum.middle;
}

} // namespace

ObjectId object_id(uint64_t i) {
    char name[64];
    const int n = snprintf(name, sizeof(name), "wqcache-bench object %llu", (unsigned long long)i);
    ObjectId id;
    memset(&id, 0, sizeof(id));
    wqcache_generate_desc(name, (uint32_t)n, id.bytes);
    return id;
}

std::vector<ObjectId> object_ids(const std::vector<uint64_t> &numbers) {
    std::vector<ObjectId> ids;
    ids.reserve(numbers.size());
    for (uint64_t n : numbers) ids.push_back(object_id(n));
    return ids;
}

void fill_pattern(unsigned char *buf, size_t size) {
    // The seed depends on the size alone, so equal sizes get equal bytes in every run and process.
    uint64_t x = 0x2545f4914f6cdd1dull ^ size;
    for (size_t k = 0; k < size; ++k) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        buf[k] = (unsigned char)x;
    }
}

void stamp_payload(unsigned char *buf, size_t size, uint64_t i) {
    // The two stamps need 16 bytes to stay apart. A shorter buffer is left unstamped, and
    // check_payload rejects it.
    if (size < 16) return;
    put_u64(buf, i);
    put_u64(buf + size - 8, i * stamp_mix);
}

void prime_payload_check(size_t size) {
    if (size >= 16 && size % 8 == 0) (void)pattern_middle_sum(size);
}

bool check_payload(const unsigned char *buf, size_t size, uint64_t i) {
    if (!buf || size < 16 || size % 8 != 0) return false;
    const uint64_t expected = pattern_middle_sum(size) + native_word(i) + native_word(i * stamp_mix);
    return word_sum(buf, size) == expected && get_u64(buf) == i && get_u64(buf + size - 8) == i * stamp_mix;
}

// A size of 0 still allocates one byte. The alignment is kept because the matching operator delete
// must be given the same value.
AlignedBuffer::AlignedBuffer(size_t size, size_t alignment)
    : m_alignment(alignment),
      m_data(static_cast<unsigned char *>(::operator new(size ? size : 1, std::align_val_t(alignment)))),
      m_size(size) {}

AlignedBuffer::~AlignedBuffer() { ::operator delete(m_data, std::align_val_t(m_alignment)); }

std::string data_file_dir(const std::string &root, const ObjectId &id) {
    static const char hex[] = "0123456789abcdef";
    std::string dir = root;
    dir += '/';
    // Two levels from the first id byte: 0x3f gives root/3/3f.
    dir += hex[id.bytes[0] >> 4];
    dir += '/';
    dir += hex[id.bytes[0] >> 4];
    dir += hex[id.bytes[0] & 0x0f];
    return dir;
}

std::string data_file_path(const std::string &root, const ObjectId &id) {
    static const char hex[] = "0123456789abcdef";
    std::string path = data_file_dir(root, id);
    path += '/';
    for (unsigned char b : id.bytes) {
        path += hex[b >> 4];
        path += hex[b & 0x0f];
    }
    path += ".dat";
    return path;
}

bool Store::put_many(const std::vector<ObjectId> &ids, const std::vector<uint64_t> &numbers, size_t size) {
    AlignedBuffer buf(size, 4096);
    fill_pattern(buf.data(), size);
    for (size_t k = 0; k < ids.size(); ++k) {
        // Only the 16 stamp bytes change between objects. numbers must be at least as long as ids;
        // a failed put ends the batch and leaves the earlier objects stored.
        stamp_payload(buf.data(), size, numbers[k]);
        if (!put(ids[k], buf.data(), size)) return false;
    }
    return true;
}

} // namespace wqbench
