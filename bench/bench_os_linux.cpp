// The benchmark's machine needs on Linux: the standard library where it is enough,
// /proc for memory and machine facts, and the project's spawn helper for children.
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "bench_os.h"
#include "support/util/wq_platform.h"

namespace fs = std::filesystem;

namespace wqbench {

// On Linux steady_clock reads the system's monotonic clock, which has one origin for the whole
// machine. That lets one process compare its reading with another's, and a change of the wall
// clock cannot move a deadline built on it, as in wait_all().
uint64_t now_ns() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void sleep_ms(unsigned ms) { wq_sleep_ms(ms); }

// Joins the prefix, the process id, a counter and up to six random hex digits, such as
// "run-4711-0-3fa2c1". After 100 failed attempts the result is an empty string, which the caller
// must check for.
std::string make_unique_dir(const std::string &parent, const std::string &prefix) {
    static std::atomic<unsigned> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::ostringstream name;
        name << prefix << wq_current_pid() << "-" << counter++ << "-" << std::hex << (rd() & 0xffffff);
        const fs::path p = fs::path(parent) / name.str();
        std::error_code ec;
        // create_directories() answers true only when it made the directory. One that exists
        // already gives false, so the loop goes on to another name and two runs do not share a
        // directory.
        if (fs::create_directories(p, ec)) {
            fs::permissions(p, fs::perms::owner_all, ec);
            return fs::canonical(p).string();
        }
    }
    return std::string();
}

void make_dirs(const std::string &path) {
    std::error_code ec;
    fs::create_directories(path, ec);
}

void remove_tree(const std::string &path) {
    std::error_code ec;
    // make_unique_dir() returns an empty path on failure, and cleaning up after that must do
    // nothing.
    if (!path.empty()) fs::remove_all(path, ec);
}

bool file_exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

void flush_file_systems() { ::sync(); }

bool write_file(const std::string &path, const void *bytes, size_t size) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char *>(bytes), (std::streamsize)size);
    return (bool)out;
}

bool write_file_appending(const std::string &path, const void *bytes, size_t size, size_t first, size_t piece) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const unsigned char *p = static_cast<const unsigned char *>(bytes);
    size_t done = 0;
    bool ok = true;
    while (ok && done < size) {
        // With size 10000, first 4000 and piece 2500 the writes are 4000, 2500, 2500 and 1000
        // bytes. A piece of 0 sends all that is left in one write. After a short write the loop
        // goes on from the bytes really taken.
        size_t n = done == 0 && first > 0 ? first : piece;
        if (n == 0 || n > size - done) n = size - done;
        const ssize_t w = ::write(fd, p + done, n);
        // A signal arrived before any byte was written: the same piece is tried again with done
        // unchanged.
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure too, since the loop would otherwise never
        // advance.
        ok = w > 0;
        if (ok) done += (size_t)w;
    }
    // close() stands first so that the descriptor is released even when a write has failed.
    return ::close(fd) == 0 && ok;
}

bool write_file_atomic(const std::string &path, const std::string &bytes) {
    // The temporary file lies in the same directory, because a rename replaces its target in one
    // step only within a file system.
    const std::string tmp = path + ".part";
    if (!write_file(tmp, bytes.data(), bytes.size())) return false;
    std::error_code ec;
    fs::rename(tmp, path, ec);
    return !ec;
}

// Reads to the end of the stream without asking for a size, as files under /proc report a size of
// 0. A file that cannot be opened gives an empty string, the same as an empty file.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

MemoryStatus memory_status() {
    MemoryStatus m{0, 0};
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        unsigned long long kib = 0;
        // The blank in the format matches any run of white space, tabs included. Lines with
        // another label match nothing, and a field that is not found stays 0.
        if (sscanf(line.c_str(), "VmRSS: %llu kB", &kib) == 1) m.rss_bytes = kib * 1024;
        if (sscanf(line.c_str(), "VmHWM: %llu kB", &kib) == 1) m.peak_bytes = kib * 1024;
    }
    return m;
}

bool reset_peak_memory() {
    // "5" resets the peak resident size to the present one (Linux 4.0 and later).
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    // The kernel sees the "5" only at the flush, so a refusal shows in the stream's state only
    // after it.
    out.flush();
    return (bool)out;
}

CpuTimes cpu_times() {
    struct rusage ru;
    if (::getrusage(RUSAGE_SELF, &ru) != 0) return CpuTimes{0, 0};
    // 2 s and 500 us become 2,000,500,000 ns.
    auto ns = [](const struct timeval &tv) { return (uint64_t)tv.tv_sec * 1000000000ull + (uint64_t)tv.tv_usec * 1000ull; };
    return CpuTimes{ns(ru.ru_utime), ns(ru.ru_stime)};
}

uint64_t heap_in_use_bytes() {
    const struct mallinfo2 m = mallinfo2();
    // Large blocks that malloc maps on their own are counted in hblkhd and not in uordblks, so the
    // sum needs both.
    return (uint64_t)m.uordblks + (uint64_t)m.hblkhd;
}

ChildSet::~ChildSet() { kill_all(); }

bool ChildSet::start(const std::vector<std::string> &args, const std::vector<std::string> &env) {
    const std::string self = wq_self_exe_path();
    // Both arrays hold bare pointers into self, args and env, which stay alive through the spawn.
    // A null pointer ends each of them.
    std::vector<const char *> argv{self.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char *> envp;
    for (const std::string &e : env) envp.push_back(e.c_str());
    envp.push_back(nullptr);
    WQ_Process *p = wq_spawn(self.c_str(), argv.data(), envp.data());
    if (!p) return false;
    m_children.push_back(p);
    return true;
}

bool ChildSet::ended(size_t k, int *code) {
    // A timeout of 0 only polls. An index out of range answers false, just like a child that is
    // still running.
    return k < m_children.size() && wq_process_wait(static_cast<WQ_Process *>(m_children[k]), 0, code) == 0;
}

bool ChildSet::wait_all(int timeout_ms) {
    bool ok = true;
    const uint64_t deadline = now_ns() + (uint64_t)timeout_ms * 1000000ull;
    for (void *c : m_children) {
        const uint64_t now = now_ns();
        // All children share one deadline: with 1000 ms in all and 700 spent on the first, the
        // second gets 300. Once the time is up, the rest are still polled with 0, so that one that
        // has ended in time is not taken for a late one.
        const int left = now >= deadline ? 0 : (int)((deadline - now) / 1000000ull);
        int code = -1;
        if (wq_process_wait(static_cast<WQ_Process *>(c), left, &code) != 0 || code != 0) ok = false;
    }
    return ok;
}

void ChildSet::kill_all() {
    for (void *c : m_children) wq_process_free(static_cast<WQ_Process *>(c));
    // With the list emptied, a second call, such as the destructor's, cannot free a handle twice.
    m_children.clear();
}

std::string find_program(const std::string &name) {
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // For "/usr/bin:/bin", 13 characters long, start takes the values 0, 9 and 14, and 14 ends the
    // loop. Empty entries are skipped.
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        const std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / name;
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate.string();
        }
        start = end + 1;
    }
    return std::string();
}

int run_program(const std::string &program, const std::vector<std::string> &args) {
    std::vector<const char *> argv{program.c_str()};
    for (const std::string &a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    WQ_Process *p = wq_spawn(program.c_str(), argv.data(), nullptr);
    if (!p) return -1;
    int code = -1;
    // After two minutes, or when the wait fails, the answer is -1, whatever the call left in code.
    if (wq_process_wait(p, 120000, &code) != 0) code = -1;
    wq_process_free(p);
    return code;
}

std::string describe_machine(const std::string &path) {
    std::string cpu;
    unsigned cpus = 0;
    {
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            // The model name appears once per logical CPU and the first is kept, while the
            // "processor" lines are counted.
            if (line.compare(0, 10, "model name") == 0 && cpu.empty()) {
                const size_t colon = line.find(':');
                if (colon != std::string::npos) cpu = line.substr(colon + 2);
            }
            if (line.compare(0, 9, "processor") == 0) ++cpus;
        }
    }
    std::string kernel = read_file("/proc/sys/kernel/osrelease");
    while (!kernel.empty() && (kernel.back() == '\n' || kernel.back() == ' ')) kernel.pop_back();

    // The file system of the longest mount point that holds `path`.
    std::string fs_type = "?";
    std::string fs_point;
    {
        std::ifstream in("/proc/mounts");
        std::string dev, point, type;
        std::string rest;
        while (in >> dev >> point >> type) {
            std::getline(in, rest);
            // The match must end at a path boundary: /data holds /data/x but not /database. The
            // root needs its own case because the character after it is not a slash.
            const bool holds = path.compare(0, point.size(), point) == 0 &&
                               (path.size() == point.size() || point == "/" || path[point.size()] == '/');
            // With >= the later of two mounts on the same point wins, which is the one that lies
            // on top.
            if (holds && point.size() >= fs_point.size()) {
                fs_point = point;
                fs_type = type;
            }
        }
    }
    // Other work on the machine moves every figure: the load at the start says how much there was.
    std::string load = read_file("/proc/loadavg");
    // Finds the third space, so that "0.52 0.58 0.59 1/467 12345" keeps just its three averages.
    const size_t cut = load.find(' ', load.find(' ', load.find(' ') + 1) + 1);
    if (cut != std::string::npos) load.resize(cut);
    std::ostringstream s;
    s << (cpu.empty() ? "unknown CPU" : cpu) << ", " << cpus << " CPUs; Linux " << kernel << "; " << fs_type
      << " at " << fs_point << "; load average " << (load.empty() ? "?" : load);
    return s.str();
}

} // namespace wqbench
