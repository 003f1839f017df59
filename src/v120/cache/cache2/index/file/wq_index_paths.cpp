/*
 * Puts together the names of the cache's files under a root, each in a field of 256 units. The
 * fixed names share one bounded print, while a data file's name is assembled digit by digit from
 * the object's id in a larger scratch buffer and cut only when copied out. Both ways zero the
 * whole field before filling it.
 */
#include "v120/cache/cache2/index/file/wq_index_paths.h"

#include <string.h>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"


namespace {

int root_and_name(char16_t (&path)[wq_path_units], const char16_t *root, const char16_t *format)
{
    memset(path, 0, sizeof(path));
    return wq::snwprintf_s(path, wq_path_units, wq_path_units - 1, format, root);
}

} // namespace

int wq_index_file_path(char16_t (&path)[wq_path_units], const char16_t *root)
{
    return root_and_name(path, root, u"%s" WQ_PATH_SEP u"wqcache.idx");
}

int wq_index_temp_path(char16_t (&path)[wq_path_units], const char16_t *root)
{
    return root_and_name(path, root, u"%s" WQ_PATH_SEP u"wqcache.idx.tmp");
}

const char16_t wq_deletions_file_name16[] = u"wqcache.del";

int wq_deletions_file_path(char16_t (&path)[wq_path_units], const char16_t *root)
{
    return root_and_name(path, root, u"%s" WQ_PATH_SEP u"wqcache.del");
}

namespace {

// What the bounded print of the name's format gives, without its cost (a get
// builds one name): the text cut to 255 units, and -1 when it was cut.
struct Path_Builder {
    // A full buffer drops further units silently, but n then stands at 336, still above 255, so
    // into() reports an overlong root as cut. A data file name adds 74 units to its root.
    char16_t units[wq_path_units + 80];
    size_t n = 0;
    void add(const char16_t *s) {
        for (; *s != 0 && n < sizeof(units) / sizeof(units[0]); ++s) units[n++] = *s;
    }
    void add_hex(unsigned v) {
        // Only the low four bits count, so a caller may pass a whole byte for its second digit:
        // 0xa7 gives '7'.
        if (n < sizeof(units) / sizeof(units[0])) units[n++] = (char16_t)u"0123456789abcdef"[v & 0xF];
    }
    int into(char16_t (&path)[wq_path_units]) const {
        memset(path, 0, sizeof(path));
        const size_t kept = n < (size_t)wq_path_units - 1 ? n : (size_t)wq_path_units - 1;
        memcpy(path, units, kept * sizeof(char16_t));
        return n <= (size_t)wq_path_units - 1 ? (int)n : -1;
    }
};

} // namespace

int wq_data_file_path(char16_t (&path)[wq_path_units], const char16_t *root, const unsigned char *id,
                      char16_t (*dir)[wq_path_units])
{
    const unsigned high_bits = id[0] >> 4;
    const unsigned low_bits = id[0] & 0x0f;
    Path_Builder b;
    b.add(root);
    b.add(WQ_PATH_SEP);
    b.add_hex(high_bits);
    b.add(WQ_PATH_SEP);
    b.add_hex(high_bits);
    b.add_hex(low_bits);
    // Taken halfway through: into() leaves the builder as it is, and the file name goes on from
    // the same text.
    if (dir != nullptr) {
        trace_format_check(b.into(*dir), "_snwprintf_s(path, (sizeof(path) / sizeof(wchar_t)) - 1, L\"%s\\\\%x\\\\%x%x\", "
                                         "m_cache_root, high_bits, high_bits, low_bits)");
    }
    b.add(WQ_PATH_SEP);
    for (int i = 0; i < 32; ++i) {
        b.add_hex(id[i] >> 4);
        b.add_hex(id[i]);
    }
    b.add(u".dat");
    return b.into(path);
}


