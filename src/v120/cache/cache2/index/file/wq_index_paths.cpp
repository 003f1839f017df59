#include "v120/cache/cache2/index/file/wq_index_paths.h"

#include <string.h>
#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_platform.h"

#define WQ_HEX4 u"%02x%02x%02x%02x"
#define WQ_HEX32 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4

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

int wq_data_file_path(char16_t (&path)[wq_path_units], const char16_t *root, const unsigned char *id,
                      char16_t (*dir)[wq_path_units])
{
    const unsigned high_bits = id[0] >> 4;
    const unsigned low_bits = id[0] & 0x0f;
    if (dir != nullptr) {
        memset(*dir, 0, sizeof(*dir));
        const int n = wq::snwprintf_s(*dir, wq_path_units, wq_path_units - 1, u"%s" WQ_PATH_SEP u"%x" WQ_PATH_SEP u"%x%x",
                                      root, high_bits, high_bits, low_bits);
        trace_format_check(n, "_snwprintf_s(path, (sizeof(path) / sizeof(wchar_t)) - 1, L\"%s\\\\%x\\\\%x%x\", "
                              "m_cache_root, high_bits, high_bits, low_bits)");
    }
    memset(path, 0, sizeof(path));
    return wq::snwprintf_s(path, wq_path_units, wq_path_units - 1,
                           u"%s" WQ_PATH_SEP u"%x" WQ_PATH_SEP u"%x%x" WQ_PATH_SEP WQ_HEX32 u".dat", root, high_bits,
                           high_bits, low_bits, (unsigned)id[0], (unsigned)id[1], (unsigned)id[2], (unsigned)id[3],
                           (unsigned)id[4], (unsigned)id[5], (unsigned)id[6], (unsigned)id[7], (unsigned)id[8],
                           (unsigned)id[9], (unsigned)id[10], (unsigned)id[11], (unsigned)id[12],
                           (unsigned)id[13], (unsigned)id[14], (unsigned)id[15], (unsigned)id[16],
                           (unsigned)id[17], (unsigned)id[18], (unsigned)id[19], (unsigned)id[20],
                           (unsigned)id[21], (unsigned)id[22], (unsigned)id[23], (unsigned)id[24],
                           (unsigned)id[25], (unsigned)id[26], (unsigned)id[27], (unsigned)id[28],
                           (unsigned)id[29], (unsigned)id[30], (unsigned)id[31]);
}

const char wq_shared_state_file_name[] = "wqcache.shm";
const char16_t wq_shared_state_file_name16[] = u"wqcache.shm";
