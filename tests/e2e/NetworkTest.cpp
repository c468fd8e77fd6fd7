// IPsec forwarding on a real kernel: the rules in both families, the route in its table and the
// forwarding switch that the ndc stand-in keeps, on and off again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Lines = std::vector<std::string>;

// Each test builds its own Sandbox, so the helpers keep no state and take it as an argument.
class NetworkTest : public SandboxTest {
protected:
    // A chain that cannot be listed becomes one made-up line, such as "missing chain oem_fwd".
    // That line fails both ElementsAre and IsEmpty, so a lost chain does not pass for an emptied
    // one, and the failure names it.
    static Lines rules(const Sandbox& sb, Family family, const std::string& table,
                       const std::string& chain) {
        return sb.chain(family, table, chain).value_or(Lines{"missing chain " + chain});
    }

    // Compares whole chains, so an extra or doubled rule fails too. Both families are checked
    // whichever prefix the command carried, and the expected text holds only for forwarding from
    // wlan0 to ccmni0.
    static void expectRules(const Sandbox& sb, bool on) {
        for (Family family : {Family::V4, Family::V6}) {
            SCOPED_TRACE(family == Family::V4 ? "IPv4" : "IPv6");
            if (on) {
                // The mark set here is the one that oem_out matches below, so the two texts must
                // change together; the full mask 0xffffffff replaces the packet's whole mark.
                EXPECT_THAT(rules(sb, family, "mangle", "oem_mangle_pre"),
                            ElementsAre("-A oem_mangle_pre -i wlan0 -j MARK --set-xmark "
                                        "0x10000/0xffffffff"));
                EXPECT_THAT(rules(sb, family, "filter", "oem_fwd"),
                            ElementsAre("-A oem_fwd -i wlan0 -o ccmni0 -j ACCEPT"));
                EXPECT_THAT(rules(sb, family, "filter", "oem_out"),
                            ElementsAre("-A oem_out -o ccmni0 -m mark --mark 0x10000 -j ACCEPT"));
                EXPECT_THAT(rules(sb, family, "filter", "oem_input"),
                            ElementsAre("-A oem_input -i ccmni0 -j ACCEPT"));
            } else {
                for (const char* chain : {"oem_fwd", "oem_out", "oem_input"}) {
                    EXPECT_THAT(rules(sb, family, "filter", chain), IsEmpty()) << chain;
                }
                EXPECT_THAT(rules(sb, family, "mangle", "oem_mangle_pre"), IsEmpty());
            }
        }
    }

    // One line per switch, IPv4 first: "1\n0\n" would mean on for IPv4 and off for IPv6.
    static std::string forwarding(const Sandbox& sb) {
        return sb.run("cat /proc/sys/net/ipv4/ip_forward /proc/sys/net/ipv6/conf/all/forwarding")
                .out;
    }
};

TEST_F(NetworkTest, ForwardSwitchesOnAndOffInBothFamilies) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // A route needs its device up.
    ASSERT_EQ(sb.run("ip link set ccmni0 up && ip link set wlan0 up").exitCode, 0);
    ASSERT_EQ(forwarding(sb), "0\n0\n");

    EXPECT_EQ(sb.ctl("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2"), 0)
            << sb.log();
    expectRules(sb, true);
    EXPECT_EQ(sb.run("ip -4 route show table 100").out, "10.1.0.0/16 dev ccmni0 scope link \n");
    EXPECT_EQ(forwarding(sb), "1\n1\n");

    EXPECT_EQ(sb.ctl("tavrin network forward disable wlan0 ccmni0 10.1.0.0/16 100 2"), 0)
            << sb.log();
    expectRules(sb, false);
    EXPECT_EQ(sb.run("ip -4 route show table 100").out, "");
    EXPECT_EQ(forwarding(sb), "0\n0\n");

    // The IPv6 route goes to the IPv6 table.
    EXPECT_EQ(sb.ctl("tavrin network forward enable wlan0 ccmni0 fd00:1::/64 100 10"), 0)
            << sb.log();
    expectRules(sb, true);
    // Metric 1024 is the kernel's default for an IPv6 route added without one.
    EXPECT_EQ(sb.run("ip -6 route show table 100").out,
              "fd00:1::/64 dev ccmni0 metric 1024 pref medium\n");
    // Each family has its own table 100, so the IPv4 one must stay empty here.
    EXPECT_EQ(sb.run("ip -4 route show table 100").out, "");

    EXPECT_EQ(sb.ctl("tavrin network forward disable wlan0 ccmni0 fd00:1::/64 100 10"), 0)
            << sb.log();
    expectRules(sb, false);
    EXPECT_EQ(sb.run("ip -6 route show table 100").out, "");
    EXPECT_EQ(forwarding(sb), "0\n0\n");
}

TEST_F(NetworkTest, SwitchingOffWhatIsNotOnFails) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();

    // Nothing was enabled in this sandbox, so there is no rule to delete; the failed call must
    // still leave the four chains in place and empty.
    EXPECT_EQ(sb.ctl("tavrin network forward disable wlan0 ccmni0 10.1.0.0/16 100 2"), 1);
    expectRules(sb, false);
}

TEST_F(NetworkTest, MalformedInterfaceNameChangesNothing) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // With ccmni0 up, an empty table 100 below cannot be put down to a device that was down.
    ASSERT_EQ(sb.run("ip link set ccmni0 up").exitCode, 0);

    EXPECT_EQ(sb.ctl("tavrin network forward enable wlan0.1 ccmni0 10.1.0.0/16 100 2"), 1);
    expectRules(sb, false);
    EXPECT_EQ(sb.run("ip -4 route show table 100").out, "");
    EXPECT_EQ(forwarding(sb), "0\n0\n");
}

}  // namespace
}  // namespace android::tavrin
