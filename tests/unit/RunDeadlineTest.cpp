/*
 * The run deadline: a run that outlasts it is killed by the watcher, logged by its runner and
 * failed as for a signal, in every runner and at start-up; the runs after it go on.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandTest.h"
#include "ExpectedRuns.h"
#include "FakePlatform.h"
#include "LateRun.h"
#include "ServerState.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace runs;

// The line as a user build logs it; a debuggable build adds ": ", the command and a final space,
// which the tests below append where they need it.
const std::string kTimedOut = "6 TavrinIptables Run timed out after 10 s";

class RunDeadlineTest : public FakePlatformTest {
protected:
    // The first run never ends by itself; the others succeed at once.
    void hangFirstRun() {
        // The count lives in the lambda, so a fresh call of hangFirstRun starts it at 0 again; the
        // table test relies on that for each row.
        fake().execHandler = [this, n = 0](const Lines&) mutable {
            return n++ == 0 ? runUntilKilled(clock) : ExecResult::exited(0);
        };
    }
    DeadlineClock clock;
};

TEST_F(RunDeadlineTest, EveryRunnerKillsARunThatNeverEnds) {
    const struct {
        const char* name;
        std::function<int()> run;
        Lines lines;  // the runs made; the first is the one killed
    } cases[] = {
            {"iptables", [] { return execIptables(V4, "-F", "oem_fwd", nullptr); },
             v4("-F oem_fwd")},
            {"ip6tables", [] { return execIptables(V6, "-F", "oem_fwd", nullptr); },
             v6("-F oem_fwd")},
            // The ip6tables half still runs.
            {"V4V6", [] { return execIptables(V4V6, "-F", "oem_fwd", nullptr); },
             v4v6("-F oem_fwd")},
            // A silent run's refusal leaves no line; its timeout does.
            {"silent", [] { return execIptablesSilently(V4V6, "-X", "c", nullptr); }, v4v6("-X c")},
            {"tc",
             [] { return execTcCmd("qdisc del dev ifb0 root"); },
             {"/system/bin/tc-wrapper-1.0 qdisc del dev ifb0 root"}},
            {"ip",
             [] { return execIpCmd(2, "route", "flush", "table", "100", nullptr); },
             {"/system/bin/ip-wrapper-1.0 -4 route flush table 100"}},
            {"ndc",
             [] { return execNdcCmd("ipfwd", "enable", "ipsec", nullptr); },
             {"/system/bin/ndc-wrapper-1.0 ipfwd enable ipsec"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        // Set after the reset and before the run, so that the log line carries the command and
        // shows which run was killed.
        fake().properties["ro.build.type"] = "userdebug";
        hangFirstRun();
        // 10 is what a timed-out run gives. In the V4V6 rows the second half succeeds, so this
        // also shows that its 0 does not replace the first half's failure.
        EXPECT_EQ(10, c.run());
        EXPECT_EQ(c.lines, fake().execLines());
        ASSERT_FALSE(fake().execCalls.empty());
        // Ended by the watcher's SIGKILL, not by the test's own bound.
        EXPECT_EQ(signalStatus(SIGKILL), fake().execCalls[0].result.status);
        // Exactly one line is expected, so a successful second run adds none. The final space
        // follows the command's last word.
        EXPECT_THAT(fake().logLines(), ElementsAre(kTimedOut + ": " + c.lines[0] + " "));
    }
}

// The limit itself counts as late: 9999 ms passes with the run's own result, 10000 ms gives 10.
// Past the limit the run's own ending no longer matters, so exits of 0 and 1 and a run that did
// not start are reported alike.
TEST_F(RunDeadlineTest, TheBoundIsTheWholeRunFromItsStart) {
    const struct {
        const char* name;
        int64_t ms;
        ExecResult ends;
        const char* buildType;
        int result;
        Lines logs;
    } cases[] = {
            {"9 s", 9000, ExecResult::exited(0), "userdebug", 0, {}},
            {"just inside", 9999, ExecResult::exited(0), "userdebug", 0, {}},
            {"a failure inside",
             9999,
             ExecResult::exited(1),
             "user",
             1,
             {"6 TavrinIptables exec() res=0, status=256"}},
            {"10 s",
             10000,
             ExecResult::exited(0),
             "userdebug",
             10,
             {kTimedOut + ": /system/bin/iptables-wrapper-1.0 -w -F oem_fwd "}},
            // Only debuggable builds log the command, here as in the failure line.
            {"11 s, a user build", 11000, ExecResult::exited(0), "user", 10, {kTimedOut}},
            // Late, then failed: the timeout is what is logged and returned.
            {"late and failed", 11000, ExecResult::exited(1), "user", 10, {kTimedOut}},
            {"late and not started", 11000, ExecResult::notStarted(), "user", 10, {kTimedOut}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().properties["ro.build.type"] = c.buildType;
        fake().execHandler = [this, &c](const Lines&) {
            ExecResult ends = c.ends;
            // The clock moves while the run is under way, standing in for real waiting, so the
            // time is counted from the run's start up to the result returned here.
            clock.advance(c.ms);
            return ends;
        };
        EXPECT_EQ(c.result, execIptables(V4, "-F", "oem_fwd", nullptr));
        EXPECT_EQ(c.logs, fake().logLines());
    }
}

TEST_F(RunDeadlineTest, TheLinesLaterRunsAndLaterLinesGoOn) {
    installController();
    resetServerState(gCommandController->firewallController);
    std::shared_ptr<CommandService> service =
            ::ndk::SharedRefBase::make<CommandService>(10, "default");
    fake().reset();
    hangFirstRun();
    // Starts true, so the false expected below must have been written by the dispatch. The call
    // itself is still ok: a failed command is reported through reply, not through the binder
    // status.
    bool reply = true;
    ASSERT_TRUE(
            service->dispatchTavrinCmd("tavrin firewall set_volte_nsiot_firewall ccmni1", &reply)
                    .isOk());
    EXPECT_FALSE(reply);
    // v4v6 stands for an iptables and an ip6tables run, so this is 2 + 2 + 1 = 5 runs, the first
    // of them killed and the other four still made.
    const Lines volte = cat({v4v6("-t filter -I oem_data -p udp --dport 53 -m string --string "
                                  "xcap --algo bm -j ACCEPT"),
                             v4v6("-t filter -I oem_data -p udp --dport 53 -m string --string "
                                  "bsf --algo bm -j ACCEPT"),
                             v4("-t filter -I oem_data -o ccmni1 -j ACCEPT")});
    EXPECT_EQ(volte, fake().execLines());
    EXPECT_THAT(fake().logLines(),
                ElementsAre(kTimedOut, "6 TavrinService run command firewall failed\n"));

    fake().clearRecords();
    ASSERT_TRUE(
            service->dispatchTavrinCmd("tavrin firewall clear_volte_nsiot_firewall ccmni1", &reply)
                    .isOk());
    EXPECT_TRUE(reply);
    EXPECT_EQ(5u, fake().execCalls.size());
    EXPECT_THAT(fake().logs, IsEmpty());
}

TEST_F(RunDeadlineTest, StartUpGoesOnPastAKilledRun) {
    // The first run is the hook chain's silent unhooking.
    hangFirstRun();
    CommandController controller;
    // All 16 start-up runs are made although the first was killed: ten for the hook chain and six
    // for the oem_data chain.
    EXPECT_EQ(16u, fake().execCalls.size());
    Lines logs = fake().logLines();
    // The third line holds a measured time, so it is counted but not compared.
    ASSERT_EQ(3u, logs.size()) << ::testing::PrintToString(logs);
    EXPECT_EQ(kTimedOut, logs[0]);
    EXPECT_EQ("4 TavrinFirewall setupIptablesHooks done in oem_iptables_init\n", logs[1]);
}

TEST(KillChildrenOfTest, SignalsEveryChildOfTheParent) {
    pid_t pids[2];
    for (pid_t& pid : pids) ASSERT_GT(pid = startSleeper(), 0);
    EXPECT_EQ(2, killChildrenOf(getpid()));
    for (pid_t pid : pids) {
        int status = 0;
        // The children are reaped here. Until then a killed child remains as a zombie of this
        // process, which the last call could still count.
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    }
    EXPECT_EQ(0, killChildrenOf(getpid()));
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
