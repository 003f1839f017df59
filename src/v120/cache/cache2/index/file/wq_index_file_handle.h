// A file of the cache's tree held open for the length of one step: closed on
// every way out, so that no path can leave it open behind the index mutex.
#ifndef WQ_INDEX_FILE_HANDLE_H
#define WQ_INDEX_FILE_HANDLE_H

#include "support/util/wq_platform.h"

class WQIndexFileHandle {
public:
    WQIndexFileHandle() : m_file(nullptr) {}
    ~WQIndexFileHandle() { (void)close(); }
    WQIndexFileHandle(const WQIndexFileHandle &) = delete;
    WQIndexFileHandle &operator=(const WQIndexFileHandle &) = delete;

    // Closes what was open, then opens `path` with `mode` through the platform
    // layer; false (the error number set) when it cannot be opened.
    bool open(const char16_t *path, const char *mode)
    {
        (void)close();
        m_file = wq_fopen(path, mode);
        return m_file != nullptr;
    }
    // 0, or -1 when the close reported a failure (a write that did not reach the
    // file); 0 when nothing was open.
    int close()
    {
        if (m_file == nullptr) {
            return 0;
        }
        const int ret = wq_fclose(m_file);
        m_file = nullptr;
        return ret;
    }
    bool is_open() const { return m_file != nullptr; }
    WQ_FILE *get() const { return m_file; }

private:
    WQ_FILE *m_file;
};

#endif
