// Priority marking and the booster groups on a real kernel: the mark rules in oem_priou and
// oem_priot, the group chains' life from creation to deletion, a group chain left over from an
// earlier daemon taken over, and the reset at a total of 100.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using Lines = std::vector<std::string>;

constexpr Family kFamilies[] = {Family::V4, Family::V6};

class PriorityTest : public SandboxTest {};

const char* familyName(Family family) {
    return family == Family::V4 ? "IPv4" : "IPv6";
}

// The kernel shows "--or-mark M" as the equivalent "--set-xmark M/M".
std::string orMark(const std::string& mark) {
    return "-j MARK --set-xmark " + mark + "/" + mark;
}
std::string uidMark(const std::string& chain, const std::string& uid, const std::string& mark) {
    return "-A " + chain + " -m owner --uid-owner " + uid + " " + orMark(mark);
}
std::string jump(const std::string& parent, const std::string& chain) {
    return "-A " + parent + " -j " + chain;
}

// Sends the lines over one connection; true when every reply was true.
bool ctlLines(const Sandbox& sb, const std::vector<std::string>& lines) {
    std::string script = "tavrinctl <<'EOF'\n";
    for (const auto& l : lines) script += l + "\n";
    script += "EOF\n";
    RunResult r = sb.run(script);
    std::string expected;
    for (size_t i = 0; i < lines.size(); ++i) expected += "true\n";
    EXPECT_EQ(r.out, expected);
    return r.exitCode == 0 && r.out == expected;
}

TEST_F(PriorityTest, MarksInThePriorityChains) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string mark = "0x80000000";

    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_uid 123"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_uid 456"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_toup 10.0.0.1 80 10.0.0.2 443 tcp"), 0);
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_toup none 80 fe80::1 none none"), 0);
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_toup none none none 53 udp"), 0);
    // Refused before any run: mixed families, then a tool that cannot read the uid.
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_toup ::ffff:10.0.0.1 none 10.0.0.2 none tcp"),
              1);
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_toup 10.0.0.1 none none none nosuchproto"), 1);

    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        // Each rule inserted at the head.
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"),
                  (Lines{uidMark("oem_priou", "456", mark), uidMark("oem_priou", "123", mark)}));
    }
    const std::string dns = "-A oem_priot -p udp -m udp --dport 53 " + orMark(mark);
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_priot"),
              (Lines{dns,
                     "-A oem_priot -s 10.0.0.1/32 -d 10.0.0.2/32 -p tcp -m tcp --sport 80 "
                     "--dport 443 " +
                             orMark(mark)}));
    // The port is left out without a protocol.
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_priot"),
              (Lines{dns, "-A oem_priot -d fe80::1/128 " + orMark(mark)}));

    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_uid 123"), 0);
    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_toup none 80 fe80::1 none none"), 0);
    // A rule that is not there: the delete fails.
    EXPECT_EQ(sb.ctl("tavrin firewall priority_clear_uid 789"), 1);
    for (Family f : kFamilies) {
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{uidMark("oem_priou", "456", mark)});
    }
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_priot"), Lines{dns});

    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_uid_all"), 0);
    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_toup_all"), 0);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot"), Lines{});
    }
}

TEST_F(PriorityTest, GroupChainLivesFromFirstRuleToLast) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string mark = "0x40000000";

    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_uid.2 100"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_uid.2 101"), 0);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{jump("oem_priou", "oem_priou_2")});
        EXPECT_EQ(
                sb.chain(f, "filter", "oem_priou_2"),
                (Lines{uidMark("oem_priou_2", "101", mark), uidMark("oem_priou_2", "100", mark)}));
    }

    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_uid.2 100"), 0);
    for (Family f : kFamilies) {
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou_2"), Lines{uidMark("oem_priou_2", "101", mark)});
    }
    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_uid.2 101"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou_2"), std::nullopt);
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{});
    }

    // A five-tuple group: the chain in both families, the IPv4 rule in one.
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_toup.3 10.0.0.1 1000 10.0.0.2 2000 tcp"), 0);
    for (Family f : kFamilies) {
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot"), Lines{jump("oem_priot", "oem_priot_3")});
    }
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_priot_3"),
              Lines{"-A oem_priot_3 -s 10.0.0.1/32 -d 10.0.0.2/32 -p tcp -m tcp --sport 1000 "
                    "--dport 2000 " +
                    orMark("0x20000000")});
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_priot_3"), Lines{});
    ASSERT_EQ(sb.ctl("tavrin firewall priority_clear_toup_all.3"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot_3"), std::nullopt);
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot"), Lines{});
    }
}

// The counters start at 0 in every process while the chains outlive it: the first set of a new
// daemon finds its chain there already, and takes it over.
TEST_F(PriorityTest, GroupSetAfterRestartTakesOverItsChainLeftOver) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string mark = "0x80000000";
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_uid.1 10010"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall priority_set_toup.1 none none none 53 udp"), 0);
    ASSERT_TRUE(sb.restart()) << sb.log();

    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid.1 10011"), 0) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_toup.1 none none none 443 tcp"), 0);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{jump("oem_priou", "oem_priou_1")});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou_1"),
                  Lines{uidMark("oem_priou_1", "10011", mark)});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot"), Lines{jump("oem_priot", "oem_priot_1")});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot_1"),
                  Lines{"-A oem_priot_1 -p tcp -m tcp --dport 443 " + orMark(mark)});
    }

    EXPECT_EQ(sb.ctl("tavrin firewall priority_clear_uid.1 10011"), 0) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin firewall priority_clear_toup.1 none none none 443 tcp"), 0);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou_1"), std::nullopt);
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot_1"), std::nullopt);
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot"), Lines{});
    }
}

// A daemon stopped in the middle of a reset, with the families apart: the IPv4 parent already
// flushed and the IPv4 chain deleted, the IPv6 chain still full and linked twice (as earlier
// daemons left it). The group's next set and clear still succeed and leave nothing behind.
TEST_F(PriorityTest, GroupSetTakesOverAChainLeftHalfReset) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(sb.stop());
    ASSERT_EQ(sb.run("ip6tables -w -N oem_priou_2 && "
                     "ip6tables -w -A oem_priou_2 -m owner --uid-owner 7 -j MARK --or-mark 1 && "
                     "ip6tables -w -A oem_priou -j oem_priou_2 && "
                     "ip6tables -w -A oem_priou -j oem_priou_2")
                      .exitCode,
              0);
    ASSERT_TRUE(sb.restart()) << sb.log();

    const std::string mark = "0x40000000";
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid.2 10011"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{jump("oem_priou", "oem_priou_2")});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou_2"),
                  Lines{uidMark("oem_priou_2", "10011", mark)});
    }
    EXPECT_EQ(sb.ctl("tavrin firewall priority_clear_uid.2 10011"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou_2"), std::nullopt);
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{});
    }
}

TEST_F(PriorityTest, ResetAtOneHundredEmptiesEverything) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    std::vector<std::string> lines;
    for (int g = 1; g <= 4; ++g) {
        lines.push_back("tavrin firewall priority_set_uid." + std::to_string(g) + " 100");
        lines.push_back("tavrin firewall priority_set_toup." + std::to_string(g) +
                        " none none none 53 udp");
    }
    for (int uid = 1000; uid < 1091; ++uid) {
        lines.push_back("tavrin firewall priority_set_uid " + std::to_string(uid));
    }
    lines.push_back("tavrin firewall priority_set_toup 10.0.0.1 none none none none");
    ASSERT_TRUE(ctlLines(sb, lines)) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        auto parent = sb.chain(f, "filter", "oem_priou");
        ASSERT_NE(parent, std::nullopt);
        EXPECT_EQ(parent->size(), 91u + 4u);
        for (const char* kind : {"oem_priou_", "oem_priot_"}) {
            for (int g = 1; g <= 4; ++g) {
                EXPECT_NE(sb.chain(f, "filter", kind + std::to_string(g)), std::nullopt);
            }
        }
    }

    // The total is 100: the next group request resets everything first. Its own clear then finds
    // no chain, so it fails.
    EXPECT_EQ(sb.ctl("tavrin firewall priority_clear_uid_all.1"), 1);
    EXPECT_THAT(sb.log(), ::testing::HasSubstr("WTF, prio_cnt_u: 91, prio_cnt_t: 1"));
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_priou"), Lines{});
        EXPECT_EQ(sb.chain(f, "filter", "oem_priot"), Lines{});
        for (const char* kind : {"oem_priou_", "oem_priot_"}) {
            for (int g = 1; g <= 4; ++g) {
                EXPECT_EQ(sb.chain(f, "filter", kind + std::to_string(g)), std::nullopt)
                        << kind << g;
            }
        }
    }
}

}  // namespace
}  // namespace android::tavrin
