// Data file names: root/h/hl/<64 hex digits of file_id>.dat, where h and l are
// the two hexadecimal digits of file_id byte 0. 256 leaf directories in all.
#include "v120/cache/cache2/index/wq_cache_entry.h"

#include "support/bounded/wq_bounded.h"
#include "support/trace/wq_trace_helpers.h"
#include "support/util/wq_directory.h"
#include "support/util/wq_platform.h"

#define WQ_HEX4 u"%02x%02x%02x%02x"
#define WQ_HEX32 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4 WQ_HEX4

// REQUIRES: m_lock held, or the entry under construction. Answers the units of
// the file path, or -1 when it was cut (roots above 181 units).
int WQCacheEntry::make_data_file_path() {
    char16_t path[256] = {};
    const unsigned char *id = m_cache_desc.file_id;
    const unsigned high_bits = id[0] >> 4;
    const unsigned low_bits = id[0] & 0x0f;

    const int n = wq::snwprintf_s(path, sizeof(path) / sizeof(path[0]), (sizeof(path) / sizeof(path[0])) - 1,
                                  u"%s" WQ_PATH_SEP u"%x" WQ_PATH_SEP u"%x%x", m_cache_root, high_bits, high_bits, low_bits);
    trace_format_check(n, "_snwprintf_s(path, (sizeof(path) / sizeof(wchar_t)) - 1, L\"%s\\\\%x\\\\%x%x\", "
                          "m_cache_root, high_bits, high_bits, low_bits)");
    // Both levels are left in place; a failure shows when the file is opened.
    createDirectoryW(path);

    // Cleared first: a record copies the whole field, and a shorter name must not
    // leave the tail of an older one behind it.
    trace_return_check(wq::memset_s(m_data_file_name, sizeof(m_data_file_name), 0, sizeof(m_data_file_name)),
                       "memset_s(m_data_file_name, sizeof(m_data_file_name), 0, sizeof(m_data_file_name))");
    return wq::snwprintf_s(m_data_file_name, sizeof(m_data_file_name) / sizeof(m_data_file_name[0]),
                           (sizeof(m_data_file_name) / sizeof(m_data_file_name[0])) - 1, u"%s" WQ_PATH_SEP WQ_HEX32 u".dat",
                           path, (unsigned)id[0], (unsigned)id[1], (unsigned)id[2], (unsigned)id[3],
                           (unsigned)id[4], (unsigned)id[5], (unsigned)id[6], (unsigned)id[7], (unsigned)id[8],
                           (unsigned)id[9], (unsigned)id[10], (unsigned)id[11], (unsigned)id[12],
                           (unsigned)id[13], (unsigned)id[14], (unsigned)id[15], (unsigned)id[16],
                           (unsigned)id[17], (unsigned)id[18], (unsigned)id[19], (unsigned)id[20],
                           (unsigned)id[21], (unsigned)id[22], (unsigned)id[23], (unsigned)id[24],
                           (unsigned)id[25], (unsigned)id[26], (unsigned)id[27], (unsigned)id[28],
                           (unsigned)id[29], (unsigned)id[30], (unsigned)id[31]);
}
