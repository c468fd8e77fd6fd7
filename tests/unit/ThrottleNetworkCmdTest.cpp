/*
 * The grammars of "throttle" and "network", driven through the dispatcher: which words reach
 * which operation with which values, the lines for wrong input, and the reply.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "CommandTest.h"
#include "FakePlatform.h"
#include "Netns.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Feeds whole command lines to the dispatcher and compares three things: the reply, the log lines
// outside the dispatcher's own tag, and the tool runs recorded by the fake platform. Tables of
// cases go through one shared check, which clears the fake before each line, while helpers build
// the tc sequences a throttle set is expected to run. The tests work on the global command
// controller, whose throttle state outlives a single command, so the fixture renews it before each
// test. Failures are injected through a handler that picks a result from the argument vector of
// each run.
const std::string kTc = "/system/bin/tc-wrapper-1.0 ";

// Both vectors are matched in full and in order, so an empty one asserts that nothing was logged
// or run, not that the case leaves it unchecked.
struct Case {
    const char* line;
    bool reply;
    std::vector<std::string> logs;   // the handlers' and controllers' lines, not the dispatcher's
    std::vector<std::string> lines;  // the runs
};

class CommandGrammarTest : public CommandTest {
protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The modem rates are kept in this controller between commands. A fresh one stops a rate
        // set by one test from showing up in the next, whatever order the tests run in.
        gCommandController->throttleController = ThrottleController();
    }

    // The lines of everything but the dispatcher, which has tests of its own.
    static std::vector<std::string> ownLogs() {
        std::vector<std::string> lines;
        for (const LogLine& l : fake().logs) {
            if (l.tag != "TavrinService") {
                // The number in front is the Android log priority: 3 debug, 4 info, 6 error. The
                // text is taken as logged, so a newline at its end must appear in the expected
                // string too, as in "Missing command using throttle\n".
                lines.push_back(std::to_string(l.priority) + " " + l.tag + " " + l.text);
            }
        }
        return lines;
    }

    // Clearing the fake first ties the logs and runs to one line only. The throttle controller is
    // not renewed here, so cases of one table share its state and their order can matter.
    void check(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.line);
            fake().reset();
            EXPECT_EQ(dispatch(c.line, !c.reply), c.reply);
            EXPECT_THAT(ownLogs(), ElementsAreArray(c.logs));
            EXPECT_THAT(fake().execLines(), ElementsAreArray(c.lines));
        }
    }
};

// A reset clears both directions: the root and ingress qdiscs of the interface, then the root of
// ifb0. The ifb0 deletion is expected whichever interface is named.
std::vector<std::string> resetOf(const std::string& ifn) {
    return {kTc + "qdisc del dev " + ifn + " root", kTc + "qdisc del dev " + ifn + " ingress",
            kTc + "qdisc del dev ifb0 root"};
}

// Reset and egress class of |ifn| at |tx| kbit: what a set with rx -1 runs.
std::vector<std::string> egressOnly(const std::string& ifn, const std::string& tx) {
    // The deletions come first so that the new root qdisc does not meet an old one. With the two
    // adds this makes five runs, none of them touching ingress again.
    std::vector<std::string> lines = resetOf(ifn);
    lines.push_back(kTc + "qdisc add dev " + ifn + " root handle 1: htb default 1 r2q 1000");
    lines.push_back(kTc + "class add dev " + ifn + " parent 1: classid 1:1 htb rate " + tx +
                    "kbit");
    return lines;
}

TEST_F(CommandGrammarTest, Throttle) {
    const std::string missingSet = "6 TavrinDispatch Missing command using throttle set\n";
    const std::string missingCat = "6 TavrinDispatch Missing command using throttle cat\n";
    const std::string resetLine = "4 TavrinThrottle reset ccmni0 qdisc";
    const std::string noRx =
            "4 TavrinThrottle setInterfaceThrottle success but NO RX, ifn = ccmni0";
    check({
            {"tavrin throttle", false, {"6 TavrinDispatch Missing command using throttle\n"}, {}},
            {"tavrin throttle get wlan0",
             false,
             {"6 TavrinDispatch Unknown throttle get command\n"},
             {}},
            {"tavrin throttle Set ccmni0 1 2",
             false,
             {"6 TavrinDispatch Unknown throttle Set command\n"},
             {}},
            {"tavrin throttle set ccmni0 100", false, {missingSet}, {}},
            {"tavrin throttle set ccmni0 100 200 300", false, {missingSet}, {}},
            {"tavrin throttle set", false, {missingSet}, {}},
            {"tavrin throttle cat wlan0 rx",
             true,
             {"4 TavrinThrottle getInterfaceRxThrottle wlan0"},
             {}},
            {"tavrin throttle cat wlan0 tx",
             true,
             {"4 TavrinThrottle getInterfaceTxThrottle wlan0"},
             {}},
            {"tavrin throttle cat modem rx", true, {}, {}},
            {"tavrin throttle cat modem tx", true, {}, {}},
            {"tavrin throttle cat wlan0 both", false, {missingCat}, {}},
            {"tavrin throttle cat wlan0", false, {missingCat}, {}},
            {"tavrin throttle cat wlan0 rx extra", false, {missingCat}, {}},
            {"tavrin throttle set ccmni0 -1 -1", true, {resetLine}, resetOf("ccmni0")},
            // The bounds of a rate: 0 and the largest int are rates.
            {"tavrin throttle set ccmni0 -1 0", true, {resetLine, noRx}, egressOnly("ccmni0", "0")},
            {"tavrin throttle set ccmni0 -1 2147483647",
             true,
             {resetLine, noRx},
             egressOnly("ccmni0", "2147483647")},
            // 15 characters, what the kernel holds; "if" alone and "ifb0" are names, not indexes.
            {"tavrin throttle set ccmni0123456789 -1 -1",
             true,
             {"4 TavrinThrottle reset ccmni0123456789 qdisc"},
             resetOf("ccmni0123456789")},
            {"tavrin throttle cat if rx", true, {"4 TavrinThrottle getInterfaceRxThrottle if"}, {}},
            {"tavrin throttle cat ifb0 tx",
             true,
             {"4 TavrinThrottle getInterfaceTxThrottle ifb0"},
             {}},
    });
}

// A word that reaches tc is what it claims, or the line fails with the word named and nothing
// runs: tc reads "if1" as interface index 1 (lo), and as by atoi "4294967295" was -1, the clear.
TEST_F(CommandGrammarTest, ThrottleWordsAreInterfacesAndRates) {
    const std::string name = "6 TavrinThrottle not an interface name: ";
    const std::string number = "6 TavrinThrottle not a number: ";
    const struct {
        const char* line;
        std::string log;
    } cases[] = {
            {"tavrin throttle set if1 100 100", name + "if1"},
            {"tavrin throttle set if0 -1 -1", name + "if0"},
            {"tavrin throttle set ccmni0123456789A -1 -1", name + "ccmni0123456789A"},
            {"tavrin throttle set cc+ 100 100", name + "cc+"},
            {"tavrin throttle set -dev 100 100", name + "-dev"},
            {"tavrin throttle cat if2 rx", name + "if2"},
            {"tavrin throttle cat wlan.0 tx", name + "wlan.0"},
            {"tavrin throttle set ccmni0 1000 4294967295", number + "4294967295"},
            {"tavrin throttle set ccmni0 2147483648 100", number + "2147483648"},
            {"tavrin throttle set ccmni0 abc 200", number + "abc"},
            {"tavrin throttle set ccmni0 -1x 200", number + "-1x"},
            {"tavrin throttle set ccmni0 100 +12", number + "+12"},
            {"tavrin throttle set ccmni0 100 0100", number + "0100"},
            {"tavrin throttle set ccmni0 100 -2", number + "-2"},
            {"tavrin throttle set ccmni0 100 -0", number + "-0"},
            {"tavrin throttle set modem 1000 0x10", number + "0x10"},
            {"tavrin throttle set modem 4294967295 600", number + "4294967295"},
            // The first bad word from the left is the one named.
            {"tavrin throttle set if1 x y", name + "if1"},
            {"tavrin throttle set ccmni0 x y", number + "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake().reset();
        EXPECT_FALSE(dispatch(c.line, true));
        EXPECT_THAT(ownLogs(), ElementsAre(c.log));
        EXPECT_THAT(fake().execLines(), ::testing::IsEmpty());
        EXPECT_TRUE(fake().flagsCalls.empty());
        // A refused modem set keeps the rates it had.
        EXPECT_EQ(gCommandController->throttleController.modemRxKbps, -1);
        EXPECT_EQ(gCommandController->throttleController.modemTxKbps, -1);
    }
}

TEST_F(CommandGrammarTest, ThrottleSetFailsWithItsOperation) {
    // For tc, argv[1] is the object and argv[2] the action, so deletions succeed and every add
    // returns 2. The reset therefore passes and the command fails while building the new qdisc.
    // The size test keeps short vectors from being read past their end.
    fake().execHandler = [](const std::vector<std::string>& argv) -> ExecResult {
        return {argv.size() > 2 && argv[2] == "add" ? 2 : 0, 0};
    };
    EXPECT_FALSE(dispatch("tavrin throttle set ccmni0 -1 500"));
    // The same set runs five commands when it succeeds. Two more here show that a failed add does
    // not simply cut the sequence short.
    EXPECT_EQ(fake().execCalls.size(), 7u);
}

// Whether a modem is up is read from real interfaces, so the test creates its own in a separate
// network namespace, which must be entered before the first veth is added. The interfaces do not
// belong to the fake and survive the reset in check, which lets the second half bring up one that
// the first half left down.
TEST_F(CommandGrammarTest, ThrottleSetModemSpreadsOverTheUpModems) {
    ScopedNetns netns;
    TAVRIN_REQUIRE_NETNS(netns);
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni0", "p0", false));
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni1", "p1", false));
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni2", "p2", false));
    const std::string noModem = "6 TavrinThrottle setModemThrottle: no modem interface is up !";
    check({{"tavrin throttle set modem 1000 600", false, {noModem}, {}}});
    // The rates are stored even though the command failed for want of an interface that is up. Two
    // different values are used so that swapped rx and tx would be noticed.
    EXPECT_EQ(gCommandController->throttleController.modemRxKbps, 1000);
    EXPECT_EQ(gCommandController->throttleController.modemTxKbps, 600);

    ASSERT_TRUE(ScopedNetns::sh("ip link set ccmni2 up"));
    // Only ccmni2 is up, so n is 1 and the mask is 1 << 2 = 0x4. With a single modem the whole 600
    // goes to it, and the -1 for rx is passed on as it is.
    std::vector<std::string> logs = {
            "3 TavrinThrottle ccmni2 is up, n = 1, mask = 0x4",
            "3 TavrinThrottle setModemThrottle for ccmni2: rx -1, tx 600 !",
            "4 TavrinThrottle reset ccmni2 qdisc",
            "4 TavrinThrottle setInterfaceThrottle success but NO RX, ifn = ccmni2"};
    check({{"tavrin throttle set modem -1 600", true, logs, egressOnly("ccmni2", "600")}});
}

TEST_F(CommandGrammarTest, NetworkRefusals) {
    const std::string missing = "6 TavrinDispatch Missing command using network forward\n";
    check({
            {"tavrin network", false, {"6 TavrinDispatch Missing command using network\n"}, {}},
            {"tavrin network route a b c d e f",
             false,
             {"6 TavrinDispatch Unknown network route command\n"},
             {}},
            {"tavrin network forward", false, {missing}, {}},
            {"tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100", false, {missing}, {}},
            // A refused interface name fails the command.
            {"tavrin network forward enable wlan.0 ccmni0 10.1.0.0/16 100 2", false, {}, {}},
            // So does a table that is not a table number, the kernel's local table included.
            {"tavrin network forward enable wlan0 ccmni0 default local 2",
             false,
             {"6 TavrinNetwork not a route table: local"},
             {}},
            // The family is 2 or 10, and the destination one of its own: family 7 ran the filter
            // rules and no route, and ip read "help" and "blackhole" as its own words.
            {"tavrin network forward enable wlan0 ccmni0 10.0.0.0/8 100 7",
             false,
             {"6 TavrinNetwork not a number: 7"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 10.0.0.0/8 100 2x",
             false,
             {"6 TavrinNetwork not a number: 2x"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 10.0.0.0/8 100 02",
             false,
             {"6 TavrinNetwork not a number: 02"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 fd00::/64 100 4294967306",
             false,
             {"6 TavrinNetwork not a number: 4294967306"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 10.0.0.0/8 100 0",
             false,
             {"6 TavrinNetwork not a number: 0"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 help 100 2",
             false,
             {"6 TavrinNetwork not a route destination: help"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 blackhole 100 2",
             false,
             {"6 TavrinNetwork not a route destination: blackhole"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 fd00::/64 100 2",
             false,
             {"6 TavrinNetwork not a route destination: fd00::/64"},
             {}},
            {"tavrin network forward enable wlan0 ccmni0 10.0.0.0/8 100 10",
             false,
             {"6 TavrinNetwork not a route destination: 10.0.0.0/8"},
             {}},
            // ip reads "if3" as interface index 3; the source only reaches iptables.
            {"tavrin network forward enable wlan0 if3 10.9.0.0/16 100 2", false, {}, {}},
            {"tavrin network forward enable wlan0 ccmni0123456789A 10.9.0.0/16 100 2",
             false,
             {},
             {}},
    });
}

// The words reach forwardIpsec in their places: the state shows in the ndc run, destination,
// table and family in the ip run, and the interfaces in the log line.
TEST_F(CommandGrammarTest, NetworkForward) {
    const struct {
        const char* line;
        const char* log;
        const char* ndc;
        const char* ip;
    } cases[] = {
            {"tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2",
             "Setting IP forward enable = 1 from wlan0 to ccmni0\n", "ipfwd enable ipsec",
             "-4 route add 10.1.0.0/16 dev ccmni0 table 100"},
            {"tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2 and more",
             "Setting IP forward enable = 1 from wlan0 to ccmni0\n", "ipfwd enable ipsec",
             "-4 route add 10.1.0.0/16 dev ccmni0 table 100"},
            // Only the exact word "enable" switches on.
            {"tavrin network forward Enable rndis0 wlan0 fd00::/64 200 10",
             "Setting IP forward enable = 0 from rndis0 to wlan0\n", "ipfwd disable ipsec",
             "-6 route del fd00::/64 dev wlan0 table 200"},
            {"tavrin network forward disable rndis0 wlan0 default 200 10",
             "Setting IP forward enable = 0 from rndis0 to wlan0\n", "ipfwd disable ipsec",
             "-6 route del default dev wlan0 table 200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake().reset();
        EXPECT_TRUE(dispatch(c.line, false));
        EXPECT_THAT(ownLogs(), ElementsAre(std::string("4 TavrinNetwork ") + c.log));
        const std::vector<std::string> runs = fake().execLines();
        ASSERT_EQ(runs.size(), 10u);
        EXPECT_EQ(runs.front(), std::string("/system/bin/ndc-wrapper-1.0 ") + c.ndc);
        EXPECT_EQ(runs.back(), std::string("/system/bin/ip-wrapper-1.0 ") + c.ip);
    }
}

TEST_F(CommandGrammarTest, NetworkForwardFailsWhenARunFails) {
    fake().execHandler = [](const std::vector<std::string>& argv) -> ExecResult {
        // The run itself succeeds with 0 and the failure sits in the wait status, as when a tool
        // starts properly and then exits with 2. The command must look at both values to notice
        // it.
        return {0, argv[0] == "/system/bin/ip-wrapper-1.0" ? exitStatus(2) : 0};
    };
    EXPECT_FALSE(dispatch("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2"));
    // Ten is also the count of a successful forward, so the failure changes the reply but not the
    // number of runs.
    EXPECT_EQ(fake().execCalls.size(), 10u);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
