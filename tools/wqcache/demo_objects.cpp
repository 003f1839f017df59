// The demo's keys, bytes and report lines.
#include "demo_objects.h"

#include <stdio.h>
#include <string.h>

namespace wqtool {

// Derives an object's size and bytes from its descriptor alone, so that writer and reader need not
// exchange them. A worker's result travels as one line of counts followed by its first error;
// format_tally writes that text and parse_tally reads it back, so their two format strings must
// change together.
std::string demo_key(const std::string &run, const std::string &what) { return "wqcache-demo/" + run + "/" + what; }

std::vector<unsigned char> demo_bytes(const WQCacheDesc &desc, uint32_t min_size, uint32_t max_size) {
    uint64_t x = 0;
    memcpy(&x, desc.file_id, sizeof(x));
    x |= 1;  // xorshift never leaves 0
    uint32_t span = max_size - min_size + 1;
    // Three id bytes form a number that is brought into the range, which needs max_size >=
    // min_size. For 10 to 20 the span is 11, and the number 25 gives 10 + 3 = 13.
    uint32_t size = min_size + (uint32_t)((desc.file_id[8] | (desc.file_id[9] << 8) | (desc.file_id[10] << 16)) % span);
    std::vector<unsigned char> bytes(size);
    for (uint32_t i = 0; i < size; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        bytes[i] = (unsigned char)(x >> 24);
    }
    return bytes;
}

std::string format_tally(const Demo_Tally &t) {
    char buf[160];
    snprintf(buf, sizeof(buf), "stored=%u read=%u waited=%u bytes=%llu errors=%u\n", t.stored, t.read, t.waited,
             (unsigned long long)t.bytes, t.errors);
    return buf + t.first_error;
}

bool parse_tally(const std::string &text, Demo_Tally *t) {
    unsigned long long bytes = 0;
    int used = 0;
    // %n stores the length read so far and is not counted in the result, hence 5 for six
    // conversions.
    if (sscanf(text.c_str(), "stored=%u read=%u waited=%u bytes=%llu errors=%u\n%n", &t->stored, &t->read,
               &t->waited, &bytes, &t->errors, &used) != 5)
        return false;
    t->bytes = bytes;
    t->first_error = text.substr((size_t)used);
    return true;
}

} // namespace wqtool
