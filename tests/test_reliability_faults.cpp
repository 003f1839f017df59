// Faults between two operations of a running process: its index file replaced by
// garbage or cut short, a data file deleted or cut short behind its back. Calls
// fail with their error results or give the right bytes, nothing half-written is
// recorded, the process goes on writing, and the next load is clean.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "helpers/rel_keys.h"
#include "helpers/rel_tree.h"
#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_config.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "v120/cache/cache2/index/file/wq_index_format.h"
#include "v120/cache/cache2/wqcache/wq_module.h"

using namespace wqtest_rel;
namespace fs = std::filesystem;

namespace {

class FaultsInProcess : public ::testing::Test {
protected:
    void SetUp() override {
        wqcfg_set_cache_dir(tmp.sub("cache").c_str());
        root = wq_utf16_to_utf8(wqcfg_get_cache_dir_unicode());
        wq_set_trace_level(0);
        wq_set_trace_hook([](int, const char *, void *) {}, nullptr);
        ASSERT_EQ(0, wqcache_init());
    }
    void TearDown() override {
        wqcache_cleanup();
        wq_set_trace_hook(nullptr, nullptr);
        wqcfg_set_cache_dir(nullptr);
    }

    std::string index_path() const { return root + "/wqcache.idx"; }
    std::string data_path(uint32_t k) const { return key_data_path(root, k); }

    // Opens k for writing and stores its bytes; -1 when the open or the write fails
    // (a failed writer is released).
    int write_key(uint32_t k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 1, &h);
        if (r != Cache_W_Ready) {
            if (h) wqcache_release(h, 0);
            return r == Cache_R_Ready ? 1 : -1;
        }
        std::vector<unsigned char> bytes(key_size(k));
        fill_key_bytes(k, bytes.data(), (uint32_t)bytes.size());
        cache_head head;
        memset(&head, 0, sizeof(head));
        const int32_t w = wqcache_write_raw_data(h, bytes.data(), (uint32_t)bytes.size(), &head);
        EXPECT_EQ(0, wqcache_release(h, 0));
        return w == 0 ? 0 : -1;
    }

    // 1: k opened with its exact bytes; 0: not there or its bytes are gone;
    // anything wrong is a test failure.
    int read_key(uint32_t k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        const int32_t r = wqcache_open(&d, 0, &h);
        int found = 0;
        if (r == Cache_R_Ready || r == Cache_W_Pending) {
            EXPECT_NE(nullptr, h);
            cache_head head;
            unsigned char *data = nullptr;
            if (h && wqcache_read(h, &head, &data) == 0 && data != nullptr) {
                EXPECT_EQ(key_size(k), head.compress_data_size) << "key " << k;
                EXPECT_EQ(0u, wrong_bytes(k, data, head.compress_data_size)) << "key " << k;
                found = 1;
            }
        } else {
            EXPECT_EQ(Cache_Not_Open, r);
            EXPECT_EQ(nullptr, h);
        }
        if (h) {
            EXPECT_EQ(0, wqcache_release(h, 0));
        }
        return found;
    }

    // Every record of the index file is whole and names a key with its size.
    void expect_clean_index(uint32_t keys) {
        const std::string bytes = wqtest::read_file(index_path());
        ASSERT_GE(bytes.size(), (size_t)index_header_size);
        EXPECT_EQ(0u, (bytes.size() - index_header_size) % index_record_size) << bytes.size();
        EXPECT_EQ(index_minor_version, (unsigned char)bytes[4]);
        EXPECT_EQ(index_main_version, (unsigned char)bytes[5]);
        for (size_t pos = index_header_size; pos + index_record_size <= bytes.size(); pos += index_record_size) {
            WQCacheDesc d;
            memcpy(d.file_id, bytes.data() + pos + 1, 32);
            const int64_t k = key_of_desc(d, keys);
            uint32_t size;
            memcpy(&size, bytes.data() + pos + 34, 4);
            EXPECT_GE(k, 0) << "record at " << pos;
            if (k >= 0) {
                EXPECT_EQ(key_size((uint32_t)k), size) << "record at " << pos;
            }
        }
    }

    // After the fault: reads are right or miss, writes of new objects work again
    // after at most one refusal, and a fresh load afterwards is clean.
    void expect_recovers(uint32_t first_new, uint32_t keys) {
        int refused = 0;
        for (uint32_t k = first_new; k < first_new + 6; ++k) {
            const int w = write_key(k);
            if (w < 0) {
                ++refused;
                continue;
            }
            EXPECT_EQ(1, read_key(k)) << "key " << k << " written but not readable";
        }
        EXPECT_LE(refused, 1) << "writes keep failing after the fault";
        printf("refused=%d\n", refused);
        for (uint32_t k = 0; k < first_new + 6; ++k) read_key(k);

        // This process stays usable, and so is the next load.
        ASSERT_EQ(0, wqcache_cleanup());
        ASSERT_EQ(0, wqcache_init());
        expect_clean_index(keys);
        for (uint32_t k = 0; k < first_new + 6; ++k) read_key(k);
        EXPECT_EQ(0, write_key(keys - 1));
        EXPECT_EQ(1, read_key(keys - 1));
        expect_clean_index(keys);
    }

    wqtest::TempDir tmp;
    std::string root;
};

struct IndexFault {
    const char *name;
    // New contents of the index file, made from its old ones.
    std::string (*make)(const std::string &old, std::mt19937 &rng);
};

std::string random_bytes(size_t n, std::mt19937 &rng) {
    std::string s(n, '\0');
    for (auto &c : s) c = (char)rng();
    return s;
}

const IndexFault index_faults[] = {
    {"cut_below_header", [](const std::string &, std::mt19937 &) { return std::string("\x00\x00\x00", 3); }},
    {"cut_to_nothing", [](const std::string &, std::mt19937 &) { return std::string(); }},
    {"cut_mid_record",
     [](const std::string &old, std::mt19937 &) {
         return old.substr(0, index_header_size + 2 * index_record_size + 100);
     }},
    {"cut_at_record",
     [](const std::string &old, std::mt19937 &) {
         return old.substr(0, index_header_size + 2 * index_record_size);
     }},
    {"garbage_same_length",
     [](const std::string &old, std::mt19937 &rng) {
         std::string s = random_bytes(old.size(), rng);
         s[5] = 7;   // never the format version
         return s;
     }},
    {"garbage_longer",
     [](const std::string &old, std::mt19937 &rng) {
         std::string s = random_bytes(old.size() + 1000, rng);
         s[5] = 7;
         return s;
     }},
    {"garbage_records_behind_a_good_header",
     [](const std::string &old, std::mt19937 &rng) {
         return old.substr(0, index_header_size) + random_bytes(old.size() - index_header_size, rng);
     }},
    {"records_shuffled",
     [](const std::string &old, std::mt19937 &rng) {
         std::vector<std::string> recs;
         for (size_t p = index_header_size; p + index_record_size <= old.size(); p += index_record_size)
             recs.push_back(old.substr(p, index_record_size));
         std::shuffle(recs.begin(), recs.end(), rng);
         std::string s = old.substr(0, index_header_size);
         for (auto &r : recs) s += r;
         return s;
     }},
};

class IndexFaults : public FaultsInProcess, public ::testing::WithParamInterface<IndexFault> {};

TEST_P(IndexFaults, RunningProcessGoesOnAndTheNextLoadIsClean) {
    const IndexFault &fault = GetParam();
    std::mt19937 rng(7);
    const uint32_t keys = 40;
    for (uint32_t k = 0; k < 8; ++k) ASSERT_EQ(0, write_key(k));
    // Some held, so that their records are rewritten over the changed file.
    std::vector<void *> held;
    for (uint32_t k = 0; k < 3; ++k) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &h));
        held.push_back(h);
    }

    const std::string old = wqtest::read_file(index_path());
    wqtest::write_file(index_path(), fault.make(old, rng));
    // When the garbage keeps a good header, its records are not ours: the load
    // after it keeps them, so only the fresh index's records are checked.
    const bool foreign_records = strcmp(fault.name, "garbage_records_behind_a_good_header") == 0;

    for (void *h : held) {
        cache_head head;
        unsigned char *data = nullptr;
        if (wqcache_read(h, &head, &data) == 0 && data) {
            const int64_t k = key_of_desc(*wqcache_get_desc(h), keys);
            ASSERT_GE(k, 0);
            EXPECT_EQ(0u, wrong_bytes((uint32_t)k, data, head.compress_data_size));
        }
        wqcache_release(h, 0);
    }
    if (foreign_records) {
        int refused = 0;
        for (uint32_t k = 8; k < 14; ++k) refused += write_key(k) < 0;
        EXPECT_LE(refused, 1);
        for (uint32_t k = 8; k < 14; ++k) read_key(k);
        ASSERT_EQ(0, wqcache_cleanup());
        ASSERT_EQ(0, wqcache_init());
        for (uint32_t k = 0; k < 14; ++k) read_key(k);
        EXPECT_EQ(0, write_key(keys - 1));
        EXPECT_EQ(1, read_key(keys - 1));
        return;
    }
    expect_recovers(8, keys);
}

INSTANTIATE_TEST_SUITE_P(Faults, IndexFaults, ::testing::ValuesIn(index_faults),
                         [](const ::testing::TestParamInfo<IndexFault> &i) { return std::string(i.param.name); });

TEST_F(FaultsInProcess, DataFileDeletedOrCutShortIsLostNeverWrong) {
    for (uint32_t k = 0; k < 12; ++k) ASSERT_EQ(0, write_key(k));
    // Deleted, cut short, emptied, made longer, replaced by a directory.
    fs::remove(data_path(0));
    fs::resize_file(data_path(1), key_size(1) / 2);
    fs::resize_file(data_path(2), 0);
    fs::resize_file(data_path(3), key_size(3) + 100);
    fs::remove(data_path(4));
    fs::create_directory(data_path(4));
    // Opening a lost object still answers pending with no bytes; its last release
    // removes the record (and what is left of the data file), so that the
    // object can be written anew by its one writer.
    for (uint32_t k : {0u, 1u, 2u, 4u}) {
        const WQCacheDesc d = key_desc(k);
        void *h = nullptr;
        ASSERT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &h)) << "key " << k;
        void *again = nullptr;
        EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 1, &again)) << "key " << k;
        EXPECT_EQ(h, again);
        EXPECT_EQ(0, wqcache_release(again, 0));
        EXPECT_EQ(0, wqcache_release(h, 0));
    }
    EXPECT_EQ(8u + 8 * 307, wqtest::read_file(index_path()).size());
    EXPECT_FALSE(fs::exists(data_path(1)));
    EXPECT_FALSE(fs::exists(data_path(2)));
    EXPECT_TRUE(fs::is_directory(data_path(4)));   // not a name the cache made
    EXPECT_EQ(1, read_key(3));   // the bytes it records are all there
    EXPECT_EQ(1, read_key(5));
    for (uint32_t k : {0u, 1u, 2u}) {
        EXPECT_EQ(0, read_key(k));
        EXPECT_EQ(0, write_key(k)) << "key " << k;
        EXPECT_EQ(1, read_key(k)) << "key " << k;
    }
    expect_recovers(12, 40);
}

} // namespace
