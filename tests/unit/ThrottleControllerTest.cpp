/*
 * Throttling: the tc vectors of each step, what a failed step leaves and logs, the deletions of
 * reset, and how the modem rates are shared. The up tests and the ifb0 bring-up are real ioctls,
 * so every test runs in a private network namespace with its own ccmni0..2 and ifb0.
 */
#include <dirent.h>
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FakePlatform.h"
#include "Netns.h"
#include "TavrinUtils.h"
#include "ThrottleController.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Ends in a space so that arguments can follow directly, and so that kTc.size() characters are
// what ResetStopsAtItsFirstFailedDeletion cuts off to get the command as the log shows it.
const std::string kTc = "/system/bin/tc-wrapper-1.0 ";

// The order matters, because reset stops at a failed deletion: with the ingress qdisc missing,
// ifb0's root is not reached. ifb0 is one device for all interfaces, so the last line does not
// depend on ifn.
std::vector<std::string> resetLines(const std::string& ifn) {
    return {kTc + "qdisc del dev " + ifn + " root", kTc + "qdisc del dev " + ifn + " ingress",
            kTc + "qdisc del dev ifb0 root"};
}

// Steps a to h of a complete set-up, in order (d, the ifb0 bring-up, runs no tool).
std::vector<std::string> setLines(const std::string& ifn, int rx, int tx) {
    // tx shapes the interface itself. Incoming traffic is redirected to ifb0 and shaped there as
    // it leaves, because htb works on outgoing packets; so rx appears on ifb0. With rx 1000 and tx
    // 500, element 1 says 500kbit for ifn and element 3 says 1000kbit for ifb0. Tests pick steps
    // by index, 0 to 5 for a, b, e, f, g, h; elements 0 and 1 alone make an egress-only set-up.
    return {kTc + "qdisc add dev " + ifn + " root handle 1: htb default 1 r2q 1000",
            kTc + "class add dev " + ifn + " parent 1: classid 1:1 htb rate " + std::to_string(tx) +
                    "kbit",
            kTc + "qdisc add dev ifb0 root handle 1: htb default 1 r2q 1000",
            kTc + "class add dev ifb0 parent 1: classid 1:1 htb rate " + std::to_string(rx) +
                    "kbit",
            kTc + "qdisc add dev " + ifn + " ingress",
            kTc + "filter add dev " + ifn +
                    " parent ffff: protocol ip prio 10 u32 match u32 0 0 flowid 1:1 action mirred "
                    "egress redirect dev ifb0"};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The digit is the Android log priority: 4 for INFO here, 3 for DEBUG and 6 for ERROR in the next
// two.
std::string info(const std::string& text) {
    return "4 TavrinThrottle " + text;
}
std::string debug(const std::string& text) {
    return "3 TavrinThrottle " + text;
}
std::string error(const std::string& text) {
    return "6 TavrinThrottle " + text;
}

bool isUp(const std::string& name) {
    // The flags come as a list such as <BROADCAST,UP,LOWER_UP>. The pattern wants a delimiter on
    // both sides of UP, so LOWER_UP alone does not match. A missing device prints no flags and
    // counts as down.
    return ScopedNetns::sh("ip -o link show " + name + " | grep -q '[<,]UP[,>]'");
}

int openFds() {
    // Also counts ".", ".." and the descriptor opendir itself holds, so the number is 3 too high.
    // The excess is the same on every call, and the tests compare two counts.
    int n = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++n;
    if (dir != nullptr) closedir(dir);
    return n;
}

// The interface socket's bracket is closed again: its socket is gone and another thread, which
// the recursive lock would otherwise keep out, can open a bracket of its own.
void expectBracketClosed(int fdsBefore) {
    // fdsBefore must have been taken before the call under test. ASSERT leaves the function here,
    // so the thread below is not started when a socket was left open.
    ASSERT_EQ(openFds(), fdsBefore) << "a bracket left its socket open";
    int other = -2;
    // A lock still held would show as a test that hangs in join, not as a failed expectation.
    std::thread([&other] {
        other = ifc_init();
        ifc_close();
    }).join();
    EXPECT_EQ(other, 0);
}

class ThrottleControllerTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        TAVRIN_REQUIRE_NETNS(netns);
        // Loading the ifb module makes its default devices in the host's own namespace: when it
        // is not loaded yet, it is loaded with none.
        ASSERT_TRUE(ScopedNetns::sh(
                "[ ! -e /proc/modules ] || [ -e /sys/module/ifb ] || modprobe ifb numifbs=0"));
        // Made anew for each test and down, as a new link is, so isUp("ifb0") later tells whether
        // the set-up brought it up.
        ASSERT_TRUE(ScopedNetns::sh("ip link add ifb0 type ifb"));
    }

    // Fails the runs whose vector, joined, equals |line|, leaving |err| in errno.
    void failRun(const std::string& line, int err) {
        // line and err are captured by value because the handler is called after failRun has
        // returned. The words are joined by single spaces with no space at the end, the form
        // setLines and resetLines use.
        fake().execHandler = [line, err](const std::vector<std::string>& argv) -> ExecResult {
            std::string joined;
            for (const auto& w : argv) joined += (joined.empty() ? "" : " ") + w;
            if (joined != line) return {0, 0};
            // Set just before returning, since the errno text in the controller's error line is
            // taken from it. A result of 0 with exit status 2 means that tc started and then
            // failed.
            errno = err;
            return {0, exitStatus(2)};
        };
    }

    // A member, so the namespace is there before SetUp adds ifb0 to it.
    ScopedNetns netns;
    ThrottleController throttle;
};

TEST_F(ThrottleControllerTest, CompleteSetUpRunsEveryStepAsTcWantsIt) {
    const int fds = openFds();

    EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", 1000, 500), 0);

    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(concat(resetLines("ccmni0"), setLines("ccmni0", 1000, 500))));
    for (const ExecCall& call : fake().execCalls) {
        EXPECT_EQ(call.argc, static_cast<int>(call.argv.size()));
        EXPECT_FALSE(call.withStatus);
        EXPECT_EQ(call.logTarget, 0);
    }
    EXPECT_THAT(fake().logLines(), ElementsAre(info("reset ccmni0 qdisc"),
                                               info("setInterfaceThrottle success, ifn = ccmni0")));
    EXPECT_TRUE(isUp("ifb0"));
    expectBracketClosed(fds);
}

TEST_F(ThrottleControllerTest, EachFailedStepIsLoggedAndUndone) {
    const std::vector<std::string> steps = setLines("ccmni0", 1000, 500);
    struct Case {
        size_t failingStep;  // index into |steps|
        const char* message;
    };
    const Case cases[] = {
            {0, "Failed to add root qdisc"},     {1, "Failed to add egress throttling class"},
            {2, "Failed to add root ifb qdisc"}, {3, "Failed to add ingress throttling class"},
            {4, "Failed to add ingress qdisc"},  {5, "Failed to add ifb filter"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        fake().reset();
        failRun(steps[c.failingStep], EPERM);

        EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", 1000, 500), -1);

        // Up to and including the failed step. With failingStep 2, steps a, b and e run between
        // the two resets, 3 + 3 + 3 = 9 runs in all. Both resets go through to the end here
        // because the fake lets every deletion succeed.
        std::vector<std::string> ran(steps.begin(), steps.begin() + c.failingStep + 1);
        EXPECT_THAT(fake().execLines(), ElementsAreArray(concat(concat(resetLines("ccmni0"), ran),
                                                                resetLines("ccmni0"))));
        EXPECT_THAT(fake().logLines(),
                    ElementsAre(info("reset ccmni0 qdisc"),
                                error(std::string(c.message) + " (Operation not permitted)"),
                                info("reset ccmni0 qdisc")));
    }
}

// The qdiscs as the kernel keeps them ("ccmni0 root", "ccmni0 ingress", "ifb0 root"): an add
// fails where its qdisc is there already, a deletion where it is not. The runs in |failing| fail
// besides, as tc fails a rate of 0.
struct QdiscModel {
    std::set<std::string> qdiscs;
    std::set<std::string> failing;

    // Tracks qdisc commands alone. A class or filter command succeeds unless it is listed in
    // failing, whatever the set holds.
    ExecResult run(const std::vector<std::string>& argv) {
        std::string line;
        for (const auto& w : argv) line += (line.empty() ? "" : " ") + w;
        // Looked up before the set is touched, so an add made to fail leaves no qdisc behind.
        if (failing.count(line) != 0) {
            errno = EPERM;
            return {0, exitStatus(2)};
        }
        bool ok = true;
        if (argv[1] == "qdisc") {
            // The words are tool, qdisc, add or del, dev, device, root or ingress, so words 4 and
            // 5 give a key such as "ccmni0 root".
            std::string key = argv[4] + " " + argv[5];
            // insert reports false for a key already there and erase returns 0 for one that is
            // missing, which gives the two kernel failures.
            ok = argv[2] == "add" ? qdiscs.insert(key).second : qdiscs.erase(key) == 1;
        }
        return {0, ok ? 0 : exitStatus(2)};
    }
};

// A set-up that fails after adding ifb0's root qdisc takes it away again, also where reset
// stops before it; one that failed to add it leaves it to the interface it belongs to.
TEST_F(ThrottleControllerTest, FailedSetUpLeavesIfbAsItFoundIt) {
    const std::vector<std::string> steps = setLines("ccmni0", 1000, 500);  // a b e f g h
    const std::string delRoot = kTc + "qdisc del dev ccmni0 root";
    const std::string delIngress = kTc + "qdisc del dev ccmni0 ingress";
    const std::string delIfb = kTc + "qdisc del dev ifb0 root";
    const std::string notThrottled = error("Fail to execute qdisc del dev ccmni0 root");
    const std::string noIngress = error("Fail to execute qdisc del dev ccmni0 ingress");
    const struct {
        const char* name;
        size_t failingStep;  // into |steps|
        const char* message;
        std::set<std::string> found;    // qdiscs before the set-up
        std::set<std::string> failing;  // beside the failing step and the model's own failures
        std::vector<std::string> runs;  // after the first reset and the steps up to the failure
        std::vector<std::string> logs;  // after the failure line and the second reset line
        std::set<std::string> left;
    } cases[] = {
            {"step f: reset stops at the ingress qdisc, ifb0's root goes after it",
             3,
             "Failed to add ingress throttling class",
             {},
             {},
             {delRoot, delIngress, delIfb},
             {noIngress},
             {}},
            {"step g: the same",
             4,
             "Failed to add ingress qdisc",
             {},
             {},
             {delRoot, delIngress, delIfb},
             {noIngress},
             {}},
            {"step f, and ifb0's root cannot be deleted either",
             3,
             "Failed to add ingress throttling class",
             {},
             {delIfb},
             {delRoot, delIngress, delIfb},
             {noIngress, error("Fail to execute qdisc del dev ifb0 root")},
             {"ifb0 root"}},
            // Unchanged: reset itself deletes ifb0's root.
            {"step h: reset deletes everything",
             5,
             "Failed to add ifb filter",
             {},
             {},
             resetLines("ccmni0"),
             {},
             {}},
            // Unchanged: the root qdisc on ifb0 is another interface's.
            {"step e: ifb0's root is someone else's",
             2,
             "Failed to add root ifb qdisc",
             {"ifb0 root"},
             {},
             {delRoot, delIngress},
             {noIngress},
             {"ifb0 root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        QdiscModel tc{c.found, c.failing};
        tc.failing.insert(steps[c.failingStep]);
        fake().execHandler = [&tc](const std::vector<std::string>& argv) { return tc.run(argv); };

        EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", 1000, 500), -1);

        // Nothing is throttled yet, so the first reset fails at its first deletion and stops. For
        // step f the full order is delRoot, a, b, e, f, then delRoot, which now succeeds,
        // delIngress, which fails, and delIfb from the set-up's own clean-up: 8 runs. For step e
        // the second reset stops at the ingress too, but the last deletion is left out because the
        // add on ifb0 failed.
        std::vector<std::string> runs = {delRoot};
        runs.insert(runs.end(), steps.begin(), steps.begin() + c.failingStep + 1);
        EXPECT_THAT(fake().execLines(), ElementsAreArray(concat(runs, c.runs)));
        std::vector<std::string> logs = {
                info("reset ccmni0 qdisc"), notThrottled,
                error(std::string(c.message) + " (Operation not permitted)"),
                info("reset ccmni0 qdisc")};
        EXPECT_THAT(fake().logLines(), ElementsAreArray(concat(logs, c.logs)));
        EXPECT_EQ(tc.qdiscs, c.left);
        fake().execHandler = nullptr;  // |tc| goes with this iteration
    }
}

TEST_F(ThrottleControllerTest, IfbThatCannotComeUpFailsWithItsErrno) {
    // Without the device the bring-up ioctl gets ENODEV, while the tc runs still succeed in the
    // fake.
    ASSERT_TRUE(ScopedNetns::sh("ip link del ifb0"));
    const int fds = openFds();
    // Every run leaves another errno behind, as a real spawn may: the one reported must still
    // be the bring-up's.
    fake().execHandler = [](const std::vector<std::string>&) {
        errno = EPERM;
        return ExecResult{0, 0};
    };

    EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", 1000, 500), -1);
    // The second reset runs three tools after the failure and each sets EPERM, so ENODEV here
    // means the errno was kept across that clean-up.
    EXPECT_EQ(errno, ENODEV);

    const std::vector<std::string> steps = setLines("ccmni0", 1000, 500);
    // The bring-up is step d, so a and b have run and e to h have not.
    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(concat(concat(resetLines("ccmni0"), {steps[0], steps[1]}),
                                        resetLines("ccmni0"))));
    EXPECT_THAT(fake().logLines(),
                ElementsAre(info("reset ccmni0 qdisc"), error("Failed to up ifb0 (No such device)"),
                            info("reset ccmni0 qdisc")));
    expectBracketClosed(fds);
}

// The clear (tx -1) is reset, except that a missing root qdisc does not stop it: the ingress
// redirection that a daemon killed right after the first deletion of a rate change leaves goes
// too. Its result is 0 whatever the deletions do; a set's own reset still stops at the root.
TEST_F(ThrottleControllerTest, ClearRemovesTheIngressRedirectionWhereTheRootIsGone) {
    const std::string delRoot = kTc + "qdisc del dev ccmni0 root";
    const std::string delIngress = kTc + "qdisc del dev ccmni0 ingress";
    const std::string delIfb = kTc + "qdisc del dev ifb0 root";
    const std::string noRoot = error("Fail to execute qdisc del dev ccmni0 root");
    // In the rows with tx -1 no add is run, even with an rx of 1000. Where the root is missing,
    // that is logged, the ingress qdisc is tried, and ifb0's root goes if the ingress deletion
    // worked. Where the root was there, the usual rule holds: a missing ingress is logged and
    // ifb0's root stays.
    const struct {
        const char* name;
        int rx;
        int tx;
        std::set<std::string> found;
        std::set<std::string> failing;  // beside the model's own failures
        std::vector<std::string> runs;
        std::vector<std::string> logs;  // after "reset ccmni0 qdisc"
        std::set<std::string> left;
    } cases[] = {
            {"killed after the first deletion of a rate change",
             1000,
             -1,
             {"ccmni0 ingress", "ifb0 root"},
             {},
             {delRoot, delIngress, delIfb},
             {noRoot},
             {}},
            {"nothing there: the ingress deletion fails without a line",
             -1,
             -1,
             {},
             {},
             {delRoot, delIngress},
             {noRoot},
             {}},
            {"ifb0's root cannot be deleted: logged as reset logs it",
             -1,
             -1,
             {"ccmni0 ingress", "ifb0 root"},
             {delIfb},
             {delRoot, delIngress, delIfb},
             {noRoot, error("Fail to execute qdisc del dev ifb0 root")},
             {"ifb0 root"}},
            {"egress only: reset stops at the ingress qdisc as before",
             -1,
             -1,
             {"ccmni0 root", "ifb0 root"},
             {},
             {delRoot, delIngress},
             {error("Fail to execute qdisc del dev ccmni0 ingress")},
             {"ifb0 root"}},
            {"throttled both ways: reset's three deletions",
             -1,
             -1,
             {"ccmni0 root", "ccmni0 ingress", "ifb0 root"},
             {},
             resetLines("ccmni0"),
             {},
             {}},
            {"a set's own reset still stops at the missing root",
             -1,
             500,
             {"ccmni0 ingress"},
             {},
             {delRoot, setLines("ccmni0", -1, 500)[0], setLines("ccmni0", -1, 500)[1]},
             {noRoot, info("setInterfaceThrottle success but NO RX, ifn = ccmni0")},
             {"ccmni0 ingress", "ccmni0 root"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        QdiscModel tc{c.found, c.failing};
        fake().execHandler = [&tc](const std::vector<std::string>& argv) { return tc.run(argv); };

        EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", c.rx, c.tx), 0);

        EXPECT_THAT(fake().execLines(), ElementsAreArray(c.runs));
        EXPECT_THAT(fake().logLines(),
                    ElementsAreArray(concat({info("reset ccmni0 qdisc")}, c.logs)));
        EXPECT_EQ(tc.qdiscs, c.left);
        fake().execHandler = nullptr;  // |tc| goes with this iteration
    }
}

TEST_F(ThrottleControllerTest, RxMinusOneThrottlesEgressOnlyAndLeavesIfbDown) {
    EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", -1, 500), 0);

    // rx is -1 in the lines built here, but the one that would carry it, step f, is not used: the
    // first two depend on ifn and tx alone.
    const std::vector<std::string> steps = setLines("ccmni0", -1, 500);
    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(concat(resetLines("ccmni0"), {steps[0], steps[1]})));
    EXPECT_THAT(fake().logLines(),
                ElementsAre(info("reset ccmni0 qdisc"),
                            info("setInterfaceThrottle success but NO RX, ifn = ccmni0")));
    // ifb0 serves incoming traffic alone, so without an rx rate the bring-up is skipped too.
    EXPECT_FALSE(isUp("ifb0"));
}

TEST_F(ThrottleControllerTest, RatesOtherThanMinusOneGoToTcUnchanged) {
    // -1 alone has a special meaning. 0 and -5 give "rate 0kbit" and "rate -5kbit", and the call
    // succeeds because the fake tc accepts them; refusing a rate is left to the real tool.
    EXPECT_EQ(throttle.setInterfaceThrottle("ccmni0", 0, -5), 0);

    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(concat(resetLines("ccmni0"), setLines("ccmni0", 0, -5))));
}

TEST_F(ThrottleControllerTest, LongNameIsCutTo64Characters) {
    const std::string name(70, 'n');
    // The first 64 of the 70 characters. The cut name is used throughout, in the deletions, the
    // set-up and the log lines.
    const std::string ifn(64, 'n');

    EXPECT_EQ(throttle.setInterfaceThrottle(name.c_str(), 1000, 500), 0);

    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(concat(resetLines(ifn), setLines(ifn, 1000, 500))));
    EXPECT_THAT(fake().logLines(), ElementsAre(info("reset " + ifn + " qdisc"),
                                               info("setInterfaceThrottle success, ifn = " + ifn)));
}

TEST_F(ThrottleControllerTest, ResetStopsAtItsFirstFailedDeletion) {
    const std::vector<std::string> deletions = resetLines("wlan0");
    for (size_t failing = 0; failing < deletions.size(); ++failing) {
        SCOPED_TRACE(deletions[failing]);
        fake().reset();
        failRun(deletions[failing], ENOENT);

        ThrottleController::reset("wlan0");

        // For failing = 1, the root and ingress deletions are run and ifb0's is not.
        EXPECT_THAT(fake().execLines(),
                    ElementsAreArray(std::vector<std::string>(deletions.begin(),
                                                              deletions.begin() + failing + 1)));
        EXPECT_THAT(fake().logLines(),
                    ElementsAre(info("reset wlan0 qdisc"),
                                error("Fail to execute " + deletions[failing].substr(kTc.size()))));
    }
}

// A command cut to fit its buffer could name another device: it is refused, not run.
TEST_F(ThrottleControllerTest, ResetRefusesADeletionThatDoesNotFitItsBuffer) {
    // "qdisc del dev " is 14 characters, so with 120 more the command passes the 127 that the log
    // line shows, even before " root" is added: the line ends after 113 of the n's. As the first
    // deletion is refused, reset stops there and the other two are not tried.
    const std::string name(120, 'n');

    ThrottleController::reset(name.c_str());

    EXPECT_THAT(fake().execLines(), IsEmpty());
    EXPECT_THAT(fake().logLines(),
                ElementsAre(info("reset " + name + " qdisc"),
                            error("Fail to execute " + ("qdisc del dev " + name).substr(0, 127))));
}

class ModemThrottleTest : public ThrottleControllerTest {
protected:
    // ccmni0..2 exist in the namespace; the ones in |up| are up.
    void makeModems(const std::vector<std::string>& up) {
        for (const char* name : {"ccmni0", "ccmni1", "ccmni2"}) {
            bool isUp = std::find(up.begin(), up.end(), name) != up.end();
            // The peer gets the same name with a p in front. A failed ASSERT leaves this helper
            // but not the test that called it, so tests call it through ASSERT_NO_FATAL_FAILURE to
            // stop as well.
            ASSERT_TRUE(ScopedNetns::addVeth(name, std::string("p") + name, isUp)) << name;
        }
    }
};

TEST_F(ModemThrottleTest, NoModemUpFailsButStoresTheRates) {
    ASSERT_NO_FATAL_FAILURE(makeModems({}));

    EXPECT_EQ(throttle.setModemThrottle(1000, 600), -1);

    EXPECT_THAT(fake().execLines(), IsEmpty());
    EXPECT_THAT(fake().logLines(),
                ElementsAre(error("setModemThrottle: no modem interface is up !")));
    // The rates are stored although no interface took them; they are what cat modem later reports.
    EXPECT_EQ(throttle.modemRxKbps, 1000);
    EXPECT_EQ(throttle.modemTxKbps, 600);
}

TEST_F(ModemThrottleTest, MissingModemCountsAsDown) {
    // ccmni0 and ccmni2 are not made at all. Error 19 is ENODEV, and a missing interface is passed
    // over without failing the call. The mask has one bit per modem number: 0x2 is bit 1, for
    // ccmni1.
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni1", "pccmni1", true));

    EXPECT_EQ(throttle.setModemThrottle(-1, -1), 0);

    EXPECT_THAT(fake().logLines(),
                ElementsAre("6 TavrinUtils ifc_is_up get flags error:19(No such device)",
                            debug("ccmni1 is up, n = 1, mask = 0x2"),
                            "6 TavrinUtils ifc_is_up get flags error:19(No such device)",
                            debug("setModemThrottle for ccmni1: rx -1, tx -1 !"),
                            info("reset ccmni1 qdisc")));
}

// A tx of -1 only resets, so each modem shows its share in its DEBUG line alone.
TEST_F(ModemThrottleTest, RatesAreSharedOverTheUpModems) {
    ASSERT_NO_FATAL_FAILURE(makeModems({}));
    // The share is the rate divided by the number of modems up, in whole numbers: 1000 over three
    // gives 333, over two 500. The -6 row would read -3 if it were divided. The mask adds 1, 2 and
    // 4 for ccmni0, ccmni1 and ccmni2, so ccmni0 with ccmni2 gives 0x5.
    const struct {
        std::vector<std::string> up;
        int rx;
        std::vector<std::string> upLines;
        const char* share;
    } cases[] = {
            {{"ccmni0", "ccmni1", "ccmni2"},
             1000,
             {"ccmni0 is up, n = 1, mask = 0x1", "ccmni1 is up, n = 2, mask = 0x3",
              "ccmni2 is up, n = 3, mask = 0x7"},
             "rx 333, tx -1 !"},
            {{"ccmni0", "ccmni2"},
             1000,
             {"ccmni0 is up, n = 1, mask = 0x1", "ccmni2 is up, n = 2, mask = 0x5"},
             "rx 500, tx -1 !"},
            // Only rates of 0 or more are divided.
            {{"ccmni0", "ccmni2"},
             -6,
             {"ccmni0 is up, n = 1, mask = 0x1", "ccmni2 is up, n = 2, mask = 0x5"},
             "rx -6, tx -1 !"},
            {{"ccmni1", "ccmni2"},
             0,
             {"ccmni1 is up, n = 1, mask = 0x2", "ccmni2 is up, n = 2, mask = 0x6"},
             "rx 0, tx -1 !"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.share);
        for (const char* name : {"ccmni0", "ccmni1", "ccmni2"}) {
            bool up = std::find(c.up.begin(), c.up.end(), name) != c.up.end();
            ASSERT_TRUE(
                    ScopedNetns::sh(std::string("ip link set ") + name + (up ? " up" : " down")));
        }
        fake().reset();
        const int fds = openFds();

        EXPECT_EQ(throttle.setModemThrottle(c.rx, -1), 0);

        std::vector<std::string> logs;
        std::vector<std::string> runs;
        // All the up lines come first: the modems must be counted before a share can be worked
        // out.
        for (const std::string& line : c.upLines) logs.push_back(debug(line));
        for (const std::string& name : c.up) {
            logs.push_back(debug("setModemThrottle for " + name + ": " + c.share));
            logs.push_back(info("reset " + name + " qdisc"));
            runs = concat(runs, resetLines(name));
        }
        EXPECT_THAT(fake().logLines(), ElementsAreArray(logs));
        EXPECT_THAT(fake().execLines(), ElementsAreArray(runs));
        // The whole rate is stored, 1000 and not the share of 333.
        EXPECT_EQ(throttle.modemRxKbps, c.rx);
        EXPECT_EQ(throttle.modemTxKbps, -1);
        expectBracketClosed(fds);
    }
}

TEST_F(ModemThrottleTest, OneUpModemTakesTheWholeRate) {
    ASSERT_NO_FATAL_FAILURE(makeModems({"ccmni1"}));

    EXPECT_EQ(throttle.setModemThrottle(1000, 600), 0);

    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(concat(resetLines("ccmni1"), setLines("ccmni1", 1000, 600))));
    EXPECT_THAT(fake().logLines(),
                ElementsAre(debug("ccmni1 is up, n = 1, mask = 0x2"),
                            debug("setModemThrottle for ccmni1: rx 1000, tx 600 !"),
                            info("reset ccmni1 qdisc"),
                            info("setInterfaceThrottle success, ifn = ccmni1")));
}

TEST_F(ModemThrottleTest, AFailedModemFailsTheCallButTheOthersAreStillThrottled) {
    ASSERT_NO_FATAL_FAILURE(makeModems({"ccmni0", "ccmni2"}));
    // The failing line is ccmni0's first add, so ccmni2's own add of the same kind is not
    // affected. 300 is 601 / 2 with the remainder dropped.
    failRun(setLines("ccmni0", -1, 300)[0], EINVAL);

    // -1 though ccmni2, handled last, succeeds: a later success must not cover an earlier failure.
    EXPECT_EQ(throttle.setModemThrottle(-1, 601), -1);

    const std::vector<std::string> ccmni2 = setLines("ccmni2", -1, 300);
    // 12 runs: reset, failed add and reset for ccmni0 (3 + 1 + 3), then reset and two adds for
    // ccmni2 (3 + 2).
    EXPECT_THAT(
            fake().execLines(),
            ElementsAreArray(concat(
                    concat(concat(concat(resetLines("ccmni0"), {setLines("ccmni0", -1, 300)[0]}),
                                  resetLines("ccmni0")),
                           resetLines("ccmni2")),
                    {ccmni2[0], ccmni2[1]})));
    EXPECT_THAT(fake().logLines(),
                ElementsAre(debug("ccmni0 is up, n = 1, mask = 0x1"),
                            debug("ccmni2 is up, n = 2, mask = 0x5"),
                            debug("setModemThrottle for ccmni0: rx -1, tx 300 !"),
                            info("reset ccmni0 qdisc"),
                            error("Failed to add root qdisc (Invalid argument)"),
                            info("reset ccmni0 qdisc"),
                            debug("setModemThrottle for ccmni2: rx -1, tx 300 !"),
                            info("reset ccmni2 qdisc"),
                            info("setInterfaceThrottle success but NO RX, ifn = ccmni2")));
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
