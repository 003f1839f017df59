// Opens of objects the process already knows, whichever way they run (without
// the index mutex, or the locked way): the trace lines of an open found in the
// entry map, once each and in their order; the record each open leaves, all
// 307 bytes as the access record writes them; and never another object's
// record, whatever was done to the index file in place.
#include <gtest/gtest.h>

#include <string.h>

#include <filesystem>
#include <string>
#include <vector>

#include "api_test_fixture.h"
#include "orb_conf_wqcache.h"
#include "support/test_support.h"
#include "support/util/wq_trace.h"

namespace wqtest_api {
namespace {

const size_t k_record = 307, k_header = 8;
// Fields of a record: mark, file id, flag, size, reserved, opened, time, name.
const size_t k_reserved_at = 38, k_opened_at = 42, k_time_at = 43, k_name_at = 51;

class KnownOpens : public ApiFixture {
public:
    using ApiFixture::data_path;
    int peer(const std::vector<std::string> &commands) { return wqtest::run_helper("api_peer", commands, peer_env()); }
    std::string record(size_t i) const { return wqtest::read_file(index_path()).substr(k_header + i * k_record, k_record); }
    void put_record(size_t i, const std::string &bytes) {
        std::string idx = wqtest::read_file(index_path());
        idx.replace(k_header + i * k_record, k_record, bytes);
        wqtest::write_file(index_path(), idx);
    }

protected:
    // Opens key for reading and releases it; the lines it wrote at level 2.
    std::vector<std::string> open_lines(const std::string &key, int32_t *result) {
        trace.lines.clear();
        wq_set_trace_level(2);
        WQCacheDesc d = key_desc(key);
        void *h = nullptr;
        *result = wqcache_open(&d, 0, &h);
        std::vector<std::string> out;
        for (const wqtest::TraceLine &l : trace.lines) out.push_back(l.text);
        wq_set_trace_level(0);
        if (h) wqcache_release(h, 0);
        return out;
    }
};

size_t count_of(const std::vector<std::string> &lines, const std::string &part) {
    size_t n = 0;
    for (const std::string &l : lines) n += l.find(part) != std::string::npos;
    return n;
}

size_t first_of(const std::vector<std::string> &lines, const std::string &part) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(part) != std::string::npos) return i;
    return lines.size();
}

// Every kind of open of a known object writes "found in entry map", the
// entry's lines of its open, then "record_access": each once, in that order,
// also when its data file went missing (which the locked way reports once).
TEST_F(KnownOpens, TraceLinesOfEveryOpenOfAKnownObject) {
    ASSERT_EQ(0, peer({"init", "write:a:100", "write:b:100", "write:gone:100", "cleanup"}));
    ASSERT_EQ(0, wqcache_init());
    struct Case {
        const char *name;
        const char *key;
        void (*before)(KnownOpens &);
        int32_t result;
    } cases[] = {
        {"first open after the load", "a", nullptr, Cache_R_Ready},
        {"the same object again", "a", nullptr, Cache_R_Ready},
        {"another object after a release", "b", nullptr, Cache_R_Ready},
        {"after another process appended",
         "a",
         [](KnownOpens &t) { EXPECT_EQ(0, t.peer({"init", "write:c:100", "cleanup"})); },
         Cache_R_Ready},
        {"its data file gone",
         "gone",
         [](KnownOpens &t) { std::filesystem::remove(t.data_path("gone")); },
         Cache_W_Pending},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) c.before(*this);
        int32_t result = -1;
        const std::vector<std::string> lines = open_lines(c.key, &result);
        std::string all;
        for (const std::string &l : lines) all += l + "\n";
        EXPECT_EQ(c.result, result);
        EXPECT_EQ(1u, count_of(lines, "WQCacheIndex::open_entry found in entry map")) << all;
        EXPECT_EQ(1u, count_of(lines, "] open, flag = ")) << all;
        EXPECT_EQ(1u, count_of(lines, "WQCacheIndex::record_access")) << all;
        EXPECT_LT(first_of(lines, "found in entry map"), first_of(lines, "] open, flag = ")) << all;
        EXPECT_LT(first_of(lines, "] open, flag = "), first_of(lines, "WQCacheIndex::record_access")) << all;
        EXPECT_EQ(c.result == Cache_R_Ready ? 0u : 1u, count_of(lines, "read_data_from_file open: ")) << all;
        // Only the release after the open ends the entry's use.
        EXPECT_EQ(0u, count_of(lines, "release m_ref_cnt = 0")) << all;
        if (c.result == Cache_R_Ready) {
            EXPECT_LT(first_of(lines, "] open, flag = "), first_of(lines, "read_data_from_file success")) << all;
            EXPECT_LT(first_of(lines, "read_data_from_file success"), first_of(lines, "WQCacheIndex::record_access"))
                << all;
        }
    }
}

// Opens in one process that takes no index mutex leave their records, at the
// next locked operation of another, exactly as the access record of the open
// writes them: all 307 bytes from the entry's state (mark, name included),
// opened, at the open's time; the bytes of the record that differed go.
TEST_F(KnownOpens, RecordsOfOpensAreWholeAsTheAccessRecordWritesThem) {
    ASSERT_EQ(0, peer({"init", "write:a:100", "write:b:100", "cleanup"}));
    const std::string a0 = record(0), b0 = record(1);
    // The record as its write left it, with a mark and a name that differ.
    std::string bent = a0;
    bent[0] = 0x7F;
    for (size_t i = k_name_at; i < k_name_at + 20; ++i) bent[i] = 'x';
    put_record(0, bent);

    const std::string opened = tmp.sub("opened"), go = tmp.sub("go");
    WQ_Process *reader = wqtest::spawn_program(wqtest::helper_path("api_peer"),
                                               {"init", "readable:a:100", "readable:b:100", "signal:" + opened,
                                                "wait:" + go, "end"},
                                               peer_env());
    ASSERT_NE(nullptr, reader);
    ASSERT_TRUE(wqtest::wait_for_file(opened));
    // A locked operation of another process writes what the reader left.
    EXPECT_EQ(0, peer({"init", "write:c:100", "cleanup"}));
    wqtest::write_file(go, "");
    EXPECT_EQ(0, wqtest::finish_process(reader));

    for (const auto &r : {std::make_pair(record(0), a0), std::make_pair(record(1), b0)}) {
        const std::string &now = r.first, &was = r.second;
        EXPECT_EQ((char)1, now[k_opened_at]);
        EXPECT_EQ(std::string(4, '\0'), now.substr(k_reserved_at, 4));
        // Everything but the open's fields is the record as written.
        std::string want = was;
        want.replace(k_reserved_at, 4, std::string(4, '\0'));
        want[k_opened_at] = 1;
        want.replace(k_time_at, 8, now.substr(k_time_at, 8));
        EXPECT_EQ(want, now);
    }
}

// The index file rearranged in place behind the cache's back (two records
// swapped) while an open waits to be written: neither record gets it.
TEST_F(KnownOpens, OpensNeverReachAnotherObjectsRecord) {
    ASSERT_EQ(0, peer({"init", "write:a:100", "write:b:100", "cleanup"}));
    const std::string a0 = record(0), b0 = record(1);
    const std::string opened = tmp.sub("opened"), go = tmp.sub("go");
    WQ_Process *reader = wqtest::spawn_program(
        wqtest::helper_path("api_peer"), {"init", "readable:a:100", "signal:" + opened, "wait:" + go, "cleanup"},
        peer_env());
    ASSERT_NE(nullptr, reader);
    ASSERT_TRUE(wqtest::wait_for_file(opened));
    put_record(0, b0);
    put_record(1, a0);
    wqtest::write_file(go, "");
    EXPECT_EQ(0, wqtest::finish_process(reader));   // its cleanup writes what waits
    EXPECT_EQ(b0, record(0));
    EXPECT_EQ(a0, record(1));
}

} // namespace
} // namespace wqtest_api
