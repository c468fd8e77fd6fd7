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

const std::string kTc = "/system/bin/tc-wrapper-1.0 ";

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
        gCommandController->throttleController = ThrottleController();
    }

    // The lines of everything but the dispatcher, which has tests of its own.
    static std::vector<std::string> ownLogs() {
        std::vector<std::string> lines;
        for (const LogLine& l : fake().logs) {
            if (l.tag != "TavrinService") {
                lines.push_back(std::to_string(l.priority) + " " + l.tag + " " + l.text);
            }
        }
        return lines;
    }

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

std::vector<std::string> resetOf(const std::string& ifn) {
    return {kTc + "qdisc del dev " + ifn + " root", kTc + "qdisc del dev " + ifn + " ingress",
            kTc + "qdisc del dev ifb0 root"};
}

// Reset and egress class of |ifn| at |tx| kbit: what a set with rx -1 runs.
std::vector<std::string> egressOnly(const std::string& ifn, const std::string& tx) {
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
            // The rates are read as by atoi: no digits give 0, digits stop at the first other.
            {"tavrin throttle set ccmni0 -1 abc",
             true,
             {resetLine, noRx},
             egressOnly("ccmni0", "0")},
            {"tavrin throttle set ccmni0 -1x +12kb",
             true,
             {resetLine, noRx},
             egressOnly("ccmni0", "12")},
    });
}

TEST_F(CommandGrammarTest, ThrottleSetFailsWithItsOperation) {
    fake().execHandler = [](const std::vector<std::string>& argv) -> ExecResult {
        return {argv.size() > 2 && argv[2] == "add" ? 2 : 0, 0};
    };
    EXPECT_FALSE(dispatch("tavrin throttle set ccmni0 -1 500"));
    EXPECT_EQ(fake().execCalls.size(), 7u);
}

TEST_F(CommandGrammarTest, ThrottleSetModemSpreadsOverTheUpModems) {
    ScopedNetns netns;
    TAVRIN_REQUIRE_NETNS(netns);
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni0", "p0", false));
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni1", "p1", false));
    ASSERT_TRUE(ScopedNetns::addVeth("ccmni2", "p2", false));
    const std::string noModem = "6 TavrinThrottle setModemThrottle: no modem interface is up !";
    check({{"tavrin throttle set modem 1000 600", false, {noModem}, {}}});
    EXPECT_EQ(gCommandController->throttleController.modemRxKbps, 1000);
    EXPECT_EQ(gCommandController->throttleController.modemTxKbps, 600);

    ASSERT_TRUE(ScopedNetns::sh("ip link set ccmni2 up"));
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
            // Only the exact word "enable" switches on; the family is read as by atoi.
            {"tavrin network forward Enable rndis0 wlan0 fd00::/64 200 10",
             "Setting IP forward enable = 0 from rndis0 to wlan0\n", "ipfwd disable ipsec",
             "-6 route del fd00::/64 dev wlan0 table 200"},
            {"tavrin network forward disable rndis0 wlan0 fd00::/64 200 10x",
             "Setting IP forward enable = 0 from rndis0 to wlan0\n", "ipfwd disable ipsec",
             "-6 route del fd00::/64 dev wlan0 table 200"},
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
        return {0, argv[0] == "/system/bin/ip-wrapper-1.0" ? exitStatus(2) : 0};
    };
    EXPECT_FALSE(dispatch("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2"));
    EXPECT_EQ(fake().execCalls.size(), 10u);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
