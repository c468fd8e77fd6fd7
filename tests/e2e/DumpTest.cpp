// The daemon's dump through tools/sandbox dump: the real daemon's own account of the commands it
// served and the state it holds, against what the kernel holds.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../unit/DumpText.h"
#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;

class SandboxDumpTest : public SandboxTest {
protected:
    // The dump's lines, with clock readings and durations masked.
    static std::vector<std::string> dump(const Sandbox& sb, const std::vector<std::string>& args) {
        std::vector<std::string> argv = {"dump", sb.name()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = Sandbox::tool(argv);
        EXPECT_EQ(r.exitCode, 0) << sb.log();
        std::vector<std::string> lines;
        std::istringstream in(r.out);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(testing::maskedDumpLine(line));
        }
        return lines;
    }
};

TEST_F(SandboxDumpTest, SectionsSayWhatTheCommandsDid) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid 10010"), 0) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    // No such chain: both tools refuse the flush.
    EXPECT_EQ(sb.ctl("tavrin firewall clear_fw_chain oem_nosuch"), 1) << sb.log();
    EXPECT_EQ(sb.ctl("shell firewall"), 1);

    EXPECT_THAT(dump(sb, {}),
                IsSupersetOf({
                        "  4 lines served",
                        "  (refused)                                       1        1 T",
                        "  firewall set_nsiot_firewall                     1        0 T",
                        "  firewall clear_fw_chain                         1        1 T",
                        "  firewall priority_set_uid                       1        0 T",
                        "  TIME true    2 runs T  tavrin firewall priority_set_uid 10010",
                        "  TIME true    9 runs T  tavrin firewall set_nsiot_firewall",
                        "  TIME false   2 runs T  tavrin firewall clear_fw_chain oem_nosuch",
                        "      failed: exit 1: /system/bin/iptables-wrapper-1.0 -w -F oem_nosuch",
                        "      failed: exit 1: /system/bin/ip6tables-wrapper-1.0 -w -F oem_nosuch",
                        "  TIME false   0 runs T  shell firewall",
                        "  nsiot firewall: open",
                        "  priority counters: uid 1, five-tuple 0, total 1",
                        "  ack prioritisation: 0 (priority total above 0)",
                        // The start-up's eight runs per family count too (the hook set-up's
                        // five, oem_data's three); the hook set-up's probes fail silently and
                        // are no failures.
                        "  iptables         15        1 T T",
                        "  ip6tables        14        1 T T",
                        "  build type: userdebug",
                }));

    // One section by name.
    std::vector<std::string> state = dump(sb, {"state"});
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state[0], "state:");
    EXPECT_THAT(state, Not(Contains("tools:")));
    // A word that names no section is a usage error, not a dump.
    RunResult wrong = Sandbox::tool({"dump", sb.name(), "state", "bogus"});
    EXPECT_EQ(wrong.exitCode, 2);
    EXPECT_EQ(wrong.out, "");
}

TEST_F(SandboxDumpTest, AfterARestartTheFlagsReadClosedAsTheFiltersAre) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    EXPECT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin firewall set_volte_nsiot_firewall ccmni0"), 0) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid.3 10010"), 0) << sb.log();
    EXPECT_THAT(dump(sb, {"state"}),
                IsSupersetOf({"  nsiot firewall: open", "  volte nsiot firewall: open",
                              "  booster group 3: uid 1, five-tuple 0"}));

    ASSERT_TRUE(sb.restart()) << sb.log();
    EXPECT_THAT(dump(sb, {"state", "commands"}),
                IsSupersetOf({"  nsiot firewall: closed", "  volte nsiot firewall: closed",
                              "  priority counters: uid 0, five-tuple 0, total 0",
                              "  booster group 3: uid 0, five-tuple 0", "  0 lines served"}));
    // Start-up has closed the test-mode filters in the kernel too; the group's rule stays.
    for (Family family : {Family::V4, Family::V6}) {
        EXPECT_EQ(
                sb.chain(family, "filter", "oem_data"),
                std::vector<std::string>({"-A oem_data -j oem_priou", "-A oem_data -j oem_priot"}));
    }
    auto group = sb.chain(Family::V4, "filter", "oem_priou_3");
    ASSERT_TRUE(group.has_value());
    EXPECT_THAT(*group, Contains(HasSubstr("--uid-owner 10010")));
}

TEST_F(SandboxDumpTest, OnlyAllowedCallersGetOne) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid 10010"), 0) << sb.log();
    // Another user, able to reach the socket (the dump names uids and addresses): the front
    // door refuses it, and nothing comes out on its standard output.
    RunResult r =
            sb.run("setpriv --reuid=65534 --regid=65534 --clear-groups --inh-caps=+dac_override "
                   "--ambient-caps=+dac_override tavrinctl --dump");
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(sb.log(), HasSubstr(" uid 65534 "));
}

}  // namespace
}  // namespace android::tavrin
