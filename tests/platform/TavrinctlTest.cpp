#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PlatformTestSupport.h"
#include "TestService.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

using TavrinctlTest = ServedTest;

TEST_F(TavrinctlTest, PrintsResultsAndExitsByThem) {
    std::string hashFile = readFile(TAVRIN_AIDL_HASH_FILE);
    std::string hash = hashFile.substr(hashFile.rfind('\n', hashFile.size() - 2) + 1);
    const std::string tooLong(70000, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
        int exitCode;
        std::vector<std::string> calls;
        std::string err;
    } cases[] = {
            {{"t", "1", "1"}, "", "true\n", 0, {"t 1 1"}, ""},
            {{"t", "1", "2"}, "", "false\n", 1, {"t 1 2"}, ""},
            // Options end at the first word or at --.
            {{"t", "1", "--version"}, "", "false\n", 1, {"t 1 --version"}, ""},
            {{"--", "-1", "x"}, "", "false\n", 1, {"-1 x"}, ""},
            {{}, "t 1 1\nt 2 2\n", "true\ntrue\n", 0, {"t 1 1", "t 2 2"}, ""},
            {{}, "t 1 1\nt 1 2\nt 3 3", "true\nfalse\ntrue\n", 1, {"t 1 1", "t 1 2", "t 3 3"}, ""},
            // A line too large to send is skipped alone; the lines after it still go.
            {{},
             "t 1 1\n" + tooLong + "\nt 1 2\nt 3 3\n",
             "true\nfalse\ntrue\n",
             2,
             {"t 1 1", "t 1 2", "t 3 3"},
             "tavrinctl: line 2: the command is too large\n"},
            // Every byte of a line goes as it is: the daemon decides what it accepts.
            {{},
             "t 1 1\r\n\n  \nt\t1 1\n" + std::string("t \0 1\x01\xc3\xa9\n", 9) + "t 1 1",
             "true\nfalse\nfalse\ntrue\nfalse\ntrue\n",
             1,
             {"t 1 1\r", "", "  ", "t\t1 1", std::string("t \0 1\x01\xc3\xa9", 8), "t 1 1"},
             ""},
            {{"t", "1\t1", "\r", "\x01\xc3\xa9"}, "", "true\n", 0, {"t 1\t1 \r \x01\xc3\xa9"}, ""},
            // Once it is UTF-8, as binder takes only that: a line that is not is skipped alone.
            {{},
             "t 1 1\nt \xff 1\nt 2 2\n",
             "true\ntrue\n",
             2,
             {"t 1 1", "t 2 2"},
             "tavrinctl: line 2: the command is not valid UTF-8\n"},
            {{"t", "\xc0\xaf"}, "", "", 2, {}, "tavrinctl: the command is not valid UTF-8\n"},
            {{"--version", "--hash"}, "t 1 1\n", "1\n" + hash, 0, {}, ""},
            {{"--bogus", "t"}, "", "", 2, {}, "tavrinctl: unknown option --bogus\n"},
            // The words after --dump are its arguments, options or not.
            {{"--dump"}, "t 1 1\n", "dump\n", 0, {}, ""},
            {{"--dump", "-h", "a b", "", "--", "\xc3\xa9"},
             "",
             "dump [-h] [a b] [] [--] [\xc3\xa9]\n",
             0,
             {},
             ""},
            {{"--version", "--dump", "--hash"}, "", "1\ndump [--hash]\n", 0, {}, ""},
            {{"--dump", "a", "\xff"},
             "",
             "",
             2,
             {},
             "tavrinctl: the dump argument \xff is not valid UTF-8\n"},
    };
    for (const auto& c : cases) {
        service->clearCalls();
        std::vector<std::string> argv{TAVRINCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult result = run(argv, c.input);
        std::string what = ::testing::PrintToString(c.args) + " " + c.input.substr(0, 40);
        EXPECT_EQ(result.exitCode, c.exitCode) << what;
        EXPECT_EQ(result.out, c.out) << what;
        EXPECT_EQ(service->calls(), c.calls) << what;
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << what;
        if (c.exitCode != 2) {
            EXPECT_EQ(result.err, "") << what;
        }
    }
}

TEST(TavrinctlNoServiceTest, NamesTheSocketItTried) {
    TempRoot root;
    for (const char* word : {"tavrin", "--dump"}) {
        RunResult result = run({TAVRINCTL_PATH, word, "firewall"});
        EXPECT_EQ(result.exitCode, 2) << word;
        EXPECT_EQ(result.out, "") << word;
        EXPECT_EQ(result.err, "tavrinctl: no service at " +
                                      root / ("dev/socket/" + instanceName()) +
                                      ": No such file or directory (to look elsewhere, set "
                                      "TAVRIN_HOST_ROOT to the daemon's root)\n")
                << word;
    }
}

// Help needs no service.
TEST(TavrinctlNoServiceTest, HelpPrintsUsage) {
    TempRoot root;
    for (const char* option : {"-h", "--help"}) {
        RunResult result = run({TAVRINCTL_PATH, option});
        EXPECT_EQ(result.exitCode, 0) << option;
        EXPECT_EQ(result.out.rfind("Usage: tavrinctl ", 0), 0u) << option << result.out;
        EXPECT_NE(result.out.find("Exit status:"), std::string::npos) << option;
        EXPECT_NE(result.out.find("--dump [ARG...]"), std::string::npos) << option;
        EXPECT_EQ(result.err, "") << option;
    }
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
