// The global pending list over slots of this process's own memory: its order of
// slots, its capacity, and the slots of writers that no longer exist.
// (Owner marks across real processes: test_shared_data.cpp.)
#include <gtest/gtest.h>

#include <string.h>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_platform.h"
#include "support/util/wq_trace.h"
#include "test_util_child.h"
#include "v120/cache/cache2/shared/wq_shared_data.h"

namespace {

// Repeats the tag over the whole id, so "A" gives 32 times the same letter. The tag must not be
// empty, as its length is the divisor.
WQCacheDesc desc_of(const std::string &tag) {
    WQCacheDesc d;
    for (size_t i = 0; i < sizeof(d.file_id); ++i) d.file_id[i] = (unsigned char)tag[i % tag.size()];
    return d;
}

// Puts n in the first four bytes and a fixed filler in the rest, so different numbers give
// different ids; fill() relies on that.
WQCacheDesc desc_of(uint32_t n) {
    WQCacheDesc d;
    memset(&d, 0x5C, sizeof(d));
    memcpy(d.file_id, &n, sizeof(n));
    return d;
}

// Collects trace lines while it lives. The hook holds this object's address, so the object must
// stay where it is, and the destructor unhooks it before lines goes away.
struct TraceCapture {
    static void hook(int, const char *text, void *ctx) { static_cast<TraceCapture *>(ctx)->lines.push_back(text); }
    TraceCapture() {
        wq_set_trace_level(2);
        wq_set_trace_hook(hook, this);
    }
    ~TraceCapture() { wq_set_trace_hook(nullptr, nullptr); }
    bool saw(const char *text) const {
        for (const auto &l : lines)
            if (l.find(text) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> lines;
};

class PendingList : public ::testing::Test {
protected:
    // This process holds owner place 3; place 5 is another attachment's.
    PendingList() {
        // Two attachments of one segment: this one, and "another" whose marks
        // are held or not (the kernel's lock is what tells, never a process id).
        const std::string name = "wqtest_pending_" + std::to_string((unsigned long)wq_current_pid());
        bool created = false;
        void *s = nullptr, *r = nullptr;
        mine = wq_shared_attach(name.c_str(), 4096, 4096, &created, &s, &r);
        others = wq_shared_attach(name.c_str(), 4096, 4096, &created, &s, &r);
        self.segment = mine;
        header->capacity = cache_shared_slots;
        header->owners[3].serial = 11;
        header->owners[3].mark.pid = wq_current_pid();
        header->owners[5].serial = 12;
        self.place = 3;
        self.serial = 11;
    }
    ~PendingList() {
        wq_shared_detach(others);
        wq_shared_detach(mine);
    }
    // Makes place k the attachment of another, live or ended: its mark taken by
    // the other attachment (as the system holds it: a lock, or a live process
    // that the recorded mark names), or given back.
    wq_slot_owner other_owner(bool live, uint32_t k = 5) {
        wq_shared_mark m;
        memset(&m, 0, sizeof m);
        if (live) {
            EXPECT_TRUE(wq_shared_take_mark(others, k, nullptr, &m));
        } else {
            wq_shared_drop_mark(others, k);
        }
        header->owners[k].mark = m;
        return wq_slot_owner{k, header->owners[k].serial};
    }
    void expect_own(uint32_t i) {
        EXPECT_EQ(3u, header->slot_owner[i].place) << "slot " << i;
        EXPECT_EQ(11u, header->slot_owner[i].serial) << "slot " << i;
    }

    // Reads the slot whether or not it is below count, so tests can also see the bytes a removal
    // leaves behind.
    std::string slot(uint32_t i) const { return std::string((const char *)slots[i].file_id, 32); }
    std::string tag_bytes(const std::string &tag) const {
        WQCacheDesc d = desc_of(tag);
        return std::string((const char *)d.file_id, 32);
    }
    void fill() {
        // Adds append, so descriptor i ends up in slot i; the tests use this to pick a slot by
        // number.
        for (uint32_t i = 0; i < cache_shared_slots; ++i) {
            WQCacheDesc d = desc_of(i);
            list.add(&d);
        }
        ASSERT_EQ((uint32_t)cache_shared_slots, header->count);
    }

    std::unique_ptr<wq_pending_header> header{new wq_pending_header()};
    std::vector<WQCacheDesc> slots = std::vector<WQCacheDesc>(cache_shared_slots);
    void *base = slots.data();
    WQ_Shared_Segment *mine = nullptr, *others = nullptr;
    WQSharedAttachment self;
    WQSharedPendingList list{header.get(), &base, &self};
};

} // namespace

TEST_F(PendingList, OperationsMoveTheLastSlotIntoTheHole) {
    struct Step {
        char op;             // 'a' add, 'r' remove
        const char *tag;
        uint32_t count;
        const char *raw;     // tags of slots 0..2, used or not ('.' never written)
    } steps[] = {
        {'r', "A", 0, "..."}, // fresh list: nothing to remove
        {'a', "A", 1, "A.."},
        {'a', "B", 2, "AB."},
        {'a', "C", 3, "ABC"},
        {'r', "A", 2, "CBC"}, // C moved into A's slot; its old slot keeps its bytes
        {'r', "B", 1, "CBC"}, // last slot: no copy
        {'r', "X", 1, "CBC"}, // absent: no change
        {'r', "C", 0, "CBC"},
        {'r', "C", 0, "CBC"},
        {'a', "D", 1, "DBC"},
    };
    // The slot vector starts zeroed, so a slot nobody has written compares equal to 32 zero bytes.
    const std::string never(32, '\0');
    for (const Step &s : steps) {
        SCOPED_TRACE(std::string(1, s.op) + s.tag);
        WQCacheDesc d = desc_of(s.tag);
        if (s.op == 'a') {
            ASSERT_FALSE(list.find(&d));
            list.add(&d);
        } else {
            list.remove(d.file_id);
        }
        EXPECT_EQ(s.count, header->count);
        for (uint32_t i = 0; i < 3; ++i) {
            std::string want = s.raw[i] == '.' ? never : tag_bytes(std::string(1, s.raw[i]));
            EXPECT_EQ(want, slot(i)) << "slot " << i;
        }
        for (uint32_t i = 0; i < header->count; ++i) {
            EXPECT_TRUE(list.find(&slots[i])) << "slot " << i;
            expect_own(i);
        }
        // A removed tag must not be found even where its bytes remain: after C goes, slots 0 and 2
        // still hold them, but count is 0.
        EXPECT_EQ(s.op == 'a', list.find(&d));
    }
}

TEST_F(PendingList, OwnerMovesWithItsSlot) {
    for (const char *t : {"A", "B", "C"}) {
        WQCacheDesc d = desc_of(t);
        list.add(&d);
    }
    header->slot_owner[2] = other_owner(true);  // C's owner: another attachment
    WQCacheDesc a = desc_of("A");
    list.remove(a.file_id);
    ASSERT_EQ(2u, header->count);
    EXPECT_EQ(tag_bytes("C"), slot(0));
    EXPECT_EQ(5u, header->slot_owner[0].place);
    EXPECT_EQ(12u, header->slot_owner[0].serial);
    expect_own(1);
}

TEST_F(PendingList, FullAtCapacityAndRoomAgainAfterOneRemoval) {
    TraceCapture trace;
    fill();
    EXPECT_TRUE(list.is_full());

    WQCacheDesc extra = desc_of("extra");
    EXPECT_FALSE(list.find(&extra));
    // Adding to a full list fails the assertion, which is only traced, and leaves list and count
    // as they were.
    list.add(&extra);
    EXPECT_TRUE(trace.saw("!is_full()"));
    EXPECT_EQ((uint32_t)cache_shared_slots, header->count);
    EXPECT_FALSE(list.find(&extra));

    // Descriptor 100 sits in slot 100; its removal brings the last slot's descriptor there and
    // frees the last slot for the new one.
    WQCacheDesc hundredth = desc_of(100u);
    list.remove(hundredth.file_id);
    EXPECT_FALSE(list.is_full());
    WQCacheDesc last = desc_of(cache_shared_slots - 1);
    EXPECT_EQ(0, memcmp(slots[100].file_id, last.file_id, 32));
    list.add(&extra);
    EXPECT_TRUE(list.find(&extra));
    EXPECT_TRUE(list.is_full());
}

TEST_F(PendingList, UnmappedSegmentIsFullAndEmpty) {
    TraceCapture trace;
    WQCacheDesc a = desc_of("A");
    list.add(&a);
    ASSERT_TRUE(list.find(&a));

    // The list reads the segment address of the moment, not the one it was given.
    base = nullptr;
    // Without slots the list claims to be full, so nobody adds, and finds nothing, so nobody reads
    // through the null address. The count of 1 stays for when the address returns.
    EXPECT_TRUE(list.is_full());
    EXPECT_FALSE(list.find(&a));
    list.remove(a.file_id);
    WQCacheDesc b = desc_of("B");
    list.add(&b);
    EXPECT_TRUE(trace.saw("!is_full()"));
    EXPECT_EQ(1u, header->count);

    base = slots.data();
    EXPECT_TRUE(list.find(&a));
    EXPECT_FALSE(list.find(&b));
}

TEST_F(PendingList, CountBeyondTheSlotsIsNeverFollowed) {
    // Another process could leave any value in the shared count.
    header->count = 0xFFFFFFF0u;
    WQCacheDesc a = desc_of("A");
    // The descriptor is not listed, so a search trusting the count would run far past the slot
    // array.
    EXPECT_FALSE(list.find(&a));
    list.remove(a.file_id);
    EXPECT_TRUE(list.is_full());
}

// Whether a slot's writer lives, by what the slot and the owner table say. find
// and is_full only look; reap_dead_owners takes off what has ended.
TEST_F(PendingList, OwnerStatesDecideFindAndReap) {
    struct Case {
        const char *name;
        std::function<wq_slot_owner()> owner;
        bool alive;
    } cases[] = {
        {"own attachment", [&] { return self.as_owner(); }, true},
        {"no owner recorded", [&] { return wq_slot_owner{wq_owner_none, 0}; }, true},
        {"live attachment", [&] { return other_owner(true); }, true},
        {"ended attachment (also when its process id is reused or unreaped)", [&] { return other_owner(false); },
         false},
        {"place freed", [&] { header->owners[5].serial = 0; return wq_slot_owner{5, 12}; }, false},
        {"place taken over", [&] { return wq_slot_owner{5, 9}; }, false},
        {"own place, older serial", [&] { return wq_slot_owner{3, 10}; }, false},
        {"place out of range", [&] { return wq_slot_owner{wq_shared_owner_places, 12}; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        header->count = 0;
        header->owners[5].serial = 12;
        WQCacheDesc a = desc_of("A"), b = desc_of("B");
        list.add(&a);
        list.add(&b);
        header->slot_owner[0] = c.owner();
        EXPECT_EQ(c.alive, list.find(&a));
        EXPECT_FALSE(list.is_full());
        EXPECT_EQ(2u, header->count);  // looking changes nothing
        EXPECT_EQ(c.alive ? 2u : 1u, list.live_count());
        EXPECT_EQ(c.alive ? 0u : 1u, list.reap_dead_owners());
        EXPECT_EQ(c.alive ? 2u : 1u, header->count);
        EXPECT_TRUE(list.find(&b));
        EXPECT_EQ(c.alive, list.find(&a));
    }
}

TEST_F(PendingList, AddTakesOverTheSlotAnEndedWriterLeft) {
    for (const char *t : {"A", "B"}) {
        WQCacheDesc d = desc_of(t);
        list.add(&d);
    }
    // Serial 9 does not match the 12 in the table, so find passes over A although its bytes are
    // still in slot 0.
    header->slot_owner[0] = wq_slot_owner{5, 9};  // A's writer ended without taking it off
    WQCacheDesc a = desc_of("A");
    ASSERT_FALSE(list.find(&a));
    // The new writer takes slot 0 over instead of appending, which would have listed A twice and
    // raised count to 3.
    list.add(&a);
    EXPECT_EQ(2u, header->count);  // listed once
    EXPECT_EQ(tag_bytes("A"), slot(0));
    expect_own(0);
    EXPECT_TRUE(list.find(&a));
}

TEST_F(PendingList, FullListStaysFullUntilReaped) {
    fill();
    const uint32_t dead_slots[] = {0, 5, 100, cache_shared_slots - 1};
    for (uint32_t i : dead_slots) header->slot_owner[i] = wq_slot_owner{5, 12};
    (void)other_owner(false, 5);
    header->owners[6] = header->owners[5];
    (void)other_owner(true, 6);  // another attachment that lives, between ended ones
    for (uint32_t i : {6u, 7u, 8u}) header->slot_owner[i] = wq_slot_owner{6, 12};

    EXPECT_TRUE(list.is_full());
    EXPECT_EQ((uint32_t)cache_shared_slots, header->count);
    EXPECT_EQ(4u, list.reap_dead_owners());
    EXPECT_FALSE(list.is_full());
    EXPECT_EQ(cache_shared_slots - 4, header->count);
    for (uint32_t i = 0; i < header->count; ++i) ASSERT_NE(5u, header->slot_owner[i].place) << i;
    for (uint32_t i : {6u, 7u, 8u}) EXPECT_EQ(6u, header->slot_owner[i].place) << i;
    for (uint32_t i : dead_slots) {
        WQCacheDesc d = desc_of(i);
        EXPECT_FALSE(list.find(&d)) << i;
    }
    WQCacheDesc kept = desc_of(6u);
    EXPECT_TRUE(list.find(&kept));
}
