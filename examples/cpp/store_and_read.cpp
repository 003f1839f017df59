// Stores one object in the cache and reads it back, through small RAII
// wrappers around the C interface.
//
//   wqcache_example_cpp [ROOT]
//
// ROOT is the cache root; without it the cache is the one that WQCACHE_DIR
// names, or the user's default cache.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <orb_conf_wqcache.h>

namespace {

// wqcache_init and wqcache_cleanup for the life of main.
class Cache_Module {
public:
    Cache_Module() : m_ok(wqcache_init() == 0) {}
    ~Cache_Module() { wqcache_cleanup(); }
    Cache_Module(const Cache_Module &) = delete;
    Cache_Module &operator=(const Cache_Module &) = delete;
    bool ok() const { return m_ok; }

private:
    bool m_ok;
};

// One open of an object; released when it goes out of scope.
class Cache_Handle {
public:
    Cache_Handle(const WQCacheDesc &desc, bool for_write) : m_status(wqcache_open(&desc, for_write ? 1 : 0, &m_h)) {}
    ~Cache_Handle() {
        if (m_h) wqcache_release(m_h, 0);
    }
    Cache_Handle(const Cache_Handle &) = delete;
    Cache_Handle &operator=(const Cache_Handle &) = delete;
    int status() const { return m_status; }
    void *get() const { return m_h; }

    // For an object that another process is writing: true once it is ready.
    bool wait_ready(std::chrono::milliseconds limit) {
        cache_head head;
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (wqcache_query_status(m_h, &head) == Cache_R_Ready) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

private:
    void *m_h = nullptr;
    int m_status;
};

bool set_root(const char *root) {
#ifdef _WIN32
    return _putenv_s("WQCACHE_DIR", root) == 0;
#else
    return setenv("WQCACHE_DIR", root, 1) == 0;
#endif
}

} // namespace

int main(int argc, char **argv) {
    if (argc > 2 || (argc == 2 && (argv[1][0] == 0 || std::string(argv[1]) == "--help"))) {
        std::cerr << "usage: " << argv[0] << " [ROOT]\n";
        return 2;
    }
    if (argc == 2 && !set_root(argv[1])) {
        std::cerr << "cannot set WQCACHE_DIR\n";
        return 2;
    }
    Cache_Module module;
    if (!module.ok()) {
        std::cerr << "wqcache_init failed\n";
        return 2;
    }

    const std::string key = "examples/cpp/table";
    std::vector<unsigned char> bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<unsigned char>(i));
    WQCacheDesc desc;
    if (wqcache_generate_desc(key.data(), static_cast<uint32_t>(key.size()), desc.file_id) != 0) {
        std::cerr << "wqcache_generate_desc failed\n";
        return 2;
    }

    {
        Cache_Handle writer(desc, true);
        if (writer.status() == Cache_W_Ready) {
            // The head says what the bytes are; compress_flag is the caller's own byte.
            cache_head head = {};
            head.raw_data_size = static_cast<uint32_t>(bytes.size());
            head.compress_data_size = static_cast<uint32_t>(bytes.size());
            head.compress_flag = 0;
            if (wqcache_write(writer.get(), &head, bytes.data()) != 0) {
                std::cerr << "write failed\n";
                return 1;
            }
            std::cout << "stored " << bytes.size() << " bytes under \"" << key << "\"\n";
        } else if (writer.status() == Cache_R_Ready) {
            std::cout << "\"" << key << "\" was cached already\n";
        } else if (writer.status() == Cache_W_Pending) {
            std::cout << "another process is writing \"" << key << "\"; waiting\n";
            if (!writer.wait_ready(std::chrono::seconds(5))) std::cerr << "still not written\n";
        } else {
            std::cerr << "wqcache_open for writing answered " << writer.status() << "\n";
            return 1;
        }
    }

    Cache_Handle reader(desc, false);
    cache_head head = {};
    if (reader.status() != Cache_R_Ready || wqcache_query_status(reader.get(), &head) != Cache_R_Ready) {
        std::cerr << "\"" << key << "\" is not readable (open answered " << reader.status() << ")\n";
        return 1;
    }
    // A copy into a buffer of the caller's, as large as the head says.
    std::vector<unsigned char> copy(head.raw_data_size);
    uint32_t size = 0;
    if (copy.empty() || wqcache_read_raw_data(reader.get(), copy.data(), &size) != 0 || size != bytes.size() ||
        std::memcmp(copy.data(), bytes.data(), bytes.size()) != 0) {
        std::cerr << "reading \"" << key << "\" back failed\n";
        return 1;
    }
    std::cout << "read back " << size << " bytes, all as written\n";
    return 0;
}
