// Whole inputs and outputs of put and get: files through the platform layer,
// standard input and output through the C library's streams.
#include <errno.h>
#include <stdio.h>

#include "support/util/wq_platform.h"
#include "tool_progress.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

// Moves whole objects between memory and files or the standard streams, in pieces of 1 MiB with a
// progress update before each. read_input grows the vector by one piece, trims it to what arrived,
// and takes a short piece as the end or an error. write_output keeps the first error met while
// writing, flushing or closing, and reports once at the end. Both answer false only after a
// message through complain.
const size_t chunk = 1u << 20;

std::string too_large(const std::string &what) {
    return what + " holds 4 GiB or more; the cache keeps objects of at most " + std::to_string(max_object_size) +
           " bytes";
}

} // namespace

bool read_input(const char *command, const std::string &path, std::vector<unsigned char> *bytes) {
    // Earlier contents are dropped at once, and a later failure can leave part of the input here,
    // so the vector counts only after true.
    bytes->clear();
    if (path == "-") {
        Progress progress(command, "reading standard input:", 0);
        for (;;) {
            progress.update(bytes->size());
            size_t old = bytes->size();
            bytes->resize(old + chunk);
            size_t n = fread(bytes->data() + old, 1, chunk, stdin);
            // Cuts off the part that was not filled: with 1 MiB held and 300 bytes read, the size
            // becomes 1048876.
            bytes->resize(old + n);
            // Tested after each piece, so an endless input is stopped at most one piece past the
            // limit.
            if (bytes->size() > max_object_size) {
                complain(command, too_large("standard input"));
                return false;
            }
            // fread returns less than asked only at the end or on an error. An input of exactly 1
            // MiB therefore takes a second read, which returns 0.
            if (n < chunk) {
                if (ferror(stdin)) {
                    complain(command, std::string("cannot read standard input: ") + wq_strerror(errno));
                    return false;
                }
                return true;
            }
        }
    }

    std::u16string p = utf16(path);
    WQ_FILE *f = wq_fopen(p.c_str(), "rb");
    if (!f) {
        int err = wq_errno();
        complain(command, "cannot open " + path + ": " + wq_strerror(err));
        return false;
    }
    int64_t size = wq_fsize(f);
    if (size > 0 && (uint64_t)size > max_object_size) {
        wq_fclose(f);
        complain(command, too_large(path));
        return false;
    }
    // The size is a hint only: a pipe or a growing file is read to its end.
    if (size > 0) bytes->reserve((size_t)size);
    Progress progress(command, "reading " + path + ":", size > 0 ? (uint64_t)size : 0);
    for (;;) {
        progress.update(bytes->size());
        size_t old = bytes->size();
        bytes->resize(old + chunk);
        // Cleared first, so that a non-zero value afterwards comes from this read and tells an
        // error from a plain end of file. It is saved before the resize, which could change it.
        wq_set_errno(0);
        size_t n = wq_fread(bytes->data() + old, chunk, f);
        int err = wq_errno();
        bytes->resize(old + n);
        if (bytes->size() > max_object_size) {
            wq_fclose(f);
            complain(command, too_large(path));
            return false;
        }
        if (n < chunk) {
            wq_fclose(f);
            if (err != 0) {
                complain(command, "cannot read " + path + ": " + wq_strerror(err));
                return false;
            }
            return true;
        }
    }
}

bool write_output(const char *command, const std::string &path, const unsigned char *data, size_t size) {
    const bool to_stdout = path.empty() || path == "-";
    const std::string where = to_stdout ? std::string("standard output") : path;
    WQ_User_File *f = nullptr;
    if (!to_stdout) {
        // The file is created before the size is looked at, so an object of zero bytes still gives
        // an empty file.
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
        // The last piece is what remains: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        const size_t n = size - done < chunk ? size - done : chunk;
        wq_set_errno(0);
        errno = 0;
        const size_t put = to_stdout ? fwrite(data + done, 1, n, stdout) : wq_user_file_write(f, data + done, n);
        // Partly written pieces count as well; after the break, done differs from size, which
        // marks the failure even if no error number was set.
        done += put;
        if (put != n) {
            err = to_stdout ? errno : wq_errno();
            break;
        }
    }
    // Wipes the progress line before an error message could land on it.
    progress.finish();
    // The flush and the close stand first in their conditions, so they run after a failed write
    // too; the test of err then keeps the earlier reason. Buffered output may fail only here, for
    // example on a full disk.
    if (to_stdout) {
        if (fflush(stdout) != 0 && err == 0) err = errno ? errno : EIO;
    } else if (wq_user_file_close(f) != 0 && err == 0) {
        err = wq_errno();
    }
    if (done != size || err != 0) {
        complain(command, "cannot write " + where + ": " + wq_strerror(err ? err : EIO));
        return false;
    }
    return true;
}

}  // namespace wqtool
