// The floor: what the cache's own file work costs at the least, written straight
// on the system calls. A put creates, writes and closes a new data file in the
// cache's two-level tree and appends one 307-byte record to an index file; a get
// opens, reads and closes the data file into a reused, page-aligned buffer.
// The lock floor does the same inside one round of an exclusive flock on a lock
// file that all processes share: what the least cross-process exclusion adds.
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bench_store.h"

namespace wqbench {

namespace {

const size_t floor_record_size = 307;
const char floor_index_name[] = "/floor.idx";
const char floor_lock_name[] = "/floor.lock";

bool write_all(int fd, const unsigned char *p, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

bool read_all(int fd, unsigned char *p, size_t n) {
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

void make_dir(const std::string &path) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        // Seen by the open that follows.
    }
}

// One flock round: LOCK_EX when made, LOCK_UN when gone; fd -1 takes nothing.
class FlockRound {
public:
    explicit FlockRound(int fd) : m_fd(fd), m_held(fd < 0) {
        if (fd < 0) return;
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return;
        }
        m_held = true;
    }
    ~FlockRound() {
        if (m_fd >= 0 && m_held) ::flock(m_fd, LOCK_UN);
    }
    FlockRound(const FlockRound &) = delete;
    FlockRound &operator=(const FlockRound &) = delete;
    bool held() const { return m_held; }

private:
    int m_fd;
    bool m_held;
};

class FloorStore : public Store {
public:
    explicit FloorStore(bool locked) : m_locked(locked), m_index_fd(-1), m_lock_fd(-1), m_buffer() {}
    ~FloorStore() override { close(); }

    const char *name() const override { return m_locked ? "floor-lock" : "floor"; }

    bool prepare(const std::string &root) override {
        make_dir(root);
        const int fd = ::open((root + floor_index_name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        return true;
    }

    bool open(const std::string &root, size_t max_size) override {
        m_root = root;
        m_index_fd = ::open((root + floor_index_name).c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
        m_buffer.reset(new AlignedBuffer(max_size, 4096));
        if (m_locked) {
            // Made here, not in prepare(): the lock floor also reads trees that
            // the index builder made for the cache.
            m_lock_fd = ::open((root + floor_lock_name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (m_lock_fd < 0) return false;
        }
        return m_index_fd >= 0;
    }

    void close() override {
        if (m_index_fd >= 0) ::close(m_index_fd);
        if (m_lock_fd >= 0) ::close(m_lock_fd);
        m_index_fd = -1;
        m_lock_fd = -1;
    }

    bool put(const ObjectId &id, const unsigned char *data, size_t size) override {
        const FlockRound lock(m_lock_fd);
        if (!lock.held()) return false;
        const std::string path = data_file_path(m_root, id);
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 && errno == ENOENT) {
            const std::string dir = data_file_dir(m_root, id);
            make_dir(dir.substr(0, dir.size() - 3));
            make_dir(dir);
            fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        }
        if (fd < 0) return false;
        const bool written = write_all(fd, data, size);
        ::close(fd);
        if (!written) return false;

        unsigned char record[floor_record_size];
        memset(record, 0, sizeof(record));
        record[0] = 0xFF;
        memcpy(record + 1, id.bytes, sizeof(id.bytes));
        const uint32_t size32 = (uint32_t)size;
        memcpy(record + 34, &size32, sizeof(size32));
        return write_all(m_index_fd, record, sizeof(record));
    }

    bool get(const ObjectId &id, uint64_t number, size_t size) override {
        if (size > m_buffer->size()) return false;
        const FlockRound lock(m_lock_fd);
        if (!lock.held()) return false;
        const int fd = ::open(data_file_path(m_root, id).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const bool read_ok = read_all(fd, m_buffer->data(), size);
        ::close(fd);
        return read_ok && check_payload(m_buffer->data(), size, number);
    }

private:
    const bool m_locked;
    std::string m_root;
    int m_index_fd;
    int m_lock_fd;   // the lock floor's; -1 for the floor
    std::unique_ptr<AlignedBuffer> m_buffer;
};

} // namespace

bool floor_load_file(const std::string &path, uint64_t *bytes) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        const size_t size = (size_t)st.st_size;
        std::unique_ptr<unsigned char[]> buf(new unsigned char[size ? size : 1]);
        ok = read_all(fd, buf.get(), size);
        *bytes = size;
    }
    ::close(fd);
    return ok;
}

std::unique_ptr<Store> make_floor_store(bool locked) { return std::unique_ptr<Store>(new FloorStore(locked)); }

} // namespace wqbench
