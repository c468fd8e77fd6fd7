// The wrappers of an unmodified system image as `tools/sandbox up --wrappers stock[:13|:14]`
// gives them, and with the additions docs/ANDROID.md asks of a system image (`--wrappers
// widened[:13|:14]`): lines of each release's list and near misses of each pattern, run through
// the sandbox's wrappers themselves. (tools/stock-table runs every command of the grammar against
// the same wrappers; its check, stock_table, keeps the document's table true.)
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Lines = std::vector<std::string>;

constexpr char kDeviceBin[] = "/system/bin/";
constexpr int kNever = 99;

struct Case {
    const char* tool;
    const char* args;
    int since;        // the first release whose list accepts the line; kNever: none
    int widened = 0;  // the same with the additions; 0: as |since|
};

// Each pattern of the list, its alternatives and its near misses, and each addition. An accepted
// line runs the real tool in the sandbox, whatever that tool then makes of it.
const Case kCases[] = {
        // ndc ipfwd: enable and disable need a word after them; add and remove name a vendor
        // interface anywhere after them.
        {"ndc", "ipfwd enable tethering", 13},
        {"ndc", "ipfwd disable tethering", 13},
        {"ndc", "ipfwd disable", kNever},
        {"ndc", "ipfwd enabled tethering", kNever},
        {"ndc", "ipfwd add wlan0 rmnet_data0", 13},
        {"ndc", "ipfwd remove wlan0 r_rmnet_data12", 13},
        {"ndc", "ipfwd add rmnet_data0 wlan0", 13},
        {"ndc", "ipfwd add wlan0 ccmni1", 13},
        {"ndc", "ipfwd remove wlan0 cc3mni2", 13},
        {"ndc", "ipfwd add wlan0 wwan0", 14},
        {"ndc", "ipfwd add wlan0 rndis0", kNever},
        // ndc network: oemN and handleN networks.
        {"ndc", "network create oem3", 13},
        {"ndc", "network destroy oem10", 13},
        {"ndc", "network create handle42", 13},
        {"ndc", "network destroy handle7 extra", 13},
        {"ndc", "network create oem", kNever},
        {"ndc", "network create oem3x", kNever},
        {"ndc", "network create wlan0", kNever},
        {"ndc", "network interface add oem1 rmnet_data0", 13},
        {"ndc", "network interface remove handle7 ccmni0", 13},
        {"ndc", "network interface remove oem1 xyzoem7", 13},
        {"ndc", "network interface add oem1 rmnet_data0x", 13},
        {"ndc", "network interface add oem1 wwan1", 14},
        {"ndc", "network interface add oem1 wlan0", kNever},
        {"ndc", "network interface remove oem1", 13},
        {"ndc", "network interface remove handle1", kNever},
        {"ndc", "network route add oem1 rmnet_data0 10.0.0.0/8", 13},
        {"ndc", "network route remove handle3 wlan0 10.0.0.0/8", 13},
        {"ndc", "network route add oem1", kNever},
        {"ndc", "network route add local rmnet_data0 10.0.0.0/8", kNever},
        // iptables and ip6tables on vendor chains; -C since Android 15.
        {"iptables", "-w -N oem_test", 13},
        {"iptables", "-w -t filter -X nm_test", 13},
        {"ip6tables", "-w -t mangle -F qcom_test", 13},
        {"iptables", "-w -A oem_out -p tcp -j ACCEPT", 13},
        {"ip6tables", "-w -I nm_x -j DROP", 13},
        {"iptables", "-w -D oem_fwd -j ACCEPT", 13},
        {"iptables", "-w -C oem_out -p tcp -j ACCEPT", 15},
        {"ip6tables", "-w -t mangle -C qcom_x -j DROP", 15},
        {"iptables", "-N oem_test", kNever},
        {"iptables", "-w -L oem_test", kNever},
        {"iptables", "-w -Z oem_test", kNever},
        {"iptables", "-w -A INPUT -m comment --comment oem_x -j ACCEPT", kNever},
        // ... and jumps to one.
        {"iptables", "-w -A INPUT -j oem_input", 13},
        {"ip6tables", "-w -t mangle -D PREROUTING -j oem_mangle_pre", 13},
        {"iptables", "-w -j oem_input", kNever},
        {"iptables", "-w -A INPUT -j ACCEPT", kNever},
        // iptables and ip6tables on vendor interfaces.
        {"ip6tables", "-w -A INPUT -i rmnet_data0 -j ACCEPT", 13},
        {"iptables", "-w -A OUTPUT -o r_rmnet_3 -j ACCEPT", 13},
        {"iptables", "-w -A OUTPUT -o ccmnioem1 -j ACCEPT", 13},
        {"iptables", "-w -A INPUT -i rmnet_data0x -j ACCEPT", 13},
        {"iptables", "-w -t mangle -A oem_mangle_post -o ccmni0 -j DROP", 13},
        {"ip6tables", "-w -A INPUT -i cc3mni1 -j DROP", 13},
        {"iptables", "-w -I fw_INPUT -i ccmni1 -j RETURN", 13},
        {"ip6tables", "-w -I fw_INPUT -i wwan0 -j RETURN", 14, 13},
        {"iptables", "-w -A INPUT -i wlan0 -j ACCEPT", kNever},
        {"iptables", "-A INPUT -i ccmni0 -j ACCEPT", kNever},
        // iptables' --restore-skmark rule, appended or deleted.
        {"iptables", "-w -t mangle -A PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT",
         13},
        {"iptables", "-w -t mangle -D PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT",
         13},
        {"iptables", "-w -t mangle -I PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT",
         kNever},
        {"ip6tables",
         "-w -t mangle -A PREROUTING -m socket --nowildcard --restore-skmark -j ACCEPT", kNever},
        // The additions' exemptions and flushes of the platform daemon's chains.
        {"iptables", "-w -I fw_INPUT -i wlan0 -j RETURN", kNever, 13},
        {"ip6tables", "-w -D fw_INPUT -i wlan0 -j RETURN", kNever, 13},
        {"iptables", "-w -D fw_OUTPUT -o wlan0 -j RETURN", kNever, 13},
        {"iptables", "-w -I fw_INPUT -i wlan0 -j ACCEPT", kNever},
        {"iptables", "-w -I fw_OUTPUT -i wlan0 -j RETURN", kNever},
        {"iptables", "-w -A fw_INPUT -i wlan0 -j RETURN", kNever},
        {"iptables", "-w -F fw_INPUT", kNever, 13},
        {"ip6tables", "-w -F fw_OUTPUT", kNever, 13},
        {"iptables", "-w -F fw_FORWARD", kNever},
        {"iptables", "-w -F fw_INPUT -t nat", kNever},
        // tc on vendor interfaces, and "qdisc del dev root" with anything after it.
        {"tc", "qdisc add dev rmnet_data0 root handle 1: htb", 13},
        {"tc", "qdisc show dev ccmni0", 13},
        {"tc", "-s qdisc show dev cc3mni0", 13},
        {"tc", "filter add dev wlan0 parent ffff: action mirred egress redirect dev xoem2", 13},
        {"tc", "qdisc add dev wwan0 root handle 1: htb", 14, 13},
        {"tc", "qdisc del dev root", 13},
        {"tc", "qdisc del dev root handle 1:", 13},
        {"tc", "dev ccmni0", kNever},
        // The additions' tc on wlan and ifb0.
        {"tc", "qdisc add dev ifb0 root handle 1: htb", kNever, 13},
        {"tc", "class add dev wlan0 parent 1: classid 1:1 htb rate 500kbit", kNever, 13},
        {"tc", "qdisc del dev wlan0", kNever, 13},
        {"tc", "qdisc add dev wlan0x root", kNever},
        {"tc", "qdisc add dev ifb01 root", kNever},
        {"tc", "qdisc add dev rndis0 root handle 1: htb", kNever},
        // ip xfrm, and ip addr on vendor interfaces.
        {"ip", "xfrm state list", 13},
        {"ip", "xfrm", kNever},
        {"ip", "-4 xfrm state list", kNever},
        {"ip", "-4 addr add 10.9.0.1/24 dev rmnet_data0", 13},
        {"ip", "address flush dev xoem2", 13},
        {"ip", "-6 addr delete fd00::1/64 dev ccmni2", 13},
        {"ip", "addr add 10.9.0.1/24 dev wwan0", 14},
        {"ip", "-6 address delete fd00::1/64 dev rmnet0", kNever},
        {"ip", "-6 addr del fd00::1/64 dev wlan0", kNever},
        {"ip", "-4 addr show dev rmnet_data0", kNever},
        // The additions' routes; no ip rule passes.
        {"ip", "-4 route add 10.1.0.0/16 dev rmnet_data0 table 100", kNever, 13},
        {"ip", "-6 route del fd00:1::/64 dev ccmni1 table 100", kNever, 13},
        {"ip", "route add 10.1.0.0/16 dev ccmni1 table 100", kNever},
        {"ip", "-4 route add default dev ccmni1", kNever},
        {"ip", "-4 route add 10.1.0.0/16 dev ccmni1 table main", kNever},
        {"ip", "-4 rule add from all goto 13000 prio 11999", kNever},
        {"ip", "-6 rule del from all unreachable prio 25000", kNever},
};

struct Mode {
    const char* wrappers;
    int release;
    bool widened;
};

void PrintTo(const Mode& mode, std::ostream* os) {
    *os << mode.wrappers;
}

// What the wrappers recorded in root()/<name> since the last call; empties the record.
Lines takeRecord(const Sandbox& sb, const char* name) {
    std::string path = sb.root() + "/" + name;
    Lines lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::ofstream(path, std::ios::trunc);
    return lines;
}

class StockWrappersTest : public SandboxTest, public ::testing::WithParamInterface<Mode> {};

TEST_P(StockWrappersTest, TheAllowListAcceptsItsLinesAndRefusesTheRest) {
    const Mode& mode = GetParam();
    SandboxOptions options;
    options.wrappers = mode.wrappers;
    Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_THAT(takeRecord(sb, "refused"), IsEmpty()) << "refused at start-up";
    for (const Case& c : kCases) {
        std::string line = std::string(kDeviceBin) + c.tool + " " + c.args;
        SCOPED_TRACE(line);
        bool listed = c.since <= mode.release;
        bool added =
                mode.widened && !listed && (c.widened != 0 ? c.widened : c.since) <= mode.release;
        RunResult run =
                sb.run("'" + sb.root() + kDeviceBin + c.tool + "-wrapper-1.0' " + c.args + " 2>&1");
        if (listed || added) {
            EXPECT_THAT(run.out, Not(HasSubstr("NetUtilsWrapper")));
            EXPECT_THAT(takeRecord(sb, "refused"), IsEmpty());
        } else {
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.out, "NetUtilsWrapper: Unexpected command: " + line + "\n");
            EXPECT_THAT(takeRecord(sb, "refused"), ElementsAre(line));
        }
        // Only a line that an addition alone let through is recorded, after that addition.
        if (added) {
            EXPECT_THAT(takeRecord(sb, "added"), ElementsAre(EndsWith("\t" + line)));
        } else {
            EXPECT_THAT(takeRecord(sb, "added"), IsEmpty());
        }
    }
}

// "stock" and "widened" alone are Android 15's: the -C lines tell it from 14.
INSTANTIATE_TEST_SUITE_P(Releases, StockWrappersTest,
                         ::testing::Values(Mode{"stock:13", 13, false}, Mode{"stock:14", 14, false},
                                           Mode{"stock", 15, false}, Mode{"widened:13", 13, true},
                                           Mode{"widened", 15, true}),
                         [](const ::testing::TestParamInfo<Mode>& info) {
                             return std::string(info.param.widened ? "Widened" : "Stock") +
                                    std::to_string(info.param.release);
                         });

// The modes up takes, each checked without making a sandbox (--check).
TEST(StockWrappersModes, UpTakesEachReleaseAndNothingElse) {
    for (const char* wrappers : {"stock", "stock:13", "stock:14", "stock:15", "widened",
                                 "widened:13", "widened:14", "widened:15"}) {
        EXPECT_EQ(Sandbox::tool({"up", "--check", "--wrappers", wrappers}).exitCode, 0) << wrappers;
    }
    for (const char* wrappers : {"stock:12", "widened:16", "stock:", "stock15", "open:15"}) {
        EXPECT_EQ(Sandbox::tool({"up", "--check", "--wrappers", wrappers}).exitCode, 2) << wrappers;
    }
}

}  // namespace
}  // namespace android::tavrin
