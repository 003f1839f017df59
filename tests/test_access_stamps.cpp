// The shared table of access stamps: more records than places are stamped as
// long as flushes make room, and a flush hands each record out once with its
// latest time.
#include <stdlib.h>
#include <map>
#include <memory>
#include <vector>
#include <gtest/gtest.h>

#include "v120/cache/cache2/index/file/wq_index_format.h"
#include "v120/cache/cache2/shared/wq_access_stamps.h"

namespace {

const uint32_t generation = 3;
const int64_t t0 = 1800000000;

uint32_t offset_of(uint32_t record) { return index_header_size + record * index_record_size; }

struct Flushed {
    std::map<uint32_t, int64_t> times;   // offset -> time written
    size_t calls = 0;
};

void write_all(void *context, wq_access_write *writes, size_t count) {
    Flushed *f = static_cast<Flushed *>(context);
    f->calls += 1;
    for (size_t i = 0; i < count; ++i) {
        f->times[writes[i].offset] = writes[i].access_time;
        writes[i].written = true;
    }
}

struct TableDeleter {
    void operator()(wq_access_stamps *t) const { free(t); }
};

TEST(AccessStamps, FlushedStampsMakeRoomForOtherRecords) {
    std::unique_ptr<wq_access_stamps, TableDeleter> table(
        static_cast<wq_access_stamps *>(calloc(1, sizeof(wq_access_stamps))));
    ASSERT_NE(nullptr, table);
    WQAccessStamps stamps(table.get(), index_header_size, index_record_size);
    const uint32_t places = wq_access_stamp_places, more = places + places / 4;

    uint32_t taken = 0;
    for (uint32_t r = 0; r < more; ++r) taken += stamps.stamp(offset_of(r), generation, t0) ? 1 : 0;
    EXPECT_EQ(places, taken);   // every place waits: the rest finds none
    EXPECT_FALSE(stamps.stamp(offset_of(more), generation, t0));

    Flushed first;
    EXPECT_EQ(places, stamps.flush(generation, write_all, &first));
    EXPECT_EQ(places, first.times.size());
    EXPECT_FALSE(stamps.waiting());

    // The records that found no place before take the flushed ones now.
    for (uint32_t r = places; r < more; ++r) {
        ASSERT_TRUE(stamps.stamp(offset_of(r), generation, t0 + 1)) << r;
    }
    // One record stamped again later: written once, with the later time.
    ASSERT_TRUE(stamps.stamp(offset_of(more - 1), generation, t0 + 9));
    Flushed second;
    EXPECT_EQ(more - places, stamps.flush(generation, write_all, &second));
    EXPECT_EQ(1u, second.calls);
    ASSERT_EQ(more - places, second.times.size());
    for (uint32_t r = places; r < more - 1; ++r) EXPECT_EQ(t0 + 1, second.times[offset_of(r)]) << r;
    EXPECT_EQ(t0 + 9, second.times[offset_of(more - 1)]);
}

// The count of waiting places lives in shared memory beside processes that die
// between changing a place and the count, and in a state file that may be
// damaged: whatever it says, one flush writes every waiting stamp, and the
// count neither wraps nor keeps the opens on the locked way afterwards.
TEST(AccessStamps, CountThatNoPlaceBacksIsMendedByTheFlush) {
    struct Case {
        const char *what;
        uint32_t stamped;   // records stamped
        uint32_t count;     // the count as found afterwards
    } cases[] = {
        {"a stamping process died before counting", 2, 1},
        {"a flushing process died before counting down", 1, 3},
        {"a damaged count", 1, 0xFFFFFFFFu},
        {"counted, none waits", 0, 5},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<wq_access_stamps, TableDeleter> table(
            static_cast<wq_access_stamps *>(calloc(1, sizeof(wq_access_stamps))));
        ASSERT_NE(nullptr, table);
        WQAccessStamps stamps(table.get(), index_header_size, index_record_size);
        for (uint32_t r = 0; r < c.stamped; ++r) ASSERT_TRUE(stamps.stamp(offset_of(r), generation, t0));
        table->unflushed = c.count;
        table->oldest_unflushed = t0;

        Flushed flushed;
        EXPECT_EQ(c.stamped, stamps.flush(generation, write_all, &flushed));
        EXPECT_EQ(c.stamped, flushed.times.size());
        (void)stamps.flush(generation, write_all, &flushed);   // finds none waiting
        EXPECT_EQ(0u, table->unflushed);
        EXPECT_FALSE(stamps.waiting());
        EXPECT_FALSE(stamps.overdue(t0 + 60));

        // Counting goes on from there as for a table never damaged.
        ASSERT_TRUE(stamps.stamp(offset_of(7), generation, t0 + 61));
        EXPECT_EQ(1u, table->unflushed);
        EXPECT_TRUE(stamps.overdue(t0 + 62));
    }
}

} // namespace
