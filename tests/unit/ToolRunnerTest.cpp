/*
 * The tool runners: argument vectors for every target and family, status decoding, silent runs,
 * the failure line on user and debuggable builds, and the limits of the tc runner.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Calls each runner with its executions captured by the fake platform, then compares the recorded
// vectors, the returned value and the log. A test scripts outcomes either by queueing results,
// which successive runs take in turn, or with a handler that chooses by argument vector; a run
// with nothing scripted succeeds. Table tests reset the fake before each case so that records do
// not mix. The later tests build on the single runners: the tc runner has its own limits and
// result rules, and the child chain helper issues a fixed sequence of loud and silent iptables
// runs.
constexpr char kIptables[] = "/system/bin/iptables-wrapper-1.0";
constexpr char kIp6tables[] = "/system/bin/ip6tables-wrapper-1.0";
constexpr char kTc[] = "/system/bin/tc-wrapper-1.0";

class ToolRunnerTest : public FakePlatformTest {};

TEST_F(ToolRunnerTest, VectorsForEveryTargetAndFamily) {
    struct Case {
        const char* name;
        // The runners take a varying number of words, ended by nullptr, so each call is wrapped in
        // a function. This also delays it until the loop has reset the fake.
        std::function<int()> run;
        std::vector<std::string> lines;
    };
    // V4V6 expects the iptables run before the ip6tables one. Families 2 and 10 are AF_INET and
    // AF_INET6 on Linux and become -4 and -6. A target or family outside the known values runs
    // nothing, logs nothing and still returns 0, so a caller cannot tell it from success.
    const std::vector<Case> cases = {
            {"V4",
             [] { return execIptables(V4, "-F", "oem_fwd", nullptr); },
             {"/system/bin/iptables-wrapper-1.0 -w -F oem_fwd"}},
            {"V6",
             [] { return execIptables(V6, "-F", "oem_fwd", nullptr); },
             {"/system/bin/ip6tables-wrapper-1.0 -w -F oem_fwd"}},
            {"V4V6",
             [] { return execIptables(V4V6, "-t", "nat", "-L", nullptr); },
             {"/system/bin/iptables-wrapper-1.0 -w -t nat -L",
              "/system/bin/ip6tables-wrapper-1.0 -w -t nat -L"}},
            {"silent V4V6",
             [] { return execIptablesSilently(V4V6, "-X", "c", nullptr); },
             {"/system/bin/iptables-wrapper-1.0 -w -X c",
              "/system/bin/ip6tables-wrapper-1.0 -w -X c"}},
            {"target 3",
             [] { return execIptables(static_cast<IptablesTarget>(3), "-F", nullptr); },
             {}},
            {"ndc",
             [] { return execNdcCmd("ipfwd", "enable", "ipsec", nullptr); },
             {"/system/bin/ndc-wrapper-1.0 ipfwd enable ipsec"}},
            {"ndc without words",
             [] { return execNdcCmd("ipfwd", nullptr); },
             {"/system/bin/ndc-wrapper-1.0 ipfwd"}},
            {"ip family 2",
             [] { return execIpCmd(2, "route", "add", "x", nullptr); },
             {"/system/bin/ip-wrapper-1.0 -4 route add x"}},
            {"ip family 10",
             [] { return execIpCmd(10, "route", "del", "x", nullptr); },
             {"/system/bin/ip-wrapper-1.0 -6 route del x"}},
            {"ip family 0", [] { return execIpCmd(0, "route", "add", "x", nullptr); }, {}},
            {"tc",
             [] { return execTcCmd("qdisc del dev ifb0 root"); },
             {"/system/bin/tc-wrapper-1.0 qdisc del dev ifb0 root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        EXPECT_EQ(0, c.run());
        EXPECT_EQ(c.lines, fake().execLines());
        EXPECT_THAT(fake().logs, IsEmpty());
    }
}

// For "-F oem_fwd" the five entries are the wrapper, -w, the two words and the null. For the ip
// call with one word they are the wrapper, -4, the word and the null, which makes four. The silent
// variant differs from the plain one in its log target, 0 instead of 1.
TEST_F(ToolRunnerTest, VectorRunnersPassStatusCountAndLogTarget) {
    execIptables(V4, "-F", "oem_fwd", nullptr);
    execIptablesSilently(V4, "-F", "oem_fwd", nullptr);
    execIpCmd(2, "route", nullptr);
    ASSERT_EQ(3u, fake().execCalls.size());
    // The count includes the final null entry: words + 3.
    EXPECT_EQ(5, fake().execCalls[0].argc);
    EXPECT_TRUE(fake().execCalls[0].withStatus);
    EXPECT_EQ(1, fake().execCalls[0].logTarget);
    EXPECT_EQ(0, fake().execCalls[1].logTarget);
    EXPECT_EQ(4, fake().execCalls[2].argc);
}

// A result other than 0 wins over the status, so {7, exit 3} gives 7. Otherwise a normal exit
// gives its code, taken from the high byte: 256 is 1 << 8 and decodes to 1. Death by a signal
// gives 10 whatever the signal, so a caller cannot tell it from a tool that exited with 10; only
// the raw status in the log line shows the difference.
TEST_F(ToolRunnerTest, StatusDecoding) {
    struct Case {
        ExecResult result;
        int expected;
        const char* line;
    };
    const std::vector<Case> cases = {
            {{0, exitStatus(1)}, 1, "6 TavrinIptables exec() res=0, status=256"},
            {{0, exitStatus(255)}, 255, "6 TavrinIptables exec() res=0, status=65280"},
            {{0, signalStatus(SIGKILL)}, 10, "6 TavrinIptables exec() res=0, status=9"},
            {{0, exitStatus(10)}, 10, "6 TavrinIptables exec() res=0, status=2560"},
            {{-1, 0}, -1, "6 TavrinIptables exec() res=-1, status=0"},
            {{7, exitStatus(3)}, 7, "6 TavrinIptables exec() res=7, status=768"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake().reset();
        fake().pushExecResult(c.result);
        EXPECT_EQ(c.expected, execIptables(V4, "-F", nullptr));
        EXPECT_THAT(fake().logLines(), ElementsAre(c.line));
    }
}

TEST_F(ToolRunnerTest, V4V6RunsBothHalvesAndOrsTheirResults) {
    fake().properties["ro.build.type"] = "userdebug";
    // One result is queued for two runs: the iptables half takes it and the ip6tables half
    // succeeds by default, so the value is 2 | 0 = 2. The second half runs although the first
    // failed.
    fake().pushExecResult({0, exitStatus(2)});
    EXPECT_EQ(2, execIptables(V4V6, "-A", "x", nullptr));
    EXPECT_EQ(2u, fake().execCalls.size());
    // The failing half is the iptables one; the line names its wrapper.
    EXPECT_THAT(fake().logLines(), ElementsAre("6 TavrinIptables exec() res=0, status=512 for "
                                               "/system/bin/iptables-wrapper-1.0 -w -A x "));

    fake().reset();
    fake().pushExecResult({0, exitStatus(1)});
    fake().pushExecResult({0, exitStatus(2)});
    // 1 | 2 = 3 is a code that neither tool returned. Callers can test the combined value against
    // 0 but cannot read it as an exit code. Each failing half logs a line of its own.
    EXPECT_EQ(3, execIptables(V4V6, "-A", "x", nullptr));
    EXPECT_EQ(2u, fake().logs.size());
}

TEST_F(ToolRunnerTest, SilentRunsLogNothingAndStillFail) {
    fake().pushExecResult({0, exitStatus(1)});
    fake().pushExecResult({0, signalStatus(SIGTERM)});
    // The first half exits with 1 and the second is killed by a signal, which decodes to 10. The
    // bits 0001 and 1010 combine to 1011, that is 11.
    EXPECT_EQ(1 | 10, execIptablesSilently(V4V6, "-X", "c", nullptr));
    EXPECT_THAT(fake().logs, IsEmpty());
}

// The build type is matched by its beginning: "engineering" and "userdebugx" count as debuggable,
// while "userdebu" and "en" are too short to match. An unset property is treated like a user
// build, so the command stays out of the log unless the build is known to be debuggable. In the
// long form a space follows each word, including the last.
TEST_F(ToolRunnerTest, FailureLineShowsTheCommandOnlyOnDebuggableBuilds) {
    struct Case {
        const char* buildType;  // nullptr: unset
        bool withCommand;
    };
    const std::vector<Case> cases = {
            {nullptr, false},    {"user", false},       {"userdebug", true},
            {"eng", true},       {"engineering", true}, {"userdebugx", true},
            {"userdebu", false}, {"en", false},         {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.buildType != nullptr ? c.buildType : "(unset)");
        fake().reset();
        if (c.buildType != nullptr) fake().properties["ro.build.type"] = c.buildType;
        fake().pushExecResult({0, exitStatus(1)});
        execNdcCmd("ipfwd", "enable", "ipsec", nullptr);
        EXPECT_THAT(fake().logLines(),
                    ElementsAre(c.withCommand ? "6 TavrinIptables exec() res=0, status=256 for "
                                                "/system/bin/ndc-wrapper-1.0 ipfwd enable ipsec "
                                              : "6 TavrinIptables exec() res=0, status=256"));
    }
}

// Gives n one-letter words with single spaces, 2n - 1 characters in all, for n of at least 1.
// Thirty-one words are only 61 characters, so the word limit is reached far below the length
// limit.
std::string words(int n) {
    std::string s = "w";
    for (int i = 1; i < n; ++i) s += " w";
    return s;
}

// Three ranges of length behave differently: up to 226 characters the command runs, from 227 to
// 254 it is refused without a log line, and from 255 it is refused with one. Too many words are
// also refused silently. Each refusal returns -1 with errno E2BIG and starts nothing, so callers
// should rely on these and not on the log.
TEST_F(ToolRunnerTest, TcLimits) {
    struct Case {
        const char* name;
        std::string command;
        bool runs;
        const char* line;  // nullptr: none
    };
    const std::vector<Case> cases = {
            {"226 characters", std::string(226, 'a'), true, nullptr},
            {"227 characters", std::string(227, 'a'), false, nullptr},
            {"254 characters", std::string(254, 'a'), false, nullptr},
            {"255 characters", std::string(255, 'a'), false,
             "6 TavrinIptables tc command too long"},
            {"300 characters", std::string(300, 'a'), false,
             "6 TavrinIptables tc command too long"},
            {"30 words", words(30), true, nullptr},
            {"31 words", words(31), false, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        // Cleared for each case, since an E2BIG left by the previous refusal would otherwise
        // satisfy the check below even if this call never set it.
        errno = 0;
        int res = execTcCmd(c.command.c_str());
        if (c.runs) {
            EXPECT_EQ(0, res);
            ASSERT_EQ(1u, fake().execCalls.size());
            EXPECT_EQ(std::string(kTc) + " " + c.command, fake().execLines()[0]);
        } else {
            EXPECT_EQ(-1, res);
            EXPECT_EQ(E2BIG, errno);
            EXPECT_THAT(fake().execCalls, IsEmpty());
        }
        if (c.line != nullptr) {
            EXPECT_THAT(fake().logLines(), ElementsAre(c.line));
        } else {
            EXPECT_THAT(fake().logs, IsEmpty());
        }
    }
}

TEST_F(ToolRunnerTest, TcPassesEmptyWordsAndNoStatus) {
    // The command is split at every single space, without merging neighbours. The leading space,
    // the double space and the trailing space each yield an empty word, so seven words follow the
    // wrapper. Text built for this runner must be spaced exactly, or tc receives empty arguments.
    EXPECT_EQ(0, execTcCmd(" qdisc  del dev x "));
    ASSERT_EQ(1u, fake().execCalls.size());
    const ExecCall& call = fake().execCalls[0];
    EXPECT_EQ((std::vector<std::string>{kTc, "", "qdisc", "", "del", "dev", "x", ""}), call.argv);
    // The tc count leaves the null entry out, unlike the vector runners.
    EXPECT_EQ(8, call.argc);
    EXPECT_FALSE(call.withStatus);
    EXPECT_EQ(0, call.logTarget);
}

TEST_F(ToolRunnerTest, TcReturnsTheRoutineValueAndLogsNoRun) {
    fake().pushExecResult({0, exitStatus(2)});
    // Only a value other than 0 is required here, because the tc runner does not ask for a
    // separate status and does not decode one as the iptables runners do. A routine value of -1
    // comes back unchanged. Neither failure is logged, so the caller has to report it.
    EXPECT_NE(0, execTcCmd("qdisc del dev x root"));
    fake().pushExecResult({-1, 0});
    EXPECT_EQ(-1, execTcCmd("qdisc del dev x root"));
    EXPECT_THAT(fake().logs, IsEmpty());
}

// The order follows from iptables itself: a chain can be deleted only when nothing refers to it
// and it is empty, and created only when it does not exist. So each child is unhooked, flushed,
// deleted, created and hooked again. The first three steps fail normally when the chain is not
// there yet, which is why they are silent. With -I each hook goes to the head of the parent, so
// "b" ends up before "a". The list of children must end with nullptr.
TEST_F(ToolRunnerTest, CreateChildChainsRunsFiveCommandsPerChain) {
    const char* children[] = {"a", "b", nullptr};
    // A failing silent step neither logs nor stops the sequence.
    fake().execHandler = [](const std::vector<std::string>& argv) {
        // Behind the wrapper and -w, argv[2] is "-t", argv[3] the table and argv[4] the action, so
        // only the unhooking step fails.
        return argv[2] == "-t" && argv[4] == "-D" ? ExecResult{0, exitStatus(1)} : ExecResult{0, 0};
    };
    createChildChains(V4, "mangle", "-I", "PREROUTING", children);
    const std::string p = kIptables;
    EXPECT_THAT(fake().execLines(),
                ElementsAre(p + " -w -t mangle -D PREROUTING -j a", p + " -w -t mangle -F a",
                            p + " -w -t mangle -X a", p + " -w -t mangle -N a",
                            p + " -w -t mangle -I PREROUTING -j a",
                            p + " -w -t mangle -D PREROUTING -j b", p + " -w -t mangle -F b",
                            p + " -w -t mangle -X b", p + " -w -t mangle -N b",
                            p + " -w -t mangle -I PREROUTING -j b"));
    EXPECT_THAT(fake().logs, IsEmpty());
    // Only the silent steps are silent.
    for (size_t i = 0; i < fake().execCalls.size(); ++i) {
        // The position within a group of five tells the step: i = 7 gives 2, the deletion of "b",
        // which is silent, and i = 8 gives 3, its creation, which logs.
        EXPECT_EQ(i % 5 < 3 ? 0 : 1, fake().execCalls[i].logTarget) << i;
    }
}

TEST_F(ToolRunnerTest, CreateChildChainsLogsFailuresOfCreateAndHook) {
    const char* children[] = {"oem_mangle_pre", nullptr};
    fake().execHandler = [](const std::vector<std::string>&) {
        return ExecResult{0, exitStatus(1)};
    };
    // Every run fails, yet all five steps are tried in both tools, which makes ten calls. The
    // second call is already ip6tables, so each step finishes for both families before the next
    // one begins.
    createChildChains(V4V6, "mangle", "-I", "PREROUTING", children);
    EXPECT_EQ(10u, fake().execCalls.size());
    EXPECT_EQ(kIp6tables, fake().execCalls[1].argv[0]);
    // Steps 4 and 5, each in both tools.
    EXPECT_EQ(4u, fake().logs.size());
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
