// Cache entries: writing and reading an object's head and bytes, and its data file.
#include "test_cache_entry_fixture.h"
#include "support/index_probe.h"

#include <errno.h>
#include <stdint.h>

#include <filesystem>
#include <memory>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace {

using namespace wqtest_entry;
namespace fs = std::filesystem;

// The two ways a data file is put in place: made with no name and then named, or,
// where the system makes no unnamed files, under a temporary name and renamed.
struct PutWay {
    const char *name;
    // Handed to wq_refuse_unnamed_files: true forces the temporary name even where the system
    // could make unnamed files.
    bool named;
};
const PutWay k_put_ways[] = {{"unnamed", false}, {"temporary name", true}};

// For its scope, data files are put the given way.
class PutWayScope {
public:
    // The setting outlives this object, so the destructor has to undo it or later tests would run
    // the wrong way. It goes back to false, not to the previous value, so scopes must not be
    // nested.
    explicit PutWayScope(const PutWay &w) { wq_refuse_unnamed_files(w.named); }
    ~PutWayScope() { wq_refuse_unnamed_files(false); }
    PutWayScope(const PutWayScope &) = delete;
    PutWayScope &operator=(const PutWayScope &) = delete;
};

// For its scope, permissions bind this thread even when it runs as root: its
// capabilities that override them are left out of its effective set (Linux
// keeps them per thread, and they stay permitted, so they come back).
class PermissionsBind {
public:
    // Check binding() after construction: it stays false when the capabilities could not be read
    // or reduced, and also on systems other than Linux. A test that relies on a permission error
    // then has to skip.
    PermissionsBind() {
#if defined(__linux__)
        // An ordinary user is taken to be bound by permissions already, so nothing is dropped and
        // the destructor has nothing to restore.
        if (geteuid() != 0) {
            m_binding = true;
            return;
        }
        if (syscall(SYS_capget, &m_header, m_saved) != 0) return;
        // Version 3 of the interface splits the capability sets into two 32-bit halves, so the
        // calls need an array of two. The three capabilities cleared below have numbers under 32
        // and sit in the first half.
        __user_cap_data_struct reduced[2];
        memcpy(reduced, m_saved, sizeof reduced);
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        // The reduced copy goes to the system and m_saved stays as it was read, because the
        // destructor restores from it.
        m_dropped = syscall(SYS_capset, &m_header, reduced) == 0;
        m_binding = m_dropped;
#endif
    }
    ~PermissionsBind() {
#if defined(__linux__)
        if (m_dropped) (void)syscall(SYS_capset, &m_header, m_saved);
#endif
    }
    // A copy would restore the capabilities when it died, while the original scope was still
    // relying on their absence.
    PermissionsBind(const PermissionsBind &) = delete;
    PermissionsBind &operator=(const PermissionsBind &) = delete;
    bool binding() const { return m_binding; }

private:
    bool m_binding = false;
#if defined(__linux__)
    bool m_dropped = false;
    // A pid of 0 means the calling thread, so the object has to be destroyed on the thread that
    // created it.
    __user_cap_header_struct m_header = {_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2] = {};
#endif
};

class CacheEntryIo : public EntryTest {
protected:
    // The time a call stored cannot be known exactly, so it is held between a reading taken before
    // the call and one taken now.
    void expect_now(int64_t t, int64_t before) {
        EXPECT_GE(t, before);
        EXPECT_LE(t, wq_time_now());
    }
    // Byte i is (i * 31 + seed) mod 256, so seed 1 starts 1, 32, 63. Different seeds differ at
    // every position, which exposes old bytes left behind. Zero bytes can occur, so comparisons
    // must go by length.
    static std::string pattern(size_t n, unsigned seed) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; ++i) s[i] = (char)((i * 31 + seed) & 0xff);
        return s;
    }
    // Lends the string's own buffer, so the string must outlive the use of the pointer.
    static const unsigned char *bytes(const std::string &s) { return (const unsigned char *)s.data(); }
};

TEST_F(CacheEntryIo, WriteRawDataStoresThePlainBytes) {
    WQCacheDesc d = make_desc(0x61);
    WQCacheEntry e(&d);
    std::string data = pattern(100, 1);
    cache_head head;
    // Fills the head with junk, so that the values checked below can come only from the call.
    memset(&head, 0x5a, sizeof(head));
    int64_t before = wq_time_now();
    ASSERT_EQ(e.write_raw_data(&head, 100, bytes(data)), 0);

    EXPECT_EQ(head.raw_data_size, 100u);
    EXPECT_EQ(head.compress_flag, 0);
    EXPECT_EQ(head.compress_data_size, 100u);
    EXPECT_EQ(head.reserved, 0u);
    expect_now(head.access_time, before);
    EXPECT_EQ(wqtest::entry_state(&e).status, Cache_R_Ready);
    EXPECT_EQ(wqtest::read_file(data_path(root, d)), data);
    ASSERT_NE(wqtest::entry_state(&e).data, nullptr);
    EXPECT_EQ(std::string((const char *)wqtest::entry_state(&e).data, 100), data);
    // The entry's buffer starts on a 64-byte boundary; the read test checks the same for bytes
    // loaded from a file.
    EXPECT_EQ((uintptr_t)wqtest::entry_state(&e).data % 64, 0u);

    unsigned char out[100] = {};
    uint32_t size = 0;
    ASSERT_EQ(e.read_raw_data(out, &size), 0);
    EXPECT_EQ(size, 100u);
    EXPECT_EQ(std::string((const char *)out, 100), data);
}

TEST_F(CacheEntryIo, WriteStoresTheCallersHeadWithReservedCleared) {
    WQCacheDesc d = make_desc(0x62);
    WQCacheEntry e(&d);
    std::string data = pattern(120, 2);
    // The head describes 120 stored bytes that stand for 500 raw ones. 7 and 42 are there to be
    // replaced: the call clears reserved in this very struct, and the entry's own head gets the
    // current time.
    cache_head head = {500, 1, 120, 7, 42};
    int64_t before = wq_time_now();
    ASSERT_EQ(e.write(&head, bytes(data)), 0);

    EXPECT_EQ(head.reserved, 0u);
    EXPECT_EQ(head.raw_data_size, 500u);
    EXPECT_EQ(wqtest::entry_state(&e).head.raw_data_size, 500u);
    EXPECT_EQ(wqtest::entry_state(&e).head.compress_flag, 1);
    EXPECT_EQ(wqtest::entry_state(&e).head.compress_data_size, 120u);
    EXPECT_EQ(wqtest::entry_state(&e).head.reserved, 0u);
    expect_now(wqtest::entry_state(&e).head.access_time, before);
    EXPECT_EQ(wqtest::entry_state(&e).status, Cache_R_Ready);
    EXPECT_EQ(wqtest::read_file(data_path(root, d)), data);

    // Reading raw_data_size bytes out of 120 stored ones would overrun the buffer.
    unsigned char out[600];
    // The fill and the 77 are markers: a refused read must change neither the buffer nor the size.
    memset(out, 0xAB, sizeof(out));
    uint32_t size = 77;
    EXPECT_EQ(e.read_raw_data(out, &size), -1);
    EXPECT_EQ(size, 77u);
    for (unsigned char c : out) ASSERT_EQ(c, 0xAB);

    // Another process knows the object through its record only.
    index_record r;
    e.fill_index_record(&r);
    WQCacheEntry loaded(&r);
    // The entry rebuilt from the record has 120 as its raw size, not 500. Raw and stored size now
    // agree, which is why the read refused above succeeds below.
    EXPECT_EQ(wqtest::entry_state(&loaded).head.raw_data_size, 120u);
    // The bytes must be loaded first, since read_raw_data copies from memory and does not open the
    // file itself.
    EXPECT_EQ(loaded.open(0), Cache_R_Ready);
    ASSERT_EQ(loaded.read_raw_data(out, &size), 0);
    EXPECT_EQ(size, 120u);
    EXPECT_EQ(std::string((const char *)out, 120), data);
}

// The entry's own file gives way to its next write; nothing else is left in the
// directory either way.
TEST_F(CacheEntryIo, ASecondWriteReplacesBytesAndFile) {
    unsigned char first_byte = 0x63;
    for (const PutWay &w : k_put_ways) {
        SCOPED_TRACE(w.name);
        PutWayScope way(w);
        // A new first byte gives each round its own object and leaf directory, so the second way
        // does not start with the file of the first.
        WQCacheDesc d = make_desc(first_byte++);
        WQCacheEntry e(&d);
        std::string first = pattern(100, 3), second = pattern(50, 4);
        cache_head head = {100, 0, 100, 0, 0};
        ASSERT_EQ(e.write(&head, bytes(first)), 0);
        // The second object is shorter, so a file that was overwritten in place without being cut
        // would still show 50 bytes of the first.
        head = {50, 0, 50, 0, 0};
        ASSERT_EQ(e.write(&head, bytes(second)), 0);
        EXPECT_EQ(wqtest::read_file(data_path(root, d)), second);
        EXPECT_EQ(std::string((const char *)wqtest::entry_state(&e).data, 50), second);

        ASSERT_EQ(e.write_raw_data(&head, 30, bytes(first)), 0);
        EXPECT_EQ(wqtest::read_file(data_path(root, d)), first.substr(0, 30));
        size_t names = 0;
        // Counts what is in the directory besides the data file. A temporary file left behind
        // would make it 1.
        for (const auto &it : fs::directory_iterator(leaf_dir(root, d))) names += it.path() == data_path(root, d) ? 0 : 1;
        EXPECT_EQ(0u, names);
    }
}

// A data file that cannot be put in place: the lines are those of the step that
// failed (the open of the name, or the write of the bytes), naming the data file,
// never a temporary one; a name already taken keeps what it holds.
TEST_F(CacheEntryIo, FailedPutsNameTheDataFile) {
    struct Case {
        const char *name;
        int err;   // of the open's line; 0: the write's line
        uint32_t size;
    } cases[] = {
        {"a directory at the name", EISDIR, 10},
        {"another file at the name", EEXIST, 10},
        {"an unwritable directory", EACCES, 10},
        {"no bytes to write", 0, 0},
    };
    // Two ways times four cases use the first bytes 0x70 to 0x77, so no case meets what an earlier
    // one left on disk.
    unsigned char first_byte = 0x70;
    for (const PutWay &w : k_put_ways) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(w.name) + ", " + c.name);
            PutWayScope way(w);
            WQCacheDesc d = make_desc(first_byte++);
            WQCacheEntry e(&d);
            const std::string path = data_path(root, d), dir = leaf_dir(root, d);
            // The obstacle is set up after the entry is built and before it writes, so the failure
            // arises while the file is being put in place.
            if (c.err == EISDIR) fs::create_directories(path);
            if (c.err == EEXIST) wqtest::write_file(path, "theirs");
            // Held by pointer so that it can end right after the write, before the test goes on to
            // inspect the directory.
            std::unique_ptr<PermissionsBind> bind;
            if (c.err == EACCES) {
                bind.reset(new PermissionsBind());
                if (!bind->binding()) {
                    bind.reset();
                    continue;   // this thread overrides permissions whatever is done
                }
                // Read and execute still let the directory be listed and entered, but no name can
                // be made in it. In this case the test has not created the directory itself, so
                // building the entry must have done so; otherwise this call would throw.
                fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
            }
            const std::string data = pattern(10, 9);
            // The last case sets size 0 here while data still holds 10 bytes, so it is the size
            // that makes the write fail and not a null pointer.
            cache_head head = {c.size, 0, c.size, 0, 0};
            // Drops earlier lines, so that the two indexed below are those of this write.
            lines.clear();
            EXPECT_EQ(e.write(&head, bytes(data)), -1);
            bind.reset();
            // Permissions come back before the checks, and the temporary directory can be removed
            // at the end of the test.
            if (c.err == EACCES) fs::permissions(dir, fs::perms::owner_all);

            ASSERT_EQ(2u, lines.size());
            const std::string size = " data_size = " + std::to_string(c.size);
            if (c.err != 0) {
                // The text is compared in full, so a temporary name showing up in place of the
                // data file's path would fail the test.
                EXPECT_EQ(tag(e) + "write_data_to_file2: m_data_file_name=" + path + " for write: " +
                              wq_strerror(c.err) + " errno = " + std::to_string(c.err) + size,
                          lines[0].text);
            } else {
                EXPECT_EQ(tag(e) + "write_data_to_file: " + path + " : " + wq_strerror(0) + " errno = 0" + size,
                          lines[0].text);
            }
            EXPECT_EQ(0, lines[0].level);
            EXPECT_EQ(tag(e) + "write error", lines[1].text);
            // A failed write leaves the entry waiting to be written, not marked as readable.
            EXPECT_EQ(wqtest::entry_state(&e).status, Cache_W_Ready);
            // What had the name keeps it; nothing else is left in the directory.
            EXPECT_EQ(c.err == EISDIR, fs::is_directory(path));
            if (c.err == EEXIST) {
                EXPECT_EQ("theirs", wqtest::read_file(path));
            }
            if (c.err == EACCES || c.err == 0) {
                EXPECT_FALSE(fs::exists(path));
            }
            size_t names = 0;
            for (const auto &it : fs::directory_iterator(dir)) names += it.path() == path ? 0 : 1;
            EXPECT_EQ(0u, names);
        }
    }
}

TEST_F(CacheEntryIo, RefusedWrites) {
    WQCacheDesc d = make_desc(0x64);
    std::string data = pattern(10, 5);
    unsigned char *none = nullptr;
    std::string path = data_path(root, d);

    struct Case {
        const char *name;
        bool raw;
        bool null_head;
        bool null_data;
        uint32_t size;  // raw: the size argument; else the head's compress_data_size
        // 0 in one case alone: write with size 0 gets past the null checks and clears the field
        // before it fails. The others leave the 9, write_raw_data with size 0 among them.
        uint32_t caller_reserved;  // the caller's reserved afterwards
    } cases[] = {
        {"write, null head", false, true, false, 10, 9},
        {"write, null data", false, false, true, 10, 9},
        {"write, size 0", false, false, false, 0, 0},
        {"raw, size 0", true, false, false, 0, 9},
        {"raw, null head", true, true, false, 10, 9},
        {"raw, null data", true, false, true, 10, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one object, so a file from an earlier case must go, or the check at the
        // end of the loop would see it.
        fs::remove(path);
        WQCacheEntry e(&d);
        // 3, 9 and 11 are markers. The access time of 11 has to survive every refusal, since it
        // may change only when a write succeeds.
        cache_head head = {c.size, 3, c.size, 9, 11};
        cache_head *hp = c.null_head ? nullptr : &head;
        const unsigned char *dp = c.null_data ? none : bytes(data);
        int r = c.raw ? e.write_raw_data(hp, c.size, dp) : e.write(hp, dp);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(wqtest::entry_state(&e).status, Cache_W_Ready);
        EXPECT_EQ(wqtest::entry_state(&e).data, nullptr);
        EXPECT_EQ(head.reserved, c.caller_reserved);
        EXPECT_EQ(head.access_time, 11);
        // A write of no bytes makes its file and fails: the file goes with it.
        EXPECT_FALSE(wqtest::file_exists(path));
    }
}

TEST_F(CacheEntryIo, WriteThatCannotOpenItsFileFailsAndKeepsTheStatus) {
    wq_set_trace_level(2);
    WQCacheDesc d = make_desc(0x65);
    WQCacheEntry e(&d);
    // The leaf directory replaced by a plain file: neither it nor the data file can be made.
    fs::remove_all(leaf_dir(root, d));
    wqtest::write_file(leaf_dir(root, d), "x");
    std::string data = pattern(10, 6);
    cache_head head = {10, 0, 10, 0, 0};

    lines.clear();
    EXPECT_EQ(e.write(&head, bytes(data)), -1);
    EXPECT_EQ(wqtest::entry_state(&e).status, Cache_W_Ready);
    EXPECT_EQ(wqtest::entry_state(&e).data, nullptr);
    // Matched by its beginning only, as the error text after it depends on the system.
    EXPECT_TRUE(has_line_starting(0, tag(e) + "write_data_to_file2: m_data_file_name=" + data_path(root, d) +
                                         " for write: "));
    EXPECT_TRUE(has_line(0, tag(e) + "write error"));

    // Cleared so that the check below cannot be met by a line of the first write.
    lines.clear();
    EXPECT_EQ(e.write_raw_data(&head, 10, bytes(data)), -1);
    EXPECT_EQ(wqtest::entry_state(&e).status, Cache_W_Ready);
    EXPECT_TRUE(has_line(0, tag(e) + "write_raw_data write_data_to_file error"));
}

TEST_F(CacheEntryIo, ReadOfAMissingFileAnswersNullBytesAndMakesItsDirectories) {
    WQCacheDesc d = make_desc(0x66);
    index_record r = make_record(d, 25, 7);
    WQCacheEntry e(&r);
    // Starts as a non-null pointer, so the null seen afterwards must have been stored by read.
    unsigned char *data = (unsigned char *)&r;
    cache_head head;
    memset(&head, 0, sizeof(head));
    int64_t before = wq_time_now();
    ASSERT_EQ(e.read(&head, &data), 0);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(head.compress_data_size, 25u);
    // Nothing was loaded, so reserved keeps the 7 of the record; a successful load would clear it.
    // The call still answers 0, so a caller has to test the pointer as well as the result.
    EXPECT_EQ(head.reserved, 7u);
    expect_now(head.access_time, before);
    // Both levels, empty.
    EXPECT_TRUE(fs::is_directory(leaf_dir(root, d)));
    EXPECT_TRUE(fs::is_empty(leaf_dir(root, d)));
    // Exactly two entries below the root: for this object "6" and, inside it, "66".
    EXPECT_EQ(2, std::distance(fs::recursive_directory_iterator(root), fs::recursive_directory_iterator()));
}

TEST_F(CacheEntryIo, ReadLoadsAndLendsTheEntrysBuffer) {
    WQCacheDesc d = make_desc(0x67);
    std::string data = pattern(1 << 20, 7);
    fs::create_directories(leaf_dir(root, d));
    wqtest::write_file(data_path(root, d), data);
    // The size must match the file written above, and the 7 is there to show that loading clears
    // reserved.
    index_record r = make_record(d, (uint32_t)data.size(), 7);
    WQCacheEntry e(&r);

    cache_head head;
    unsigned char *got = nullptr;
    ASSERT_EQ(e.read(&head, &got), 0);
    ASSERT_NE(got, nullptr);
    // The caller gets the entry's own pointer, so it must not free it or use it after the entry is
    // gone.
    EXPECT_EQ(got, wqtest::entry_state(&e).data);  // lent, not copied
    EXPECT_EQ((uintptr_t)got % 64, 0u);
    EXPECT_EQ(std::string((const char *)got, data.size()), data);
    EXPECT_EQ(head.reserved, 0u);  // a successful load clears it

    unsigned char *again = nullptr;
    ASSERT_EQ(e.read(&head, &again), 0);
    EXPECT_EQ(again, got);  // already loaded: the same bytes
}

TEST_F(CacheEntryIo, ReadRawDataNeverLoadsTheFile) {
    WQCacheDesc d = make_desc(0x68);
    std::string data = pattern(16, 8);
    fs::create_directories(leaf_dir(root, d));
    wqtest::write_file(data_path(root, d), data);
    index_record r = make_record(d, 16);
    WQCacheEntry e(&r);
    // A known value, so that a refused read which still updated the access time would be noticed.
    WQEntryArrange::set_access_time(e, 5);

    unsigned char out[16] = {};
    uint32_t size = 99;
    EXPECT_EQ(e.read_raw_data(out, &size), -1);
    EXPECT_EQ(wqtest::entry_state(&e).data, nullptr);
    EXPECT_EQ(size, 99u);
    EXPECT_EQ(wqtest::entry_state(&e).head.access_time, 5);
    EXPECT_EQ(wqtest::read_file(data_path(root, d)), data);

    // Loads the file, so the refusals below come from the null arguments and not from missing
    // bytes.
    ASSERT_EQ(e.open(0), Cache_R_Ready);
    EXPECT_EQ(e.read_raw_data(nullptr, &size), -1);
    EXPECT_EQ(e.read_raw_data(out, nullptr), -1);
    ASSERT_EQ(e.read_raw_data(out, &size), 0);
    EXPECT_EQ(std::string((const char *)out, 16), data);
}

TEST_F(CacheEntryIo, NullArgumentsOfRead) {
    // The cast picks the constructor that takes a record; a bare nullptr would fit the one taking
    // a descriptor equally well.
    WQCacheEntry e(static_cast<const index_record *>(nullptr));
    cache_head head;
    unsigned char *data;
    EXPECT_EQ(e.read(nullptr, &data), -1);
    EXPECT_EQ(e.read(&head, nullptr), -1);
}

TEST_F(CacheEntryIo, TraceLinesOfWrites) {
    // The success lines are traced at level 2 and would not be captured with a lower setting.
    wq_set_trace_level(2);
    WQCacheDesc d = make_desc(0x69);
    WQCacheEntry e(&d);
    std::string data = pattern(8, 9);
    cache_head head = {8, 0, 8, 0, 0};
    ASSERT_EQ(e.write(&head, bytes(data)), 0);
    EXPECT_TRUE(has_line(2, tag(e) + "write_data_to_file success"));
    EXPECT_TRUE(has_line(2, tag(e) + "write status1"));
    ASSERT_EQ(e.write_raw_data(&head, 8, bytes(data)), 0);
    EXPECT_TRUE(has_line(2, tag(e) + "write_raw_data status 1"));

    lines.clear();
    e.write(&head, nullptr);
    // Null data is reported by a single line at level 1, without the "write error" line that
    // follows a write failing at its file.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text.compare(0, 19, "write data = 0x0, h"), 0) << lines[0].text;  // no entry tag
}

} // namespace
