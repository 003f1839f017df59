// The exported interface as a caller uses it: module state, open results and
// their handle slots, the life of a handle, and what every export refuses.
#include <filesystem>

#include "api_test_fixture.h"

namespace wqtest_api {
namespace {

// Every export that takes a handle refuses h.
void expect_every_handle_call_refused(void *h) {
    // The checks are non-fatal, so one wrong answer does not hide the others. The release goes
    // last: were it accepted by mistake, the calls before it would still have seen the handle with
    // its count untouched.
    cache_head head;
    memset(&head, 0, sizeof(head));
    unsigned char *data = nullptr;
    unsigned char buf[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t size = 0;
    EXPECT_EQ(nullptr, wqcache_get_desc(h));
    EXPECT_EQ(-1, wqcache_query_status(h, &head));
    EXPECT_EQ(-1, wqcache_read(h, &head, &data));
    EXPECT_EQ(-1, wqcache_read_raw_data(h, buf, &size));
    EXPECT_EQ(-1, wqcache_write(h, &head, buf));
    EXPECT_EQ(-1, wqcache_write_raw_data(h, buf, 8, &head));
    EXPECT_EQ(-1, wqcache_reference(h));
    EXPECT_EQ(-1, wqcache_release(h, 0));
}

// Adds no setup of its own, because these tests are about the module's state: they start before
// wqcache_init and call init and cleanup themselves.
class ApiModule : public ApiFixture {};

TEST_F(ApiModule, NotInitialisedAnswers) {
    WQCacheDesc d = key_desc("k");
    // The slot starts non-null, so finding null afterwards proves that the refused open cleared
    // it.
    void *h = &d;
    EXPECT_EQ(-1, wqcache_open(&d, 1, &h));
    EXPECT_EQ(nullptr, h);

    // The address of a real object is passed as the handle, so a plain null check cannot be what
    // refuses it. Cleanup and digest generation are the two calls here that succeed without an
    // index.
    expect_every_handle_call_refused(&d);
    EXPECT_EQ(-1, wqcache_delete_dir());
    EXPECT_EQ(0, wqcache_cleanup());
    EXPECT_EQ(0, wqcache_generate_desc("abc", 3, d.file_id));
    EXPECT_FALSE(wqtest::file_exists(index_path()));   // nothing touched the root
}

// The length alone decides what is hashed: "abc" with length 0 gives the same digest as the empty
// string, and a terminating zero is not looked for.
TEST_F(ApiModule, GenerateDescIsSha256OfTheKey) {
    struct Case {
        const char *data;
        uint32_t length;
        const char *digest;
    } cases[] = {
        {"abc", 3, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", 0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    };
    for (const Case &c : cases) {
        WQCacheDesc d;
        EXPECT_EQ(0, wqcache_generate_desc(c.data, c.length, d.file_id));
        EXPECT_EQ(c.digest, hex_of(d.file_id, 32));
    }

    WQCacheDesc d;
    // The 0x77 filling makes a partial write visible: after the refused calls all 32 bytes must
    // still hold it. Null data is refused even with length 0, unlike the empty string above, which
    // is valid input.
    memset(&d, 0x77, sizeof(d));
    EXPECT_EQ(-1, wqcache_generate_desc(nullptr, 3, d.file_id));
    EXPECT_EQ(-1, wqcache_generate_desc(nullptr, 0, d.file_id));
    EXPECT_EQ(-1, wqcache_generate_desc("abc", 3, nullptr));
    for (unsigned char b : d.file_id) EXPECT_EQ(0x77, b);
}

// A repeated init returns 0 although it logs a level-0 line, so the return value does not tell
// whether an index was created. The handle made before it still answers, which it would not if the
// index had been replaced.
TEST_F(ApiModule, SecondInitKeepsTheFirstIndex) {
    ASSERT_EQ(0, wqcache_init());
    void *h = write_new("kept", 10);
    EXPECT_EQ(0, wqcache_init());
    EXPECT_TRUE(has_line(0, "wqcache: wqcache module initialize shared data failed, g_index is not null."));
    EXPECT_NE(nullptr, wqcache_get_desc(h));
    EXPECT_EQ(0, wqcache_release(h, 0));
}

TEST_F(ApiModule, CacheRootLongerThan181UnitsIsRefused) {
    for (size_t length : {size_t(181), size_t(182)}) {
        SCOPED_TRACE(length);
        std::string dir = tmp.path() + "/";
        dir += std::string(length - dir.size(), 'r');
        ASSERT_EQ(length, dir.size());
        wqcfg_set_cache_dir(dir.c_str());
        // Too long, it is refused before any of it is made.
        ASSERT_EQ(length == 181 ? length : 0u, wq_u16len(wqcfg_get_cache_dir_unicode()));
        lines.clear();

        if (length == 181) {
            ASSERT_EQ(0, wqcache_init());
            WQCacheDesc d = key_desc("fits");
            void *h = nullptr;
            EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
            EXPECT_EQ(0, wqcache_release(h, 0));
            EXPECT_EQ(0, wqcache_cleanup());
        } else {
            EXPECT_EQ(-1, wqcache_init());
            EXPECT_TRUE(has_line(0, "wqcache: cache root " + dir + " is longer than 181 characters"));
            EXPECT_FALSE(wqtest::file_exists(dir));
            WQCacheDesc d = key_desc("fits");
            void *h = nullptr;
            EXPECT_EQ(-1, wqcache_open(&d, 1, &h));   // still not initialised
            EXPECT_FALSE(wqtest::file_exists(dir + "/wqcache.idx"));
        }
    }
}

// Separates what belongs to the module's run from what is on disk: the handle dies with cleanup
// although it was never released, while the object written through it is found again by the next
// init.
TEST_F(ApiModule, CleanupEndsHandlesAndInitStartsAgain) {
    ASSERT_EQ(0, wqcache_init());
    void *h = write_new("again", 16);
    EXPECT_EQ(0, wqcache_cleanup());
    EXPECT_EQ(nullptr, wqcache_get_desc(h));
    EXPECT_EQ(-1, wqcache_release(h, 0));

    ASSERT_EQ(0, wqcache_init());
    WQCacheDesc d = key_desc("again");
    void *h2 = nullptr;
    // Opened with flag 0, an unknown object would give Cache_Not_Open; Cache_R_Ready therefore
    // shows that the record outlived the cleanup.
    EXPECT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &h2));
    EXPECT_EQ(key_bytes("again", 16), bytes_of(h2));
    EXPECT_EQ(0, wqcache_release(h2, 0));
}

class ApiOpen : public ApiFixture {
protected:
    // The base part has to run first, as it sets the root that wqcache_init then uses.
    void SetUp() override {
        ApiFixture::SetUp();
        ASSERT_EQ(0, wqcache_init());
    }
};

TEST_F(ApiOpen, EachResultWithItsHandleSlot) {
    WQCacheDesc d = key_desc("object");
    EXPECT_EQ(-1, wqcache_open(&d, 1, nullptr));

    void *slot = &d;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(nullptr, 1, &slot));
    EXPECT_EQ(nullptr, slot);
    slot = &d;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &slot));
    EXPECT_EQ(nullptr, slot);

    void *writer = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 7, &writer));   // any non-zero flag writes
    ASSERT_NE(nullptr, writer);
    const WQCacheDesc *own = wqcache_get_desc(writer);
    ASSERT_NE(nullptr, own);
    EXPECT_NE(&d, own);
    EXPECT_EQ(0, memcmp(own->file_id, d.file_id, 32));

    void *second = nullptr;
    void *third = nullptr;
    EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &second));
    EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 1, &third));
    EXPECT_EQ(writer, second);
    EXPECT_EQ(writer, third);
    cache_head head;
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(second, &head));
    EXPECT_EQ(-1, wqcache_query_status(second, nullptr));

    const std::string bytes = key_bytes("object", 300);
    ASSERT_EQ(0, wqcache_write_raw_data(writer, (const unsigned char *)bytes.data(), 300, &head));
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(Cache_R_Ready, wqcache_query_status(second, &head));
    EXPECT_EQ(300u, head.raw_data_size);
    EXPECT_EQ(300u, head.compress_data_size);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, wqcache_release(writer, (uint32_t)i * 1000));
    EXPECT_EQ(own, wqcache_get_desc(writer));   // known after its last release

    // Known objects open ready whatever the flag says, with the same handle.
    void *reader = nullptr;
    EXPECT_EQ(Cache_R_Ready, wqcache_open(&d, 1, &reader));
    EXPECT_EQ(writer, reader);
    EXPECT_EQ(bytes, bytes_of(reader));
    std::string raw(300, '\0');
    uint32_t size = 0;
    EXPECT_EQ(0, wqcache_read_raw_data(reader, (unsigned char *)&raw[0], &size));
    EXPECT_EQ(300u, size);
    EXPECT_EQ(bytes, raw);
    EXPECT_EQ(0, wqcache_release(reader, 0));

    // Its data file gone: pending, with a handle to release.
    std::filesystem::remove(data_path("object"));
    void *unreadable = nullptr;
    EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &unreadable));
    ASSERT_NE(nullptr, unreadable);
    EXPECT_EQ(reader, unreadable);
    EXPECT_EQ(0, wqcache_release(unreadable, 0));
    // Its record went at that release (the object may be written again): the
    // entry is destroyed, and its handle refused for good.
    expect_every_handle_call_refused(unreadable);
    void *again = nullptr;
    EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &again));
    EXPECT_NE(unreadable, again);
    EXPECT_EQ(0, wqcache_release(again, 0));
}

TEST_F(ApiOpen, HandleLivesAcrossReferencesReleasesAndReopens) {
    WQCacheDesc d = key_desc("life");
    void *h = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
    EXPECT_EQ(2, wqcache_reference(h));
    const std::string bytes = key_bytes("life", 50);
    cache_head head;
    memset(&head, 0, sizeof(head));
    head.raw_data_size = 500;
    head.compress_data_size = 50;
    head.compress_flag = 1;
    head.reserved = 7;
    ASSERT_EQ(0, wqcache_write(h, &head, (const unsigned char *)bytes.data()));
    EXPECT_EQ(0u, head.reserved);
    EXPECT_EQ(0, wqcache_release(h, 0));
    EXPECT_EQ(0, wqcache_release(h, 0));

    // Recorded: the entry stays known after its last release, and so does its
    // handle; the next open hands out the same value.
    EXPECT_NE(nullptr, wqcache_get_desc(h));
    void *again = nullptr;
    EXPECT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &again));
    EXPECT_EQ(h, again);
    memset(&head, 0, sizeof(head));
    unsigned char *data = nullptr;
    EXPECT_EQ(0, wqcache_read(again, &head, &data));
    EXPECT_EQ(1, head.compress_flag);
    EXPECT_EQ(50u, head.compress_data_size);
    EXPECT_EQ(0, memcmp(data, bytes.data(), 50));

    // Emptying the cache ends it, held or not.
    EXPECT_EQ(-1, wqcache_delete_dir());
    EXPECT_EQ(nullptr, wqcache_get_desc(again));
    EXPECT_EQ(-1, wqcache_reference(again));
    EXPECT_EQ(-1, wqcache_release(again, 0));
    EXPECT_FALSE(wqtest::file_exists(data_path("life")));
    const std::string idx = wqtest::read_file(index_path());
    EXPECT_EQ(std::string("\0\0\0\0\x02\x01\x01\x00", 8), idx);   // one generation up

    void *fresh = nullptr;
    EXPECT_EQ(Cache_Not_Open, wqcache_open(&d, 0, &fresh));
    void *h2 = write_new("life", 20);
    EXPECT_EQ(315u, wqtest::read_file(index_path()).size());
    EXPECT_EQ(0, wqcache_release(h2, 0));
}

TEST_F(ApiOpen, UnwrittenWriterEndsAtItsLastRelease) {
    WQCacheDesc d = key_desc("never written");
    void *h = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
    EXPECT_EQ(0, wqcache_release(h, 0));
    EXPECT_EQ(nullptr, wqcache_get_desc(h));
    EXPECT_EQ(-1, wqcache_release(h, 0));

    // The object is free to be written again.
    void *h2 = nullptr;
    EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h2));
    EXPECT_EQ(0, wqcache_release(h2, 0));
    // Two writers were opened and released without data, and the index still has no record:
    // opening for writing alone leaves no trace in the file.
    EXPECT_EQ(8u, wqtest::read_file(index_path()).size());
}

TEST_F(ApiOpen, GarbageHandlesAreRefused) {
    // The live entry is made first: the released one's memory is not reused for it.
    void *live = write_new("live", 8);
    void *released = nullptr;
    WQCacheDesc d = key_desc("gone");
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &released));
    ASSERT_EQ(0, wqcache_release(released, 0));
    int on_stack = 0;

    // Covers null, readable addresses that are no handles, a tiny integer, a handle that has
    // ended, and a live handle's value shifted by 8, which is close to a valid one yet must not be
    // taken for it.
    void *handles[] = {nullptr, &on_stack, reinterpret_cast<void *>(1), released,
                       static_cast<char *>(live) + 8, &d};
    for (void *h : handles) {
        SCOPED_TRACE(h);
        expect_every_handle_call_refused(h);
    }
    // The live entry must have survived all the refused writes and releases, including those made
    // with a value near its own.
    EXPECT_EQ(key_bytes("live", 8), bytes_of(live));
    EXPECT_EQ(0, wqcache_release(live, 0));
}

// Handles that ended: released for the last time with the slot reused by another
// object, forged from a live one with another generation or epoch, or from before
// a cleanup. Every export refuses them and the live objects stay as they were.
TEST_F(ApiOpen, StaleHandlesAreRefusedAndChangeNothing) {
    void *ended = nullptr;
    WQCacheDesc gone = key_desc("gone");
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&gone, 1, &ended));
    ASSERT_EQ(0, wqcache_release(ended, 0));
    void *live = write_new("live", 8);   // made in the slot the released writer left
    ASSERT_NE(nullptr, live);
    ASSERT_NE(ended, live);
    const uintptr_t v = (uintptr_t)live;
    // The handle's layout: generation above 24 slot bits and epoch at bit 48,
    // or above 20 and at bit 27 where a pointer has 32 bits.
    const bool wide = sizeof(uintptr_t) == 8;
    const uintptr_t generation = (uintptr_t)1 << (wide ? 24 : 20), epoch = (uintptr_t)1 << (wide ? 48 : 27);

    for (uintptr_t forged : {v + generation, v - generation, v ^ epoch, (uintptr_t)ended}) {
        SCOPED_TRACE(forged);
        expect_every_handle_call_refused((void *)forged);
    }
    // The live one: bytes, one reference and its record as before.
    EXPECT_EQ(key_bytes("live", 8), bytes_of(live));
    EXPECT_EQ(2, wqcache_reference(live));
    EXPECT_EQ(0, wqcache_release(live, 0));
    EXPECT_EQ(315u, wqtest::read_file(index_path()).size());

    // A cleanup ends every handle, held or not; the next index's handles are its own.
    ASSERT_EQ(0, wqcache_cleanup());
    ASSERT_EQ(0, wqcache_init());
    void *reopened = nullptr;
    WQCacheDesc d = key_desc("live");
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &reopened));
    EXPECT_NE(live, reopened);
    expect_every_handle_call_refused(live);
    EXPECT_EQ(2, wqcache_reference(reopened));
    EXPECT_EQ(key_bytes("live", 8), bytes_of(reopened));
    EXPECT_EQ(0, wqcache_release(reopened, 0));
    EXPECT_EQ(0, wqcache_release(reopened, 0));
}

// Null pointers for any argument of a live handle, writer or reader: refused,
// nothing recorded, and the handle goes on as before.
TEST_F(ApiOpen, NullArgumentsAndExtraReleasesOfLiveHandles) {
    WQCacheDesc d = key_desc("nulls");
    void *writer = nullptr;
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &writer));
    const std::string bytes = key_bytes("nulls", 64);
    const unsigned char *b = (const unsigned char *)bytes.data();
    unsigned char buf[64];
    uint32_t size = 0;
    cache_head head;
    memset(&head, 0, sizeof(head));
    head.compress_data_size = 64;
    head.raw_data_size = 64;
    unsigned char *data = nullptr;
    EXPECT_EQ(-1, wqcache_write(writer, nullptr, b));
    EXPECT_EQ(-1, wqcache_write(writer, &head, nullptr));
    EXPECT_EQ(-1, wqcache_write_raw_data(writer, nullptr, 64, &head));
    EXPECT_EQ(-1, wqcache_write_raw_data(writer, b, 64, nullptr));
    EXPECT_EQ(-1, wqcache_query_status(writer, nullptr));
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(writer, &head));
    EXPECT_EQ(8u, wqtest::read_file(index_path()).size());   // nothing recorded
    EXPECT_EQ(0, wqcache_write_raw_data(writer, b, 64, &head));

    EXPECT_EQ(-1, wqcache_read(writer, nullptr, &data));
    EXPECT_EQ(-1, wqcache_read(writer, &head, nullptr));
    EXPECT_EQ(-1, wqcache_read_raw_data(writer, nullptr, &size));
    EXPECT_EQ(-1, wqcache_read_raw_data(writer, buf, nullptr));
    EXPECT_EQ(-1, wqcache_query_status(writer, nullptr));
    EXPECT_EQ(bytes, bytes_of(writer));
    EXPECT_EQ(315u, wqtest::read_file(index_path()).size());

    // Released once more than referenced: 0, nothing changes; the entry stays
    // known and the next holder counts from one.
    void *second = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &second));
    ASSERT_EQ(writer, second);
    EXPECT_EQ(0, wqcache_release(second, 0));
    EXPECT_EQ(0, wqcache_release(writer, 0));
    EXPECT_EQ(0, wqcache_release(writer, 0));
    EXPECT_NE(nullptr, wqcache_get_desc(writer));
    void *third = nullptr;
    ASSERT_EQ(Cache_R_Ready, wqcache_open(&d, 0, &third));
    EXPECT_EQ(writer, third);
    EXPECT_EQ(2, wqcache_reference(third));
    EXPECT_EQ(bytes, bytes_of(third));
    EXPECT_EQ(0, wqcache_release(third, 0));
    EXPECT_EQ(0, wqcache_release(third, 0));
}

TEST_F(ApiOpen, ReferenceCountStopsAt255) {
    WQCacheDesc d = key_desc("popular");
    void *h = write_new("popular", 4);
    for (int n = 2; n <= 255; ++n) ASSERT_EQ(n, wqcache_reference(h));
    EXPECT_EQ(-1, wqcache_reference(h));
    void *slot = &d;
    EXPECT_EQ(-1, wqcache_open(&d, 0, &slot));
    EXPECT_EQ(nullptr, slot);
    for (int n = 0; n < 254; ++n) ASSERT_EQ(0, wqcache_release(h, 0));
    EXPECT_NE(nullptr, wqcache_get_desc(h));
    ASSERT_EQ(0, wqcache_release(h, 0));
    EXPECT_NE(nullptr, wqcache_get_desc(h));   // known, unheld
}

TEST_F(ApiOpen, ObjectIsWrittenOnce) {
    void *h = write_new("once", 10);
    // Differs from the first data in content and length, so an overwrite would show in the file as
    // well as in what the handle reads.
    const std::string other = key_bytes("other", 40);
    cache_head head;
    memset(&head, 0, sizeof(head));
    head.compress_data_size = 40;
    head.raw_data_size = 40;
    EXPECT_EQ(-1, wqcache_write_raw_data(h, (const unsigned char *)other.data(), 40, &head));
    EXPECT_EQ(-1, wqcache_write(h, &head, (const unsigned char *)other.data()));

    // The data file holds exactly the stored bytes, with nothing around them.
    EXPECT_EQ(key_bytes("once", 10), wqtest::read_file(data_path("once")));
    EXPECT_EQ(key_bytes("once", 10), bytes_of(h));
    EXPECT_EQ(315u, wqtest::read_file(index_path()).size());
    EXPECT_EQ(0, wqcache_release(h, 0));
}

TEST_F(ApiOpen, FailedAppendLeavesAnUnwrittenWriter) {
    void *first = write_new("first", 10);
    EXPECT_EQ(0, wqcache_release(first, 0));
    // The file no longer has the length the shared state gives it.
    wqtest::write_file(index_path(), wqtest::read_file(index_path()).substr(0, 8));

    WQCacheDesc d = key_desc("second");
    void *h = nullptr;
    // The object is new to the cache, so opening it works as usual; the shortened index file shows
    // up when the write has to append its record.
    ASSERT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &h));
    const std::string bytes = key_bytes("second", 10);
    cache_head head;
    memset(&head, 0, sizeof(head));
    EXPECT_EQ(-1, wqcache_write_raw_data(h, (const unsigned char *)bytes.data(), 10, &head));

    // Nothing reports it ready; it stays its writer's until released.
    EXPECT_EQ(Cache_W_Pending, wqcache_query_status(h, &head));
    void *other = nullptr;
    // This open adds a second reference to the failed writer's entry, hence the two releases
    // before the handle ends.
    EXPECT_EQ(Cache_W_Pending, wqcache_open(&d, 0, &other));
    EXPECT_EQ(h, other);
    EXPECT_EQ(0, wqcache_release(other, 0));
    EXPECT_EQ(0, wqcache_release(h, 0));
    EXPECT_EQ(nullptr, wqcache_get_desc(h));

    void *again = nullptr;
    // Ready for writing again, not pending or readable: the failed write left no record that would
    // make the object known.
    EXPECT_EQ(Cache_W_Ready, wqcache_open(&d, 1, &again));
    EXPECT_EQ(0, wqcache_release(again, 0));
}

} // namespace
} // namespace wqtest_api
