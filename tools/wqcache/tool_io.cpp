// Whole inputs and outputs of put and get: files through the platform layer
// (mapped where they can be), standard input and output through the C library's
// streams.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include "support/util/wq_platform.h"
#include "tool_progress.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

const size_t chunk = 1u << 20;
bool g_stdout_failure_told = false;

std::string too_large(const std::string &what) {
    return what + " holds 4 GiB or more; the cache keeps objects of at most " + std::to_string(max_object_size) +
           " bytes";
}

} // namespace

Input::~Input() {
    wq_funmap(m_map, m_map_size);
    free(m_buffer);
}

bool Input::grow(size_t want, size_t most) {
    if (want <= m_capacity) return true;
    // Half as much again each time: realloc moves a block this large by remapping
    // its pages, never by a copy, so the peak stays near the bytes read; pages
    // reserved but not yet read take no memory.
    size_t next = m_capacity + m_capacity / 2;
    if (next < want) next = want;
    if (next < chunk) next = chunk;
    if (next > most) next = most;
    void *p = realloc(m_buffer, next);
    if (!p) return false;
    m_buffer = (unsigned char *)p;
    m_capacity = next;
    return true;
}

int Input::read_stream(const char *command, const std::string &what, WQ_FILE *f, uint64_t size_hint, uint64_t most) {
    Progress progress(command, "reading " + what + ":", size_hint);
    // One byte past the limit tells an input at the limit from a longer one;
    // nothing past it is read or kept.
    const uint64_t keep = most + 1;
    for (;;) {
        progress.update(m_size);
        const uint64_t room = keep - m_size;
        const size_t n = room < chunk ? (size_t)room : chunk;
        if (!grow((size_t)(m_size + n), (size_t)keep)) {
            complain(command, "out of memory after " + counted(m_size, "byte", "bytes") + " of " + what);
            return -1;
        }
        errno = 0;
        wq_set_errno(0);
        const size_t got = f ? wq_fread(m_buffer + m_size, n, f) : fread(m_buffer + m_size, 1, n, stdin);
        const int err = f ? wq_errno() : (ferror(stdin) ? errno : 0);
        m_size += got;
        if (m_size > most) {
            if (most >= max_object_size) {
                complain(command, too_large(what));
                return -1;
            }
            m_cut = true;
            return 1;
        }
        if (got < n) {
            if (err != 0) {
                complain(command, "cannot read " + what + ": " + wq_strerror(err));
                return -1;
            }
            return 0;
        }
    }
}

int Input::load(const char *command, const std::string &path, uint64_t most) {
    if (most > max_object_size) most = max_object_size;
    m_what = path == "-" ? std::string("standard input") : path;
    if (path == "-") return read_stream(command, m_what, nullptr, 0, most);

    std::u16string p = utf16(path);
    WQ_FILE *f = wq_fopen(p.c_str(), "rb");
    if (!f) {
        int err = wq_errno();
        complain(command, "cannot open " + path + ": " + wq_strerror(err));
        return -1;
    }
    const int64_t size = wq_fsize(f);
    if (size > 0 && (uint64_t)size > max_object_size) {
        wq_fclose(f);
        complain(command, too_large(path));
        return -1;
    }
    if (size > 0 && (uint64_t)size > most) {
        wq_fclose(f);
        m_size = (uint64_t)size;
        return 1;
    }
    // A file is mapped: its pages are the file's, and the library's copy of them
    // is the only other one. A pipe, a device or a file that cannot be mapped is
    // read as a stream.
    if (size > 0) {
        m_map = wq_fmap_read(f, (uint64_t)size);
        if (m_map) {
            m_map_size = (uint64_t)size;
            m_size = m_map_size;
            wq_fclose(f);
            return 0;
        }
    }
    const int r = read_stream(command, path, f, size > 0 ? (uint64_t)size : 0, most);
    wq_fclose(f);
    return r;
}

bool write_output(const char *command, const std::string &path, const unsigned char *data, size_t size) {
    const bool to_stdout = path.empty() || path == "-";
    const std::string where = to_stdout ? std::string("standard output") : path;
    WQ_User_File *f = nullptr;
    if (!to_stdout) {
        f = wq_user_file_create(utf16(path).c_str());
        if (!f) {
            int err = wq_errno();
            complain(command, "cannot create " + path + ": " + wq_strerror(err));
            return false;
        }
    }
    Progress progress(command, "writing " + where + ":", size);
    size_t done = 0;
    int err = 0;
    while (done < size) {
        progress.update(done);
        const size_t n = size - done < chunk ? size - done : chunk;
        wq_set_errno(0);
        errno = 0;
        const size_t put = to_stdout ? fwrite(data + done, 1, n, stdout) : wq_user_file_write(f, data + done, n);
        done += put;
        if (put != n) {
            err = to_stdout ? errno : wq_errno();
            break;
        }
    }
    progress.finish();
    if (to_stdout) {
        if (fflush(stdout) != 0 && err == 0) err = errno ? errno : EIO;
    } else if (wq_user_file_close(f) != 0 && err == 0) {
        err = wq_errno();
    }
    if (done != size || err != 0) {
        complain(command, "cannot write " + where + ": " + wq_strerror(err ? err : EIO));
        if (to_stdout) g_stdout_failure_told = true;
        return false;
    }
    return true;
}

bool standard_output_failure_told() { return g_stdout_failure_told; }

}  // namespace wqtool
