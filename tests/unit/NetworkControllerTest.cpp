/*
 * IPsec forwarding: the refused names, the six commands of each direction and family, and the
 * OR of their results.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakePlatform.h"
#include "NetworkController.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The runs of one switch from wlan0 to ccmni0; |ip| is the ip wrapper's vector, or empty when
// the family leaves the route out.
std::vector<std::string> forwardLines(const std::string& state, const std::string& op,
                                      const std::string& ip) {
    // The mark ties two of these rules together: the mangle rule puts 0x10000 on traffic that
    // enters on wlan0, and the oem_out rule accepts traffic leaving on ccmni0 only when it bears
    // that mark. Both names are fixed here, so the expected lines match only a forward() call from
    // wlan0 to ccmni0.
    const std::string rules[] = {
            "-t mangle " + op + " oem_mangle_pre -i wlan0 -j MARK --set-mark 0x10000",
            "-t filter " + op + " oem_fwd -i wlan0 -o ccmni0 -j ACCEPT",
            "-t filter " + op + " oem_out -o ccmni0 -m mark --mark 0x10000 -j ACCEPT",
            "-t filter " + op + " oem_input -i ccmni0 -j ACCEPT",
    };
    std::vector<std::string> lines = {"/system/bin/ndc-wrapper-1.0 ipfwd " + state + " ipsec"};
    // Each rule runs for IPv4 and then IPv6, whatever the route's family, and the tests compare
    // the list position by position. With the ndc run in front and a route behind, that makes 1 +
    // 4 * 2 + 1 = 10 lines, or 9 when |ip| is empty.
    for (const std::string& rule : rules) {
        lines.push_back("/system/bin/iptables-wrapper-1.0 -w " + rule);
        lines.push_back("/system/bin/ip6tables-wrapper-1.0 -w " + rule);
    }
    if (!ip.empty()) lines.push_back(ip);
    return lines;
}

class NetworkControllerTest : public FakePlatformTest {
protected:
    int forward(std::string from, std::string to, int family, int enable, std::string table = "100",
                std::string destination = "") {
        if (destination.empty()) destination = family == 10 ? "fd00:1::/32" : "10.1.0.0/16";
        return network.forwardIpsec(&from[0], &to[0], &destination[0], &table[0], family, enable);
    }

    NetworkController network;
};

TEST_F(NetworkControllerTest, MalformedNamesAreRefusedBeforeAnythingRuns) {
    const struct {
        const char* from;
        const char* to;
    } cases[] = {
            {"wlan.0", "ccmni0"},
            {"wlan0", "ccmni 0"},
            {"", "ccmni0"},
            {"wlan0", "-ccmni0"},
            {"wlan0", "ccmni0123456789ab"},
            // 16 characters: the kernel holds 15; and ip reads "if3" as interface index 3.
            {"ccmni0123456789A", "ccmni0"},
            {"wlan0", "ccmni0123456789A"},
            {"wlan0", "if3"},
            {"wlan0", "if0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        fake().reset();
        EXPECT_EQ(forward(c.from, c.to, 2, 1), -1);
        EXPECT_THAT(fake().execLines(), IsEmpty());
        EXPECT_THAT(fake().logLines(), IsEmpty());
    }
}

// A table word is a table number. ip reads a name, "0x", a leading zero (octal) and 0 (main)
// its own way, and 253 to 255 are the kernel's default, main and local tables: a route in local
// is consulted before every policy rule.
TEST_F(NetworkControllerTest, RouteTableWordsAreTableNumbers) {
    for (const char* table : {"local", "main", "default", "0", "253", "254", "255", "010", "0x10",
                              "-1", "+5", "4294967296", "99999999999", "1x", "100/8"}) {
        SCOPED_TRACE(table);
        fake().reset();
        EXPECT_EQ(forward("wlan0", "ccmni0", 2, 1, table), -1);
        EXPECT_THAT(fake().execLines(), IsEmpty());
        EXPECT_THAT(fake().logLines(),
                    ElementsAre(std::string("6 TavrinNetwork not a route table: ") + table));
    }
    for (const char* table : {"1", "252", "256", "4294967295"}) {
        SCOPED_TRACE(table);
        fake().reset();
        EXPECT_EQ(forward("wlan0", "ccmni0", 2, 0, table), 0);
        EXPECT_THAT(fake().execLines(),
                    ElementsAreArray(forwardLines("disable", "-D",
                                                  "/system/bin/ip-wrapper-1.0 -4 route del "
                                                  "10.1.0.0/16 dev ccmni0 table " +
                                                          std::string(table))));
    }
    // The names come first, and their refusal has no line.
    fake().reset();
    EXPECT_EQ(forward("wlan.0", "ccmni0", 2, 1, "local"), -1);
    EXPECT_THAT(fake().logLines(), IsEmpty());
}

// A destination is "default" or an address or prefix of the route's family: ip reads "help" and
// "blackhole" as words of its own.
TEST_F(NetworkControllerTest, DestinationsAreAddressesOfTheFamily) {
    const struct {
        int family;
        const char* destination;
    } refused[] = {
            {2, "help"},        {2, "blackhole"},    {2, "10.0.0.0/33"}, {2, "fd00::/64"},
            {2, "10.0.0.0/08"}, {2, "10.0.0"},       {2, "Default"},     {10, "10.0.0.0/8"},
            {10, "fd00::/129"}, {10, "unreachable"}, {2, "10.0.0.0/"},   {2, "10.0.0.0/8/8"},
            {10, "::1/-1"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(std::to_string(c.family) + " " + c.destination);
        fake().reset();
        EXPECT_EQ(forward("wlan0", "ccmni0", c.family, 1, "100", c.destination), -1);
        EXPECT_THAT(fake().execLines(), IsEmpty());
        EXPECT_THAT(fake().logLines(), ElementsAre(std::string("6 TavrinNetwork not a route "
                                                               "destination: ") +
                                                   c.destination));
    }
    const struct {
        int family;
        const char* destination;
        const char* ip;
    } taken[] = {
            {2, "default", "-4 route add default"},
            {2, "10.0.0.0/8", "-4 route add 10.0.0.0/8"},
            {2, "192.0.2.1", "-4 route add 192.0.2.1"},
            {10, "default", "-6 route add default"},
            {10, "fd00::/128", "-6 route add fd00::/128"},
    };
    for (const auto& c : taken) {
        SCOPED_TRACE(std::to_string(c.family) + " " + c.destination);
        fake().reset();
        EXPECT_EQ(forward("wlan0", "ccmni0", c.family, 1, "100", c.destination), 0);
        EXPECT_THAT(fake().execLines(),
                    ElementsAreArray(forwardLines("enable", "-I",
                                                  std::string("/system/bin/ip-wrapper-1.0 ") +
                                                          c.ip + " dev ccmni0 table 100")));
    }
}

TEST_F(NetworkControllerTest, SwitchesRunTheirSixCommands) {
    const struct {
        const char* name;
        int family;
        int enable;
        std::vector<std::string> lines;
    } cases[] = {
            {"on, IPv4", 2, 1,
             forwardLines("enable", "-I",
                          "/system/bin/ip-wrapper-1.0 -4 route add 10.1.0.0/16 dev ccmni0 table "
                          "100")},
            {"off, IPv6", 10, 0,
             forwardLines("disable", "-D",
                          "/system/bin/ip-wrapper-1.0 -6 route del fd00:1::/32 dev ccmni0 table "
                          "100")},
            {"any non-zero enable is on", 2, 2,
             forwardLines("enable", "-I",
                          "/system/bin/ip-wrapper-1.0 -4 route add 10.1.0.0/16 dev ccmni0 table "
                          "100")},
            {"no family: no route", 0, 1, forwardLines("enable", "-I", "")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        EXPECT_EQ(forward("wlan0", "ccmni0", c.family, c.enable), 0);
        EXPECT_THAT(fake().execLines(), ElementsAreArray(c.lines));
        EXPECT_THAT(fake().logLines(),
                    ElementsAre("4 TavrinNetwork Setting IP forward enable = " +
                                std::to_string(c.enable) + " from wlan0 to ccmni0\n"));
    }
}

TEST_F(NetworkControllerTest, AFailedRunFailsTheSwitchButTheLaterRunsStillHappen) {
    // The ndc run fails; everything after it still runs.
    fake().pushExecResult({0, exitStatus(1)});

    EXPECT_NE(forward("wlan0", "ccmni0", 10, 0), 0);

    EXPECT_THAT(fake().execLines(),
                ElementsAreArray(forwardLines(
                        "disable", "-D",
                        "/system/bin/ip-wrapper-1.0 -6 route del fd00:1::/32 dev ccmni0 table "
                        "100")));
}

TEST_F(NetworkControllerTest, AFailedRouteAloneFailsTheSwitch) {
    // Answering by program rather than by position fails the route run alone, so its status must
    // reach the result without help from an earlier failure.
    fake().execHandler = [](const std::vector<std::string>& argv) -> ExecResult {
        return {0, argv[0] == "/system/bin/ip-wrapper-1.0" ? exitStatus(2) : 0};
    };

    EXPECT_NE(forward("wlan0", "ccmni0", 2, 1), 0);
    EXPECT_EQ(fake().execCalls.size(), 10u);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
