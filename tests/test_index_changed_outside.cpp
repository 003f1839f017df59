// An index file changed in place behind the cache's back, between two index
// operations, while the shared block still describes the old one: no step takes
// its bytes for records or writes over them, each says why at level 0 and leaves
// the mark, and the next holder rebuilds the state from the file with a new
// generation.
#include <string.h>
#include "support/index_arrange.h"
#include "support/index_probe.h"

#include "test_refresh_fixture.h"

using namespace wqtest_refresh;

namespace {

class IndexChangedOutside : public IndexTest {
public:
    // Object 3 opened for writing and stored; write_entry's answer.
    int append_object_3() {
        WQCacheDesc d = desc_of(3);
        WQCacheEntry *e = nullptr;
        EXPECT_EQ(Cache_W_Ready, wqtest::open_entry(*idx, &d, 1, &e));
        if (e == nullptr) return -100;
        const std::string bytes = payload_of(3, 10);
        cache_head head;
        memset(&head, 0, sizeof(head));
        EXPECT_EQ(0, e->write_raw_data(&head, 10, (const unsigned char *)bytes.data()));
        return idx->write_entry(e);
    }
    int record_access_2() {
        WQ_Mutex_Hold g(g_index_mutex);
        return WQIndexArrange::record_access(*idx, entry(2));
    }
    // Another process published a new generation; the file under the name is not it.
    int reload_raised() {
        global.local_version_num += 1;
        return refresh();
    }
    int evict_past_limit() {
        global.max_total_file_size = 1;
        return evict();
    }
};

struct ChangeCase {
    const char *name;
    // The file as the change leaves it, from the file as the index wrote it.
    std::string (*change)(const std::string &file);
    // The index step that meets it; its answer.
    int (*step)(IndexChangedOutside &t);
    const char *line;
};

std::string garbage_longer(const std::string &file) {
    std::string g(file.size() + 100, '\0');
    for (size_t i = 0; i < g.size(); ++i) g[i] = (char)(i * 131 + 7);
    g[5] = 7;   // never the format version
    return g;
}
std::string records_swapped(const std::string &file) {
    return file.substr(0, 8) + file.substr(8 + 307, 307) + file.substr(8, 307);
}
std::string other_generation(const std::string &file) {
    std::string f = file;
    f[6] = (char)(f[6] + 7);
    return f;
}

class IndexChangedOutsideTable : public IndexChangedOutside, public ::testing::WithParamInterface<ChangeCase> {};
void PrintTo(const ChangeCase &c, std::ostream *os) { *os << c.name; }

TEST_P(IndexChangedOutsideTable, NoStepTakesOrOverwritesItsBytes) {
    const ChangeCase &c = GetParam();
    write_index({record(1, 10, 100), record(2, 20, 200)}, 5);
    open_index();
    const std::string changed = c.change(wqtest::read_file(index_path()));
    put_file(index_path(), changed);
    const uint32_t generation = global.local_version_num;

    EXPECT_EQ(-1, c.step(*this));
    EXPECT_TRUE(has_line_starting(0, c.line)) << c.line;
    EXPECT_EQ(changed, wqtest::read_file(index_path()));
    EXPECT_EQ(1u, dirty_flag);
    EXPECT_TRUE(wqtest::file_exists(data_path(1)));
    EXPECT_TRUE(wqtest::file_exists(data_path(2)));

    // The next holder rebuilds the state from the file: every process reloads.
    (void)refresh();
    EXPECT_EQ(0u, dirty_flag);
    EXPECT_GT(global.local_version_num, generation);
    EXPECT_TRUE(has_line_starting(0, "WQCacheIndex::recover_index_state an index operation was cut short"));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, IndexChangedOutsideTable,
    ::testing::Values(
        // A dead appender's leftover would carry the file's own header.
        ChangeCase{"append to a longer file of no index", garbage_longer,
                   [](IndexChangedOutside &t) { return t.append_object_3(); },
                   "WQCacheIndex::write_entry index file replaced behind the cache's back"},
        ChangeCase{"access record where another object's record now stands", records_swapped,
                   [](IndexChangedOutside &t) { return t.record_access_2(); },
                   "WQCacheIndex::record_access index file changed (another object's record in this one's place)"},
        ChangeCase{"reload of a file that is not the published generation's", other_generation,
                   [](IndexChangedOutside &t) { return t.reload_raised(); },
                   "WQCacheIndex::reload_map index file replaced behind the cache's back"},
        ChangeCase{"eviction from a file of no index", garbage_longer,
                   [](IndexChangedOutside &t) { return t.evict_past_limit(); },
                   "WQCacheIndex::remove_old_entries_from_index_file index file replaced behind the cache's back"}),
    [](const ::testing::TestParamInfo<ChangeCase> &i) {
        std::string n;
        for (const char *p = i.param.name; *p; ++p) n += isalnum((unsigned char)*p) ? *p : '_';
        return n;
    });

} // namespace
