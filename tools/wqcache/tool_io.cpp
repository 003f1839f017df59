// Whole inputs and outputs of put and get: files through the platform layer,
// standard input and output through the C library's streams.
#include <errno.h>
#include <stdio.h>

#include "support/util/wq_platform.h"
#include "wqcache_tool.h"

namespace wqtool {

namespace {

const size_t chunk = 1u << 20;

std::string too_large(const std::string &what) {
    return what + " holds 4 GiB or more; the cache keeps objects of at most " + std::to_string(max_object_size) +
           " bytes";
}

} // namespace

bool read_input(const char *command, const std::string &path, std::vector<unsigned char> *bytes) {
    bytes->clear();
    if (path == "-") {
        for (;;) {
            size_t old = bytes->size();
            bytes->resize(old + chunk);
            size_t n = fread(bytes->data() + old, 1, chunk, stdin);
            bytes->resize(old + n);
            if (bytes->size() > max_object_size) {
                complain(command, too_large("standard input"));
                return false;
            }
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
    for (;;) {
        size_t old = bytes->size();
        bytes->resize(old + chunk);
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
    if (path.empty()) {
        if ((size > 0 && fwrite(data, 1, size, stdout) != size) || fflush(stdout) != 0) {
            complain(command, std::string("cannot write standard output: ") + wq_strerror(errno));
            return false;
        }
        return true;
    }
    std::u16string p = utf16(path);
    WQ_FILE *f = wq_fopen(p.c_str(), "wb");
    if (!f) {
        int err = wq_errno();
        complain(command, "cannot create " + path + ": " + wq_strerror(err));
        return false;
    }
    wq_set_errno(0);
    size_t n = size > 0 ? wq_fwrite(data, size, f) : 0;
    int err = wq_errno();
    if (wq_fclose(f) != 0 && err == 0) err = wq_errno();
    if (n != size || err != 0) {
        complain(command, "cannot write " + path + ": " + wq_strerror(err ? err : EIO));
        return false;
    }
    return true;
}

}  // namespace wqtool
