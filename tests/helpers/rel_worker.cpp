// A process of the reliability suite. The cache root comes from WQCACHE_DIR, the
// eviction limit from WQCACHE_TEST_FREE_BYTES.
//
//   stress SEED CALLS KEYS RESULT [FLAGS]
//       CALLS random calls through the exported interface over keys 0..KEYS-1
//       (rel_keys.h); every byte that the cache hands out is checked against its
//       key. FLAGS, any of: d (a rare wqcache_delete_dir), l (ends by leaking every
//       handle it holds, then wqcache_cleanup), x (ends without any cleanup),
//       fN (no file of this process grows past N bytes).
//   verify KEYS RESULT [s]
//       A fresh look at the cache after the others ended: the index mutex is free,
//       every record of the index file names one of the keys with its size and
//       flag, every object that opens has its bytes, and no key is still listed
//       for a writer (an open for writing answers 1 or 2, or 3 only for an object
//       whose record stands but whose data file is gone). With s, a data file
//       that is there must hold exactly its record's size.
//
// RESULT receives "name value" lines (rewritten every few dozen calls, so a
// killed worker leaves its counts so far). Exit code: 0, 2 for bad arguments,
// 3 when init failed, 4 when a check failed (wrong bytes or wrong results).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "orb_conf_wqcache.h"
#include "rel_keys.h"
#include "support/test_support.h"
#include "support/util/wq_platform.h"
#include "v120/cache/cache2/index/wq_index_format.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

using namespace wqtest_rel;

namespace {

const uint32_t buffer_size = 1u << 20;   // above every key's size

// Counters of one process, in the order they are written out.
struct Counters {
    std::map<std::string, uint64_t> v;
    void add(const char *name, uint64_t n = 1) { v[name] += n; }
};

Counters g_c;
std::string g_result;

void write_result() {
    const std::string tmp = g_result + ".tmp";
    FILE *f = fopen(tmp.c_str(), "w");
    if (!f) return;
    for (const auto &kv : g_c.v) fprintf(f, "%s %llu\n", kv.first.c_str(), (unsigned long long)kv.second);
    fclose(f);
    // Replaces the last result also on Windows, where rename() refuses an existing target.
    wq_rename_file(wq_utf8_to_utf16(tmp.c_str()).c_str(), wq_utf8_to_utf16(g_result.c_str()).c_str());
}

// A check that failed: counted and written out at once, so that a kill right after
// cannot lose it.
void failed_check(const char *kind, uint64_t n = 1) {
    g_c.add(kind, n);
    write_result();
    fprintf(stderr, "rel_worker %u: %s\n", (unsigned)wq_current_pid(), kind);
}

bool head_matches(uint32_t k, const cache_head &head) {
    return head.compress_data_size == key_size(k) && head.raw_data_size == key_size(k) &&
           head.compress_flag == key_flag(k);
}

// Checks bytes that the cache lent or copied for key k.
void check_bytes(uint32_t k, const unsigned char *data, uint32_t n) {
    g_c.add("bytes_checked", n);
    const uint64_t wrong = wrong_bytes(k, data, n);
    if (wrong != 0 || n != key_size(k)) failed_check("wrong_bytes", wrong != 0 ? wrong : 1);
}

bool same_desc(void *h, uint32_t k) {
    const WQCacheDesc *d = wqcache_get_desc(h);
    const WQCacheDesc want = key_desc(k);
    return d != nullptr && memcmp(d->file_id, want.file_id, 32) == 0;
}

enum State { Writer, Ready, Pending };

struct Held {
    uint32_t key;
    int refs;
    State state;
};

class Stress {
public:
    Stress(uint32_t seed, uint32_t keys, bool may_delete) : m_rng(seed), m_keys(keys), m_may_delete(may_delete)
    {
        m_buffer.resize(buffer_size);
        m_bytes.resize(buffer_size);
    }

    void step()
    {
        g_c.add("calls");
        const uint32_t r = pick(1000);
        if (m_may_delete && r == 0) return delete_dir();
        if (r >= 990) return probe_ended();
        if (m_held.empty() || r < 300 || (m_held.size() < 4 && r < 600)) return open();
        auto it = random_held();
        void *h = it->first;
        Held &held = it->second;
        if (held.state == Writer && pick(10) < 8) return write(h, held);
        if (r < 420) return read(h, held);
        if (r < 520) return read_raw(h, held);
        if (r < 600) return query(h, held);
        if (r < 650) return reference(h, held);
        if (r < 665 && held.state == Ready) return write_again(h, held);
        if (m_held.size() > 24 || r < 900) return release(it, pick(20) == 0);
        return read(h, held);
    }

    // Drops every reference this process holds.
    void release_all()
    {
        while (!m_held.empty()) {
            auto it = m_held.begin();
            g_c.add("calls");
            if (wqcache_release(it->first, 0) != 0) {
                ended(it->first, "release");
                continue;
            }
            if (--it->second.refs == 0) m_held.erase(it);
        }
    }

private:
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(m_rng); }

    // A handle of this process was refused: eviction (or a delete_dir) ended it.
    // Then every export refuses it, for good: its memory stays the index's until
    // cleanup, so its address names no other entry meanwhile.
    void ended(void *h, const char *op)
    {
        auto it = m_held.find(h);
        if (wqcache_get_desc(h) != nullptr) {
            failed_check((std::string("wrong_result_") + op).c_str());
            return;
        }
        if (it != m_held.end()) {
            g_c.add(it->second.state == Writer ? "handles_ended_writer" : "handles_ended");
            m_held.erase(it);
        }
        m_ended.push_back(h);
    }

    // An ended handle stays refused.
    void probe_ended()
    {
        if (m_ended.empty()) return;
        void *h = m_ended[pick((uint32_t)m_ended.size())];
        if (m_held.count(h) != 0) return;   // the same address came back from an open
        cache_head head;
        if (wqcache_reference(h) != -1 || wqcache_query_status(h, &head) != -1)
            failed_check("wrong_result_ended_handle_accepted");
        g_c.add("ended_probes");
    }

    std::map<void *, Held>::iterator random_held()
    {
        auto it = m_held.begin();
        std::advance(it, pick((uint32_t)m_held.size()));
        return it;
    }

    void open()
    {
        // A few hot keys, so that processes meet on the same objects.
        const uint32_t k = pick(4) == 0 ? pick(m_keys < 8 ? m_keys : 8) : pick(m_keys);
        const unsigned char for_write = pick(2) ? 1 : 0;
        const WQCacheDesc d = key_desc(k);
        void *h = (void *)1;
        const int32_t r = wqcache_open(&d, for_write, &h);
        switch (r) {
        case Cache_Not_Open:
            g_c.add("open_absent");
            if (h != nullptr) failed_check("wrong_result_open_handle");
            return;
        case Cache_W_Full:
            g_c.add("open_full");
            if (h != nullptr) failed_check("wrong_result_open_handle");
            return;
        case Cache_R_Ready:
        case Cache_W_Ready:
        case Cache_W_Pending:
            break;
        default:
            g_c.add("fail_open");
            if (h != nullptr) failed_check("wrong_result_open_handle");
            return;
        }
        if (h == nullptr) {
            g_c.add("open_null_handle");
            return;
        }
        if (!same_desc(h, k)) failed_check("wrong_result_desc");
        for (size_t i = 0; i < m_ended.size(); ++i) {
            if (m_ended[i] == h) {
                // Only after a cleanup could an ended entry's memory be reused.
                failed_check("wrong_result_ended_handle_returned");
                m_ended.erase(m_ended.begin() + i);
                break;
            }
        }
        auto it = m_held.find(h);
        if (it != m_held.end()) {
            if (it->second.key != k) failed_check("wrong_result_handle_of_other_key");
            if (r == Cache_W_Ready) failed_check("wrong_result_second_writer");
            it->second.refs += 1;
            if (r == Cache_R_Ready) it->second.state = Ready;
        } else {
            m_held[h] = Held{k, 1, r == Cache_R_Ready ? Ready : r == Cache_W_Ready ? Writer : Pending};
            it = m_held.find(h);
        }
        g_c.add(r == Cache_R_Ready ? "open_ready" : r == Cache_W_Ready ? "open_writer" : "open_pending");
        if (r == Cache_R_Ready) read(h, it->second);
    }

    void write(void *h, Held &held)
    {
        const uint32_t k = held.key;
        const uint32_t size = key_size(k);
        fill_key_bytes(k, m_bytes.data(), size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        int32_t r;
        if (key_uses_head(k)) {
            head.raw_data_size = size;
            head.compress_data_size = size;
            head.compress_flag = key_flag(k);
            head.reserved = 0x5A5A5A5A;
            r = wqcache_write(h, &head, m_bytes.data());
        } else {
            r = wqcache_write_raw_data(h, m_bytes.data(), size, &head);
            if (r == 0 && !head_matches(k, head)) failed_check("wrong_result_write_head");
        }
        if (r == 0) {
            g_c.add("writes");
            held.state = Ready;
            read(h, held);
        } else if (wqcache_get_desc(h) == nullptr) {
            ended(h, "write");
        } else {
            // The entry stays an unwritten writer entry; sometimes it is given up.
            g_c.add("fail_write");
            if (pick(2) == 0) {
                auto it = m_held.find(h);
                release(it, false);
            }
        }
    }

    void write_again(void *h, Held &held)
    {
        const uint32_t size = key_size(held.key);
        fill_key_bytes(held.key, m_bytes.data(), size);
        cache_head head;
        memset(&head, 0, sizeof(head));
        if (wqcache_write_raw_data(h, m_bytes.data(), size, &head) != -1) failed_check("wrong_result_write_again");
        g_c.add("write_again");
        if (wqcache_get_desc(h) == nullptr) ended(h, "write_again");
    }

    void read(void *h, Held &held)
    {
        cache_head head;
        memset(&head, 0, sizeof(head));
        unsigned char *data = nullptr;
        const int32_t r = wqcache_read(h, &head, &data);
        if (r != 0) {
            ended(h, "read");
            return;
        }
        if (data == nullptr) {
            // Nothing lent: not written yet, or the data file is gone.
            g_c.add(held.state == Ready ? "read_lost" : "read_nothing");
            return;
        }
        if (head.compress_data_size == 0 && held.state != Ready) {
            g_c.add("read_nothing");
            return;
        }
        if (!head_matches(held.key, head)) failed_check("wrong_result_read_head");
        check_bytes(held.key, data, head.compress_data_size);
        g_c.add("reads");
    }

    void read_raw(void *h, Held &held)
    {
        uint32_t size = 0;
        const int32_t r = wqcache_read_raw_data(h, m_buffer.data(), &size);
        if (r != 0) {
            if (wqcache_get_desc(h) == nullptr) return ended(h, "read_raw");
            g_c.add(held.state == Ready ? "read_raw_lost" : "read_raw_nothing");
            return;
        }
        if (size == 0 && held.state != Ready) {
            g_c.add("read_raw_nothing");
            return;
        }
        check_bytes(held.key, m_buffer.data(), size);
        g_c.add("raw_reads");
    }

    void query(void *h, Held &held)
    {
        cache_head head;
        memset(&head, 0, sizeof(head));
        const int32_t r = wqcache_query_status(h, &head);
        if (r == Cache_R_Ready) {
            if (!head_matches(held.key, head)) failed_check("wrong_result_query_head");
            if (held.state == Writer) failed_check("wrong_result_query_unwritten_ready");
            held.state = Ready;
            g_c.add("query_ready");
        } else if (r == Cache_W_Pending) {
            g_c.add("query_pending");
        } else {
            ended(h, "query");
        }
    }

    void reference(void *h, Held &held)
    {
        if (held.refs >= 200) return;
        const int32_t r = wqcache_reference(h);
        if (r == -1) return ended(h, "reference");
        if (r != held.refs + 1) failed_check("wrong_result_reference");
        held.refs += 1;
        g_c.add("references");
    }

    // `again`: one more release of a handle whose last reference has just gone,
    // which must be refused or be harmless.
    void release(std::map<void *, Held>::iterator it, bool again)
    {
        void *h = it->first;
        if (wqcache_release(h, (uint32_t)m_rng()) != 0) return ended(h, "release");
        g_c.add("releases");
        if (--it->second.refs > 0) return;
        m_held.erase(it);
        if (again) {
            g_c.add("calls");
            const int32_t r = wqcache_release(h, 0);
            if (r != 0 && r != -1) failed_check("wrong_result_double_release");
            g_c.add("double_releases");
        }
    }

    void delete_dir()
    {
        if (wqcache_delete_dir() != -1) failed_check("wrong_result_delete_dir");
        g_c.add("delete_dirs");
        // Every earlier handle is refused now (nothing was opened in between).
        for (const auto &kv : m_held) {
            if (wqcache_reference(kv.first) != -1) failed_check("wrong_result_handle_after_delete_dir");
            break;
        }
        m_held.clear();
        m_ended.clear();
    }

    std::mt19937 m_rng;
    uint32_t m_keys;
    bool m_may_delete;
    std::map<void *, Held> m_held;
    std::vector<void *> m_ended;
    std::vector<unsigned char> m_buffer;
    std::vector<unsigned char> m_bytes;
};

int run_stress(uint32_t seed, uint32_t calls, uint32_t keys, const std::string &flags)
{
    g_c.add("processes");
    write_result();
    const size_t f = flags.find('f');
    if (f != std::string::npos && wq_limit_file_size(strtoull(flags.c_str() + f + 1, nullptr, 10)) != 0) {
        g_c.add("fail_limit");
        write_result();
        return 2;
    }
    if (f != std::string::npos) g_c.add("file_size_limited");
    if (wqcache_init() != 0) {
        g_c.add("fail_init");
        write_result();
        return 3;
    }
    Stress s(seed, keys, flags.find('d') != std::string::npos);
    for (uint32_t i = 0; i < calls; ++i) {
        s.step();
        if (i % 32 == 31) write_result();
    }
    if (flags.find('x') != std::string::npos) {
        g_c.add("ended_without_cleanup");
        write_result();
        return 0;
    }
    if (flags.find('l') != std::string::npos) {
        g_c.add("leaked_at_cleanup");
    } else {
        s.release_all();
    }
    wqcache_cleanup();
    g_c.add("completed");
    write_result();
    return 0;
}

std::string hex(const unsigned char *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 0x0F];
    }
    return s;
}

// Every record of the index file as it stands.
void check_index_file(const std::string &root, uint32_t keys, bool strict)
{
    const std::string bytes = wqtest::read_file(root + "/wqcache.idx");
    if (bytes.size() < (size_t)index_header_size || (bytes.size() - index_header_size) % index_record_size != 0) {
        failed_check("index_file_misshapen");
        return;
    }
    if ((unsigned char)bytes[4] != index_minor_version || (unsigned char)bytes[5] != index_main_version)
        failed_check("index_file_version");
    for (size_t pos = index_header_size; pos + index_record_size <= bytes.size(); pos += index_record_size) {
        WQCacheDesc d;
        memcpy(d.file_id, bytes.data() + pos + 1, 32);
        const int64_t k = key_of_desc(d, keys);
        uint32_t size;
        memcpy(&size, bytes.data() + pos + 34, 4);
        const uint8_t flag = (uint8_t)bytes[pos + 33];
        g_c.add("records");
        if (k < 0) {
            failed_check("record_of_no_key");
        } else if (size != key_size((uint32_t)k) || flag != key_flag((uint32_t)k)) {
            failed_check("record_half_written");
        } else if (strict) {
            const std::string h = hex(d.file_id, 1);
            const std::string path = root + "/" + h.substr(0, 1) + "/" + h + "/" + hex(d.file_id, 32) + ".dat";
            int64_t on_disk = 0;
            if (wq_stat_size(wq_utf8_to_utf16(path.c_str()).c_str(), &on_disk) != 0) {
                g_c.add("records_without_data_file");
            } else if (on_disk != (int64_t)size) {
                failed_check("record_data_file_of_other_size");
            }
        }
    }
}

int run_verify(uint32_t keys, bool strict)
{
    const char *root = getenv("WQCACHE_DIR");
    if (!root) return 2;
    if (!g_index_mutex.try_lock()) {
        failed_check("mutex_held");
    } else {
        g_index_mutex.unlock();
    }
    if (wqcache_init() != 0) {
        g_c.add("fail_init");
        write_result();
        return 3;
    }
    check_index_file(root, keys, strict);
    std::vector<unsigned char> buffer(buffer_size);
    for (uint32_t k = 0; k < keys; ++k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 1, &h);
        g_c.add("calls");
        if (r == Cache_W_Ready) {
            g_c.add("verify_absent");
        } else if (r == Cache_R_Ready) {
            cache_head head;
            unsigned char *data = nullptr;
            if (wqcache_read(h, &head, &data) != 0 || data == nullptr) {
                failed_check("verify_ready_without_bytes");
            } else {
                if (!head_matches(k, head)) failed_check("wrong_result_read_head");
                check_bytes(k, data, head.compress_data_size);
            }
            uint32_t size = 0;
            if (wqcache_read_raw_data(h, buffer.data(), &size) == 0) check_bytes(k, buffer.data(), size);
            g_c.add("verify_present");
        } else if (r == Cache_W_Pending) {
            cache_head head;
            memset(&head, 0, sizeof(head));
            if (wqcache_query_status(h, &head) == Cache_R_Ready) {
                // Recorded, but its data file is gone: an object lost, not a fault.
                if (!head_matches(k, head)) failed_check("wrong_result_query_head");
                g_c.add("verify_lost");
            } else {
                failed_check("listed_for_dead_writer");
            }
        } else {
            failed_check("verify_open_failed");
        }
        if (h != nullptr && wqcache_release(h, 0) != 0) failed_check("wrong_result_release");
    }
    wqcache_cleanup();
    if (!g_index_mutex.try_lock()) {
        failed_check("mutex_held_after");
    } else {
        g_index_mutex.unlock();
    }
    g_c.add("completed");
    write_result();
    return 0;
}

bool wrong_seen()
{
    for (const auto &kv : g_c.v)
        if (kv.second != 0 && (kv.first.rfind("wrong_", 0) == 0 || kv.first == "mutex_held" ||
                               kv.first == "mutex_held_after" || kv.first == "listed_for_dead_writer" ||
                               kv.first.rfind("record_", 0) == 0 || kv.first.rfind("index_file_", 0) == 0 ||
                               kv.first == "verify_ready_without_bytes" || kv.first == "verify_open_failed"))
            return true;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) return 2;
    const std::string mode = argv[1];
    int code;
    if (mode == "stress" && argc >= 6) {
        g_result = argv[5];
        code = run_stress((uint32_t)strtoul(argv[2], nullptr, 10), (uint32_t)strtoul(argv[3], nullptr, 10),
                          (uint32_t)strtoul(argv[4], nullptr, 10), argc >= 7 ? argv[6] : "");
    } else if (mode == "verify" && argc >= 4) {
        g_result = argv[3];
        code = run_verify((uint32_t)strtoul(argv[2], nullptr, 10), argc >= 5 && strcmp(argv[4], "s") == 0);
    } else {
        return 2;
    }
    if (code == 0 && wrong_seen()) code = 4;
    return code;
}
