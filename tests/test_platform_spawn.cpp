// The spawn helper hands a child its arguments unchanged, whatever characters
// they hold (on Windows they travel through one quoted command line).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

TEST(PlatformSpawn, ArgumentsArriveUnchanged) {
    wqtest::TempDir tmp;
    const std::string report = tmp.sub("args");
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "tab\there",
        "quote\"inside",
        "\"quoted\"",
        "trailing backslash\\",
        "back\\\\slashes\\\\\" then quote",
        "C:\\dir\\file name.txt",
        "caf\xc3\xa9 \xe2\x82\xac",
        "*?<>|&^%",
    };
    ASSERT_EQ(0, wqtest::run_helper("platform_args", [&] {
                  std::vector<std::string> a{report};
                  a.insert(a.end(), args.begin(), args.end());
                  return a;
              }()));
    std::string expected;
    for (const std::string &a : args) {
        expected += a;
        expected += '\0';
    }
    EXPECT_EQ(expected, wqtest::read_file(report));
}
