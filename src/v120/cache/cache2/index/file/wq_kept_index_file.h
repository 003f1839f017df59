// The index file as a process keeps it open between operations, for reading and
// writing with positioned calls. It is opened again when the shared generation
// has moved since it was opened (a compaction, a recovery or a load that made it
// anew stands under the name then), and let go of by whoever replaces or removes
// the file, and at the end of every operation where a file held open cannot be
// replaced by other processes. REQUIRES: the index mutex held, for every call.
#ifndef WQ_KEPT_INDEX_FILE_H
#define WQ_KEPT_INDEX_FILE_H

#include <stdint.h>
#include "v120/cache/cache2/index/file/wq_index_file_handle.h"

class WQKeptIndexFile {
public:
    // `path`: the index file's name, filled in before the first get.
    explicit WQKeptIndexFile(const char16_t *path) : m_path(path), m_file(), m_generation(0) {}
    WQKeptIndexFile(const WQKeptIndexFile &) = delete;
    WQKeptIndexFile &operator=(const WQKeptIndexFile &) = delete;

    // The file of `generation`, open; null (error number set) when it cannot be opened.
    WQ_FILE *get(uint32_t generation);
    void close() { (void)m_file.close(); }
    // The end of an operation.
    void end_hold();

private:
    const char16_t *m_path;
    WQIndexFileHandle m_file;
    uint32_t m_generation;   // the shared one when it was opened
};

#endif
