// What the benchmark needs of the machine besides the stores: a clock shared by all
// processes, directories and small files, this process's memory, copies of this
// program, and a few facts for the report.
#ifndef WQ_BENCH_OS_H
#define WQ_BENCH_OS_H

#include <stdint.h>
#include <string>
#include <vector>

namespace wqbench {

// Monotonic nanoseconds; the same clock in every process of the machine.
uint64_t now_ns();
void sleep_ms(unsigned ms);

// A new, empty directory under `parent`, named in canonical form.
std::string make_unique_dir(const std::string &parent, const std::string &prefix);
void make_dirs(const std::string &path);
void remove_tree(const std::string &path);
bool file_exists(const std::string &path);
// Writes back every file system's dirty data (between runs, never inside one).
void flush_file_systems();
// Written under a temporary name and renamed, so that a reader that polls for
// the file never sees half of it.
bool write_file_atomic(const std::string &path, const std::string &bytes);
bool write_file(const std::string &path, const void *bytes, size_t size);
// Writes the file as a program that appends to it would: `first` bytes in one
// write, then one write of `piece` bytes after another, each straight to the
// system. The page cache then holds the file in the small pages that such appends
// make, not in the large ones that one big write may get, and a later small write
// inside it costs what it costs in a live index.
bool write_file_appending(const std::string &path, const void *bytes, size_t size, size_t first, size_t piece);
std::string read_file(const std::string &path);

// This process's resident memory now and its peak since start or the last reset.
struct MemoryStatus {
    uint64_t rss_bytes;
    uint64_t peak_bytes;
};
MemoryStatus memory_status();
// Starts the peak over from the resident memory of now; false when the system
// cannot (the peak then counts from the start of the process).
bool reset_peak_memory();
// CPU time this process has used so far, in user and in system mode (all its
// threads), from getrusage(RUSAGE_SELF).
struct CpuTimes {
    uint64_t user_ns;
    uint64_t sys_ns;
};
CpuTimes cpu_times();
// Bytes the allocator has handed out and not got back (mapped blocks included).
uint64_t heap_in_use_bytes();

// Starts copies of this program with `args` (after the program name) and the extra
// "NAME=value" entries `env`, through the project's spawn helper.
class ChildSet {
public:
    ChildSet() {}
    ~ChildSet();
    ChildSet(const ChildSet &) = delete;
    ChildSet &operator=(const ChildSet &) = delete;
    bool start(const std::vector<std::string> &args, const std::vector<std::string> &env);
    // True once child k has ended; its exit code in *code.
    bool ended(size_t k, int *code);
    // Waits for all; true when each ended with exit code 0 within timeout_ms.
    bool wait_all(int timeout_ms);
    void kill_all();
    size_t size() const { return m_children.size(); }

private:
    std::vector<void *> m_children;
};

// Full path of a program found on PATH; empty when there is none.
std::string find_program(const std::string &name);
// Runs a program to its end; its exit code, or -1.
int run_program(const std::string &program, const std::vector<std::string> &args);

// A line about the machine, the file system of `path` and the build.
std::string describe_machine(const std::string &path);

} // namespace wqbench

#endif
