// Throttling on a real kernel: the HTB layout that "throttle set" leaves on an interface and on
// ifb0, read back with tc, and what replacing, removing and the modem form do to it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

class ThrottleTest : public SandboxTest {
protected:
    // tc's own view of one kind of object ("qdisc", "class", "filter") on |dev|.
    static std::string tc(const Sandbox& sb, const std::string& kind, const std::string& dev) {
        std::string cmd = "tc -s " + kind + " show dev " + dev;
        if (kind == "filter") cmd += " ingress";
        RunResult r = sb.run(cmd);
        EXPECT_EQ(r.exitCode, 0) << cmd;
        return r.out;
    }

    // The complete layout of an interface throttled to |txKbit| out and |rxKbit| in (tc's
    // spelling of the rates, "500Kbit" or "1Mbit").
    static void expectThrottled(const Sandbox& sb, const std::string& dev, const std::string& tx,
                                const std::string& rx) {
        SCOPED_TRACE(dev);
        EXPECT_THAT(tc(sb, "qdisc", dev),
                    AllOf(ContainsRegex("qdisc htb 1: root .*r2q 1000 default 0x1 "),
                          HasSubstr("qdisc ingress ffff:")));
        EXPECT_THAT(tc(sb, "class", dev),
                    ContainsRegex("class htb 1:1 root .*rate " + tx + " ceil " + tx + " "));
        std::string filter = tc(sb, "filter", dev);
        EXPECT_THAT(filter, AllOf(HasSubstr("filter parent ffff: protocol ip pref 10 u32"),
                                  HasSubstr("*flowid 1:1 "), HasSubstr("match 00000000/00000000"),
                                  HasSubstr("mirred (Egress Redirect to device ifb0)")));
        // Exactly one filter: an earlier one would show a second key.
        EXPECT_THAT(filter, Not(ContainsRegex("flowid 1:1 (.|\n)*flowid 1:1 ")));
        EXPECT_THAT(tc(sb, "qdisc", "ifb0"),
                    ContainsRegex("qdisc htb 1: root .*r2q 1000 default 0x1 "));
        EXPECT_THAT(tc(sb, "class", "ifb0"),
                    ContainsRegex("class htb 1:1 root .*rate " + rx + " ceil " + rx + " "));
    }

    static void expectNotThrottled(const Sandbox& sb, const std::string& dev) {
        SCOPED_TRACE(dev);
        EXPECT_THAT(tc(sb, "qdisc", dev), AllOf(Not(HasSubstr("htb")), Not(HasSubstr("ingress"))));
    }
};

TEST_F(ThrottleTest, SetInstallsTheLayoutAndASecondSetReplacesIt) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_EQ(sb.run("ip link set ccmni0 up").exitCode, 0);

    EXPECT_EQ(sb.ctl("tavrin throttle set ccmni0 1000 500"), 0) << sb.log();
    expectThrottled(sb, "ccmni0", "500Kbit", "1Mbit");
    EXPECT_THAT(sb.run("ip link show ifb0").out, ContainsRegex("[<,]UP[,>]"));

    EXPECT_EQ(sb.ctl("tavrin throttle set ccmni0 2000 800"), 0) << sb.log();
    expectThrottled(sb, "ccmni0", "800Kbit", "2Mbit");

    EXPECT_EQ(sb.ctl("tavrin throttle set ccmni0 -1 -1"), 0) << sb.log();
    expectNotThrottled(sb, "ccmni0");
    expectNotThrottled(sb, "ifb0");
}

TEST_F(ThrottleTest, RejectedInterfaceLeavesNothingBehind) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();

    EXPECT_EQ(sb.ctl("tavrin throttle set nosuch0 1000 500"), 1);
    EXPECT_THAT(sb.log(), HasSubstr("Failed to add root qdisc"));
    expectNotThrottled(sb, "ifb0");
}

// tc refuses a rate of 0 at the ingress class, after ifb0's root qdisc went in: the failed set
// takes it away again, so a later ingress set-up on any interface can add its own.
TEST_F(ThrottleTest, FailedIngressSetUpLeavesIfbFreeForTheNext) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();

    EXPECT_EQ(sb.ctl("tavrin throttle set ccmni0 0 500"), 1) << sb.log();
    EXPECT_THAT(sb.log(), HasSubstr("Failed to add ingress throttling class"));
    expectNotThrottled(sb, "ccmni0");
    expectNotThrottled(sb, "ifb0");

    ASSERT_EQ(sb.run("ip link set ccmni1 up").exitCode, 0);
    EXPECT_EQ(sb.ctl("tavrin throttle set ccmni1 1000 500"), 0) << sb.log();
    expectThrottled(sb, "ccmni1", "500Kbit", "1Mbit");
}

TEST_F(ThrottleTest, ModemSetWithOneModemUpGivesItTheWholeRate) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_EQ(sb.run("ip link set ccmni1 up").exitCode, 0);

    EXPECT_EQ(sb.ctl("tavrin throttle set modem 1000 600"), 0) << sb.log();
    expectThrottled(sb, "ccmni1", "600Kbit", "1Mbit");
    expectNotThrottled(sb, "ccmni0");
    expectNotThrottled(sb, "ccmni2");
}

TEST_F(ThrottleTest, ModemSetWithTwoModemsUpFailsOnTheSharedIfbButKeepsTheFirst) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_EQ(sb.run("ip link set ccmni0 up && ip link set ccmni1 up").exitCode, 0);

    // ccmni0 takes ifb0's root qdisc, so ccmni1's ingress set-up cannot add its own.
    EXPECT_EQ(sb.ctl("tavrin throttle set modem 1000 600"), 1) << sb.log();
    expectThrottled(sb, "ccmni0", "300Kbit", "500Kbit");
    expectNotThrottled(sb, "ccmni1");
    EXPECT_THAT(sb.log(), HasSubstr("Failed to add root ifb qdisc"));
}

}  // namespace
}  // namespace android::tavrin
