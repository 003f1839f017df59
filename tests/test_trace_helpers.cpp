// The trace helpers' level rule and line layouts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/trace/wq_trace_helpers.h"

namespace {

// Sends trace macros through a hook and checks which lines come out, at which level and with what
// exact text. The fixture installs the hook with itself as context, so each line lands in its list
// as one of these records, and afterwards it resets the hook, level and file-line switch, which
// are global. Tests that expect a file and line in the text take __LINE__ + 1 directly above the
// macro, so those two lines must stay together.
struct Captured {
    int level;
    std::string text;
};

class TraceHelpers : public ::testing::Test {
protected:
    void SetUp() override {
        wq_set_trace_hook(&TraceHelpers::hook, this);
        wq_set_trace_file_line(0);
    }
    void TearDown() override {
        wq_set_trace_hook(nullptr, nullptr);
        wq_set_trace_level(0);
        wq_set_trace_file_line(0);
    }
    static void hook(int level, const char *text, void *ctx) {
        static_cast<TraceHelpers *>(ctx)->lines.push_back({level, text});
    }
    std::vector<Captured> lines;
};

// Counts calls of counted(), which shows whether a macro evaluated its message.
int g_evaluations = 0;
int counted(int v) {
    ++g_evaluations;
    return v;
}

TEST_F(TraceHelpers, LineIsWrittenOnlyAtAdmittedLevelsAndBodyIsNotEvaluatedOtherwise) {
    // A line is written when its level is not above the trace level: 2 at 2 passes, 3 at 2 does
    // not, and -1 silences even level 0.
    struct Case {
        int trace_level;
        int message_level;
        bool written;
    } cases[] = {{-1, 0, false}, {0, 0, true}, {0, 1, false}, {2, 2, true}, {2, 3, false}, {3, 3, true}};
    for (const Case &c : cases) {
        lines.clear();
        g_evaluations = 0;
        wq_set_trace_level(c.trace_level);
        trace_line(c.message_level, "value=" << counted(7));
        SCOPED_TRACE(testing::Message() << "trace " << c.trace_level << " message " << c.message_level);
        // Stops the test on a wrong count, since lines[0] is read below.
        ASSERT_EQ(lines.size(), c.written ? 1u : 0u);
        EXPECT_EQ(g_evaluations, c.written ? 1 : 0);
        if (c.written) {
            EXPECT_EQ(lines[0].level, c.message_level);
            EXPECT_EQ(lines[0].text, "value=7");
        }
    }
}

TEST_F(TraceHelpers, FileLinePrefixWhenEnabled) {
    wq_set_trace_level(2);
    wq_set_trace_file_line(1);
    int line = __LINE__ + 1;
    trace_line(2, "hello");
    ASSERT_EQ(lines.size(), 1u);
    std::string expected = std::string("[") + __FILE__ + ": " + std::to_string(line) + "] hello";
    EXPECT_EQ(lines[0].text, expected);
}

// Stands in for a cache entry; the macro gets its tag from trace_tag().
struct FakeEntry {
    struct Tag {
        char text[64];
    };
    Tag trace_tag() const { return Tag{"CacheEntry_0x1234"}; }
};

TEST_F(TraceHelpers, EntryLineCarriesTheTag) {
    wq_set_trace_level(3);
    FakeEntry e;
    // The UTF-16 literal must come out as plain narrow text in the line.
    trace_entry_line(&e, 3, "WQCacheEntry file_name = " << u"/r/a.dat");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "[V120] [CacheEntry_0x1234] WQCacheEntry file_name = /r/a.dat");
}

TEST_F(TraceHelpers, AssertionTextAndCallStackByLevel) {
    for (int level : {-1, 0, 1}) {
        lines.clear();
        wq_set_trace_level(level);
        int line = __LINE__ + 1;
        trace_assert(1 == 2, "m_index_file_handle == 0");
        SCOPED_TRACE(level);
        // Nothing at -1, the assertion text alone at 0, and at 1 a second line, itself of level 1.
        ASSERT_EQ(lines.size(), level < 0 ? 0u : level == 0 ? 1u : 2u);
        if (level >= 0) {
            EXPECT_EQ(lines[0].level, 0);
            EXPECT_EQ(lines[0].text, std::string(" assert m_index_file_handle == 0 at file ") + __FILE__ +
                                         ", line " + std::to_string(line) + ", ");
        }
        if (level >= 1) {
            EXPECT_EQ(lines[1].level, 1);
        }
    }
    lines.clear();
    // Even at level 3 a condition that holds must write nothing.
    wq_set_trace_level(3);
    trace_assert(2 == 2, "never");
    EXPECT_TRUE(lines.empty());
}

TEST_F(TraceHelpers, ReturnAndFormatChecks) {
    wq_set_trace_level(0);
    // The value 34 counts as a failure, but level 0 does not admit the line. At level 1 the same
    // call writes it, while a result of 0 stays silent.
    trace_return_check(34, "memcpy_s(a, 1, b, 2)");
    EXPECT_TRUE(lines.empty()) << "a failed return check is a level-1 line";

    wq_set_trace_level(1);
    trace_return_check(0, "memcpy_s(a, 1, b, 1)");
    EXPECT_TRUE(lines.empty());
    int line = __LINE__ + 1;
    trace_return_check(34, "memcpy_s(a, 1, b, 2)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, 1);
    EXPECT_EQ(lines[0].text, std::string("[") + __FILE__ + ";" + std::to_string(line) + "] memcpy_s(a, 1, b, 2) return=34");

    lines.clear();
    line = __LINE__ + 1;
    // Here a negative result is the failure and 5 passes. Unlike the return check, the line does
    // not end with the value.
    trace_format_check(-1, "snprintf_s(k, 64, 63, \"%lx\", x)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, std::string("[") + __FILE__ + ";" + std::to_string(line) + "] snprintf_s(k, 64, 63, \"%lx\", x)");
    lines.clear();
    trace_format_check(5, "never");
    EXPECT_TRUE(lines.empty());
}

TEST_F(TraceHelpers, ReturnCheckCarriesBothPrefixesWithFileLine) {
    wq_set_trace_level(1);
    wq_set_trace_file_line(1);
    int line = __LINE__ + 1;
    trace_return_check(22, "memset_s(p, 0, 0, 1)");
    ASSERT_EQ(lines.size(), 1u);
    std::string l = std::to_string(line);
    // The general prefix has a colon after the file name and the check's own has a semicolon; both
    // name the same line.
    EXPECT_EQ(lines[0].text, std::string("[") + __FILE__ + ": " + l + "] [" + __FILE__ + ";" + l +
                                 "] memset_s(p, 0, 0, 1) return=22");
}

} // namespace
