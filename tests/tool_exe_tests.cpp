// The wqcache program as a user on Windows runs it: each case starts wqcache.exe
// with its output in files and checks what it printed and stored.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/util/wq_platform.h"

namespace {

// Runs wqcache.exe as a separate process and judges it by its exit code, its two output streams
// and the files it leaves. Calls of tool() within one case share the fixture's temporary
// directory, so an object stored by one command is there for the next. The two output files are
// reused by each run, which is why their content is copied into the Tool_Result before the call
// returns. A code of -1 means that no exit code was obtained.
struct Tool_Result {
    int code = -1;
    std::string out;
    std::string err;
};

class ToolExe : public ::testing::Test {
protected:
    Tool_Result tool(const std::vector<std::string> &args) {
        const std::string exe = std::string(WQ_TEST_BIN_DIR) + "/wqcache.exe";
        std::vector<std::string> words{exe};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<const char *> argv;
        // The pointers lead into the strings of words, which must not change or go away until the
        // process has been started.
        for (const std::string &w : words) argv.push_back(w.c_str());
        argv.push_back(nullptr);
        const std::string out = dir.sub("out.txt"), err = dir.sub("err.txt");
        Tool_Result r;
        WQ_Process *p = wq_spawn_to_files(exe.c_str(), argv.data(), nullptr, out.c_str(), err.c_str());
        if (!p) {
            wqtest::note_start_failure(exe, "could not be started");
            // ASSERT macros need a function that returns void, so the failure is recorded here and
            // the caller gets a result whose code is still -1.
            ADD_FAILURE() << "cannot start " << exe;
            return r;
        }
        if (wq_process_wait(p, 60000, &r.code) != 0) r.code = -1;
        // Freeing also kills a child that outlasted the wait, so it comes before the output files
        // are read.
        wq_process_free(p);
        // Kept byte for byte, unlike the messages: get writes the object itself here, and a
        // changed line end must show.
        r.out = wqtest::read_file(out);
        // Messages are text: the runtime ends their lines with CR LF here.
        for (char c : wqtest::read_file(err))
            if (c != '\r') r.err += c;
        return r;
    }

    // Has to be declared before root, whose initializer uses it.
    wqtest::TempDir dir;
    // Only a path at this point; the id case relies on the directory not being there yet.
    std::string root = dir.sub("cache");
};

// SHA-256 of "hello".
const char *const hello_id = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";

TEST_F(ToolExe, IdPrintsTheKeysDescriptorAndStoresNothing) {
    Tool_Result r = tool({"id", "hello"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, std::string(hello_id) + "\n");
    EXPECT_FALSE(wqtest::file_exists(root));
}

TEST_F(ToolExe, PutThenGetGivesTheBytesBackUnchanged) {
    // Bytes that a text-mode stream would change: a lone LF, CR LF, Ctrl-Z, NUL.
    const std::string bytes = std::string("line\nCRLF\r\n\x1a after Ctrl-Z \0 end", 32);
    // The explicit length above carries the text past its inner NUL; 32 is the 31 characters
    // written plus the literal's closing NUL.
    const std::string in = dir.sub("in.bin");
    wqtest::write_file(in, bytes);
    Tool_Result put = tool({"put", "--root", root, "hello", in});
    ASSERT_EQ(put.code, 0) << put.err;
    // The id comes from the key "hello", not from the content, so it equals the one the id command
    // prints.
    EXPECT_EQ(put.out, std::string(hello_id) + "\n");

    Tool_Result to_stdout = tool({"get", "--root", root, "hello"});
    EXPECT_EQ(to_stdout.code, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.out, bytes);
    const std::string copy = dir.sub("copy.bin");
    // Fetches the same object by the other routes: its id in place of the key, and a file in place
    // of standard output.
    Tool_Result to_file = tool({"get", "--root", root, "--id", hello_id, "-o", copy});
    EXPECT_EQ(to_file.code, 0) << to_file.err;
    EXPECT_EQ(wqtest::read_file(copy), bytes);

    Tool_Result json = tool({"put", "--root", root, "--json", "hello", in});
    EXPECT_EQ(json.code, 0) << json.err;
    // The same key and bytes a second time: this counts as success, with a result that says
    // nothing new was stored.
    EXPECT_EQ(json.out, std::string("{\"id\": \"") + hello_id + "\", \"size\": 32, \"result\": \"already_cached\"}\n");
}

TEST_F(ToolExe, LsListsEachObjectWithItsSize) {
    const std::string in = dir.sub("in.bin");
    wqtest::write_file(in, "twelve bytes");
    ASSERT_EQ(tool({"put", "--root", root, "hello", in}).code, 0);
    Tool_Result ls = tool({"ls", "--root", root});
    EXPECT_EQ(ls.code, 0) << ls.err;
    // rfind with position 0 can only match at the start, so this means "begins with".
    EXPECT_EQ(ls.out.rfind(std::string(hello_id) + " ", 0), 0u) << ls.out;
    // "twelve bytes" is 12 characters long; the spaces keep a 12 inside the id or a longer number
    // from matching.
    EXPECT_NE(ls.out.find(" 12 "), std::string::npos) << ls.out;
    EXPECT_EQ(ls.out.find('\n'), ls.out.size() - 1) << ls.out;  // one line
}

TEST_F(ToolExe, MissingObjectsSayOnlyTheToolsOwnMessage) {
    const std::string in = dir.sub("in.bin");
    wqtest::write_file(in, "bytes");
    ASSERT_EQ(tool({"put", "--root", root, "hello", in}).code, 0);
    Tool_Result rm = tool({"rm", "--root", root, "hello"});
    EXPECT_EQ(rm.code, 0) << rm.err;
    Tool_Result get = tool({"get", "--root", root, "hello"});
    EXPECT_EQ(get.code, 1);
    EXPECT_EQ(get.out, "");
    // Compares the whole error output, so one extra line from the library would fail the case.
    EXPECT_EQ(get.err, "wqcache get: not cached: hello\n");
    Tool_Result none = tool({"ls", "--root", dir.sub("none")});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("no cache at"), std::string::npos) << none.err;
    // Listing a root that does not exist must not create it.
    EXPECT_FALSE(wqtest::file_exists(dir.sub("none")));
}

} // namespace
