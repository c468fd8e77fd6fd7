/*
 * The "firewall" grammar, driven through the dispatcher: which row a subcommand word reaches,
 * the word counts, the argument mapping, the parse lines and the reply.
 *
 * The priority and booster rows have their own test beside this one.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "CommandTest.h"
#include "ExpectedRuns.h"
#include "FakePlatform.h"
#include "ServerState.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using namespace runs;

// The service's own line, written after whatever the dispatcher or the controller logged, so it
// comes last in each failing case. The newline is part of the recorded text.
const std::string kFailed = "6 TavrinService run command firewall failed\n";

std::string dispatchLog(const std::string& text) {
    return "6 TavrinDispatch " + text;
}
// |reply| is whether the command succeeds as its sender sees it, which is not the same as a clean
// log: several cases below expect true together with error lines.
struct Case {
    const char* name;
    std::string line;
    bool reply;
    Lines runs;
    Lines logs;
};

// Commands reach the firewall controller inside gCommandController, which lives as long as the
// process, so its state passes from one case to the next and from one test to another.
class FirewallGrammarTest : public CommandTest {
protected:
    void SetUp() override {
        // The test-mode firewall flags outlive a test: close both, then forget those runs.
        resetNsiotFlags(gCommandController->firewallController);
        // The base SetUp has to come second, since closing the flags may itself run commands that
        // must not show up in a test's record.
        CommandTest::SetUp();
    }

    void expectCases(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            fake().reset();
            EXPECT_EQ(c.reply, dispatch(c.line, !c.reply));
            EXPECT_EQ(c.runs, fake().execLines());
            EXPECT_EQ(c.logs, fake().logLines());
        }
    }
};

TEST_F(FirewallGrammarTest, RowsCallTheirOperationWithTheirWords) {
    expectCases({
            {"set_udp_forwarding",
             "tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129",
             true,
             cat({v4("-F oem_fwd"), v4("-I oem_fwd -i rndis0 -o ccmni1 -j ACCEPT"),
                  v4("-I oem_fwd -i ccmni1 -o rndis0 -j ACCEPT"), v4("-t nat -F oem_nat_pre"),
                  v4("-t nat -I oem_nat_pre -i ccmni1 -j DNAT --to 192.168.42.129")}),
             {"3 TavrinFirewall setUdpForwarding: rndis0-ccmni1"}},
            {"clear_udp_forwarding",
             "tavrin firewall clear_udp_forwarding rndis0 ccmni1",
             true,
             cat({v4("-F oem_fwd"), v4("-t nat -F oem_nat_pre")}),
             {"3 TavrinFirewall clearUdpForwarding: rndis0-ccmni1"}},
            {"set_volte_nsiot_firewall",
             "tavrin firewall set_volte_nsiot_firewall ccmni7",
             true,
             cat({v4v6("-t filter -I oem_data -p udp --dport 53 -m string --string xcap --algo bm "
                       "-j ACCEPT"),
                  v4v6("-t filter -I oem_data -p udp --dport 53 -m string --string bsf --algo bm "
                       "-j ACCEPT"),
                  v4("-t filter -I oem_data -o ccmni7 -j ACCEPT")}),
             {}},
            {"clear_volte_nsiot_firewall",
             "tavrin firewall clear_volte_nsiot_firewall ccmni7",
             true,
             cat({v4("-t filter -D oem_data -o ccmni7 -j ACCEPT"),
                  v4v6("-t filter -D oem_data -p udp --dport 53 -m string --string xcap --algo bm "
                       "-j ACCEPT"),
                  v4v6("-t filter -D oem_data -p udp --dport 53 -m string --string bsf --algo bm "
                       "-j ACCEPT")}),
             {}},
            {"set_plmn_iface_rule: mask as a number, rule deny",
             "tavrin firewall set_plmn_iface_rule ccmni 5 deny",
             true,
             cat({v4v6("-t mangle -D oem_mangle_post -o ccmni0 -j DROP"),
                  v4v6("-t mangle -D oem_mangle_post -o ccmni2 -j DROP")}),
             {}},
            {"set_plmn_iface_rule: the largest mask",
             "tavrin firewall set_plmn_iface_rule ccmni 2147483647 allow",
             true,
             [] {
                 Lines runs;
                 for (int i = 0; i < 31; ++i) {
                     runs = cat({runs, v4v6("-t mangle -I oem_mangle_post -o ccmni" +
                                            std::to_string(i) + " -j DROP")});
                 }
                 return runs;
             }(),
             {}},
            {"set_plmn_iface_rule: mask 0 runs nothing",
             "tavrin firewall set_plmn_iface_rule ccmni 0 allow",
             true,
             {},
             {}},
            {"set_uid_fw_rule mobile",
             "tavrin firewall set_uid_fw_rule 10123 mobile allow",
             true,
             v4v6("-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP"),
             {}},
            {"set_uid_fw_rule: only the exact word mobile selects it",
             "tavrin firewall set_uid_fw_rule 10123 Mobile deny",
             true,
             v4v6("-D oem_cta_all -m owner --uid-owner 10123 -j DROP"),
             {}},
            {"clear_fw_chain",
             "tavrin firewall clear_fw_chain oem_cta_all",
             true,
             v4v6("-F oem_cta_all"),
             {}},
            {"set_interface_for_chain_rule",
             "tavrin firewall set_interface_for_chain_rule wlan0 powersave deny",
             true,
             cat({v4v6("-D fw_INPUT -i wlan0 -j RETURN"), v4v6("-D fw_OUTPUT -o wlan0 -j RETURN")}),
             {}},
            {"set_nfqueue_fw_rule add",
             "tavrin firewall set_nfqueue_fw_rule 10123 add",
             true,
             v4v6("-t filter -A oem_cta_all -p all -j NFQUEUE -m owner --uid-owner 10123 "
                  "--queue-num 10123"),
             {}},
            {"set_nfqueue_fw_rule: any other word deletes",
             "tavrin firewall set_nfqueue_fw_rule 10123 remove",
             true,
             v4v6("-t filter -D oem_cta_all -p all -j NFQUEUE -m owner --uid-owner 10123 "
                  "--queue-num 10123"),
             {}},
            {"a failing operation fails the reply",
             "tavrin firewall set_udp_forwarding eth0 ccmni1 192.168.42.129",
             false,
             {},
             {"6 TavrinFirewall setUdpForwarding: extInterface ccmni1 and inInterface eth0 is not "
              "permitted",
              kFailed}},
    });
}

// A uid word is the uid it spells. As by atoi, "u10123" and "4294967296" were uid 0: root's
// traffic dropped, queued or marked. Refused words run nothing and count nothing.
TEST_F(FirewallGrammarTest, UidWordsArePlainUids) {
    const struct {
        const char* line;  // %s stands for the uid word
        Lines (*runs)(const std::string& uid);
    } rows[] = {
            {"tavrin firewall set_uid_fw_rule %s all allow",
             [](const std::string& uid) {
                 return v4v6("-I oem_cta_all -m owner --uid-owner " + uid + " -j DROP");
             }},
            {"tavrin firewall set_nfqueue_fw_rule %s add",
             [](const std::string& uid) {
                 return v4v6("-t filter -A oem_cta_all -p all -j NFQUEUE -m owner --uid-owner " +
                             uid + " --queue-num " + uid);
             }},
            {"tavrin firewall priority_set_uid %s",
             [](const std::string& uid) {
                 return v4v6("-t filter -I oem_priou -m owner --uid-owner " + uid +
                             " -j MARK --or-mark 0x80000000");
             }},
            {"tavrin firewall priority_clear_uid %s",
             [](const std::string& uid) {
                 return v4v6("-D oem_priou -t filter -m owner --uid-owner " + uid +
                             " -j MARK --or-mark 0x80000000");
             }},
    };
    const char* const refused[] = {
            "u10123", "4294967296", "2147483648", "99999999999", "-1",    "-12ab", "+5",
            "010",    "0x10",       "10123x",     "1e3",         "0-100", "root",
    };
    const char* const accepted[] = {"0", "10123", "2147483647"};
    FirewallController& fc = gCommandController->firewallController;
    for (const auto& row : rows) {
        auto lineFor = [&row](const std::string& uid) {
            std::string line = row.line;
            return line.replace(line.find("%s"), 2, uid);
        };
        for (const char* uid : refused) {
            SCOPED_TRACE(lineFor(uid));
            resetPriorityCounters(fc);
            fake().reset();
            EXPECT_FALSE(dispatch(lineFor(uid)));
            EXPECT_EQ(Lines({std::string("6 TavrinFirewall not a uid: ") + uid, kFailed}),
                      fake().logLines());
            EXPECT_TRUE(fake().events.empty());
            EXPECT_EQ(0, FirewallController::priorityCounts().uid);
            EXPECT_EQ(0, FirewallController::priorityCounts().total);
        }
        for (const char* uid : accepted) {
            SCOPED_TRACE(lineFor(uid));
            resetPriorityCounters(fc);
            fake().reset();
            EXPECT_TRUE(dispatch(lineFor(uid), false));
            EXPECT_EQ(row.runs(uid), fake().execLines());
        }
    }
    resetPriorityCounters(fc);
}

// An interface word names one interface: iptables reads "cc+" as every interface whose name
// begins with cc and "+" as every one. The checks of each operation come first, then this one;
// a refusal runs nothing, writes no property and leaves the VoLTE flag as it was.
TEST_F(FirewallGrammarTest, InterfaceWordsNameOneInterface) {
    auto refusal = [](const std::string& word) {
        return "6 TavrinFirewall not an interface name: " + word;
    };
    expectCases({
            {"set_udp_forwarding: a wildcard outside",
             "tavrin firewall set_udp_forwarding rndis0 cc+ 192.168.42.129",
             false,
             {},
             {"3 TavrinFirewall setUdpForwarding: rndis0-cc+", refusal("cc+"), kFailed}},
            {"set_udp_forwarding: a wildcard inside, named before the outside",
             "tavrin firewall set_udp_forwarding usb+ wwan+ 192.168.42.129",
             false,
             {},
             {"3 TavrinFirewall setUdpForwarding: usb+-wwan+", refusal("usb+"), kFailed}},
            {"set_udp_forwarding: 17 characters",
             "tavrin firewall set_udp_forwarding rndis0 ccmni0123456789ab 192.168.42.129",
             false,
             {},
             {"3 TavrinFirewall setUdpForwarding: rndis0-ccmni0123456789ab",
              refusal("ccmni0123456789ab"), kFailed}},
            {"set_udp_forwarding: the address is checked first",
             "tavrin firewall set_udp_forwarding rndis0 cc+ 192.168.42",
             false,
             {},
             {"3 TavrinFirewall setUdpForwarding: rndis0-cc+",
              "6 TavrinFirewall setUdpForwarding: invalid IPv4 address", kFailed}},
            {"set_udp_forwarding: and the prefixes before it",
             "tavrin firewall set_udp_forwarding eth+ cc+ 192.168.42.129",
             false,
             {},
             {"6 TavrinFirewall setUdpForwarding: extInterface cc+ and inInterface eth+ is not "
              "permitted",
              kFailed}},
            {"set_udp_forwarding: 15 characters and every character a name may hold",
             "tavrin firewall set_udp_forwarding usb_0:1-x ccmni0123456789 192.168.42.129",
             true,
             cat({v4("-F oem_fwd"), v4("-I oem_fwd -i usb_0:1-x -o ccmni0123456789 -j ACCEPT"),
                  v4("-I oem_fwd -i ccmni0123456789 -o usb_0:1-x -j ACCEPT"),
                  v4("-t nat -F oem_nat_pre"),
                  v4("-t nat -I oem_nat_pre -i ccmni0123456789 -j DNAT --to 192.168.42.129")}),
             {"3 TavrinFirewall setUdpForwarding: usb_0:1-x-ccmni0123456789"}},
            // The kernel holds 15: iptables refused the name after the flushes had run.
            {"set_udp_forwarding: 16 characters",
             "tavrin firewall set_udp_forwarding rndis0 ccmni0123456789A 192.168.42.129",
             false,
             {},
             {"3 TavrinFirewall setUdpForwarding: rndis0-ccmni0123456789A",
              refusal("ccmni0123456789A"), kFailed}},
            {"set_volte_nsiot_firewall: 16 characters",
             "tavrin firewall set_volte_nsiot_firewall ccmni0123456789A",
             false,
             {},
             {refusal("ccmni0123456789A"), kFailed}},
            {"clear_udp_forwarding: a dot",
             "tavrin firewall clear_udp_forwarding rndis0 ccmni1.5",
             false,
             {},
             {"3 TavrinFirewall clearUdpForwarding: rndis0-ccmni1.5", refusal("ccmni1.5"),
              kFailed}},
            {"clear_udp_forwarding: an option",
             "tavrin firewall clear_udp_forwarding -j ccmni1",
             false,
             {},
             {"3 TavrinFirewall clearUdpForwarding: -j-ccmni1", refusal("-j"), kFailed}},
            {"get_usb_client",
             "tavrin firewall get_usb_client rndis+",
             false,
             {},
             {refusal("rndis+"), kFailed}},
            {"set_volte_nsiot_firewall: every interface",
             "tavrin firewall set_volte_nsiot_firewall +",
             false,
             {},
             {refusal("+"), kFailed}},
            {"clear_volte_nsiot_firewall: a wildcard",
             "tavrin firewall clear_volte_nsiot_firewall cc+",
             false,
             {},
             {refusal("cc+"), kFailed}},
    });
    EXPECT_FALSE(FirewallController::isVolteNsiotFirewallOpen());
    // With a client in the table, either would write the client property.
    for (const char* line : {"tavrin firewall get_usb_client rndis+",
                             "tavrin firewall clear_udp_forwarding rndis0 ccmni1.5"}) {
        SCOPED_TRACE(line);
        fake().reset();
        fake().arpTable =
                "IP address       HW type     Flags       HW address            Mask     Device\n"
                "192.168.42.129   0x1         0x2         02:00:00:00:00:01     *        rndis0\n";
        EXPECT_FALSE(dispatch(line));
        EXPECT_TRUE(fake().propertyWrites.empty());
    }

    // An open filter is refused the same, and stays open for the clear with its own word.
    ASSERT_TRUE(dispatch("tavrin firewall set_volte_nsiot_firewall ccmni1"));
    expectCases({
            {"set_volte_nsiot_firewall when open",
             "tavrin firewall set_volte_nsiot_firewall +",
             false,
             {},
             {refusal("+"), kFailed}},
            {"clear_volte_nsiot_firewall when open",
             "tavrin firewall clear_volte_nsiot_firewall ccmni+",
             false,
             {},
             {refusal("ccmni+"), kFailed}},
    });
    EXPECT_TRUE(FirewallController::isVolteNsiotFirewallOpen());
    EXPECT_TRUE(dispatch("tavrin firewall clear_volte_nsiot_firewall ccmni1"));
    EXPECT_FALSE(FirewallController::isVolteNsiotFirewallOpen());
}

TEST_F(FirewallGrammarTest, NsiotRowsIgnoreFurtherWords) {
    const std::string accept =
            "-t filter -I oem_data -p udp --dport 53 -m string --string %s --algo bm -j ACCEPT";
    auto acceptFor = [&](const std::string& p) {
        // replace() changes the string in place, so each call works on a copy and leaves the %s in
        // |accept| for the next pattern.
        std::string rule = accept;
        return v4v6(rule.replace(rule.find("%s"), 2, p));
    };
    // The clear depends on the set before it having opened the flag. On a closed flag it would
    // begin with the probe and an error line instead of the flush.
    expectCases({
            {"set_nsiot_firewall now please",
             "tavrin firewall set_nsiot_firewall now please",
             true,
             cat({v4v6("-t filter -I oem_data -p udp --dport 53 -j DROP"), acceptFor("spirent"),
                  acceptFor("nsiottest"), acceptFor("3gppnetwork"),
                  v4("-t filter -A oem_data -o ppp+ -j DROP")}),
             {}},
            {"clear_nsiot_firewall with a word",
             "tavrin firewall clear_nsiot_firewall x",
             true,
             cat({v4v6("-t filter -F oem_data"), v4v6("-t filter -A oem_data -j oem_priou"),
                  v4v6("-t filter -A oem_data -j oem_priot")}),
             {}},
    });
}

// Every row with a fixed count refuses one word fewer and one word more, writes its line,
// fails the reply and runs nothing.
TEST_F(FirewallGrammarTest, WrongWordCountsWriteTheRowsLineAndFail) {
    const std::string missing = "Missing command using firewall ";
    // |argc| counts the words from "firewall" on: set_udp_forwarding has 5, namely "firewall", the
    // subcommand and its three arguments. The two NSIOT rows are not listed because they accept
    // further words.
    const struct {
        const char* word;
        int argc;
        std::string line;
    } rows[] = {
            {"set_udp_forwarding", 5, missing + "set_udp_forwarding\n"},
            {"clear_udp_forwarding", 4, missing + "clear_udp_forwarding\n"},
            {"get_usb_client", 3, missing + "get_usb_client\n"},
            {"set_volte_nsiot_firewall", 3, missing + "set_volte_nsiot_firewall\n"},
            {"clear_volte_nsiot_firewall", 3, missing + "clear_volte_nsiot_firewall\n"},
            {"set_plmn_iface_rule", 5, missing + "set_plmn_iface_rule\n"},
            {"set_uid_fw_rule", 5, missing + "set_uid_fw_rule\n"},
            {"clear_fw_chain", 3, missing + "clear_fw_chain\n"},
            {"set_interface_for_chain_rule", 5, missing + "set_interface_for_chain_rule\n"},
            {"set_nfqueue_fw_rule", 4, missing + "set_nfqueue_fw_rule\n"},
    };
    for (const auto& row : rows) {
        // For a count of 5 this tries 4 and 6. Both sides are needed, as a row that checked just
        // for too few words would pass the first and let the second through.
        for (int argc : {row.argc - 1, row.argc + 1}) {
            std::string line = std::string("tavrin firewall ") + row.word;
            // Starts at 2 because "firewall" and the subcommand are already in the line. A count
            // of 4 adds two words, and a count of 2 adds none. The filler's value does not matter,
            // since the count is refused before an argument is used.
            for (int i = 2; i < argc; ++i) line += " 1";
            SCOPED_TRACE(line);
            fake().reset();
            EXPECT_FALSE(dispatch(line));
            EXPECT_TRUE(fake().execLines().empty());
            EXPECT_EQ(Lines({dispatchLog(row.line), kFailed}), fake().logLines());
        }
    }
}

TEST_F(FirewallGrammarTest, WordsThatReachNoRow) {
    // The subcommand is compared as a whole and with its case. A known word with a suffix is
    // unknown, not a match by prefix, and the log repeats the word as it was sent.
    expectCases({
            {"no subcommand",
             "tavrin firewall",
             false,
             {},
             {dispatchLog("Missing command using firewall\n"), kFailed}},
            {"an exact word with more after it",
             "tavrin firewall set_udp_forwarding_now a b c",
             false,
             {},
             {dispatchLog("Unknown firewall set_udp_forwarding_now command\n"), kFailed}},
            {"case matters",
             "tavrin firewall Clear_fw_chain x",
             false,
             {},
             {dispatchLog("Unknown firewall Clear_fw_chain command\n"), kFailed}},
    });
}

TEST_F(FirewallGrammarTest, ParseLinesComeInWordOrder) {
    // A word that cannot be parsed is logged but does not stop the command; the operation is
    // called with a fallback value. "doze" becomes INVALID_CHAIN, number 4 in the warning, which
    // the controller passes over with result 0, so the reply is still a success. A bad rule word
    // becomes ALLOW and therefore inserts.
    expectCases({
            {"both words of set_interface_for_chain_rule bad",
             "tavrin firewall set_interface_for_chain_rule wlan0 doze maybe",
             true,
             {},
             {dispatchLog("failed to parse child firewall chain (doze)"),
              dispatchLog("failed to parse uid rule (maybe)"),
              "5 TavrinFirewall UnSupport child chain: 4"}},
            {"a bad rule word inserts",
             "tavrin firewall set_interface_for_chain_rule wlan0 dozable Allow",
             true,
             cat({v4v6("-I fw_INPUT -i wlan0 -j RETURN"), v4v6("-I fw_OUTPUT -o wlan0 -j RETURN")}),
             {dispatchLog("failed to parse uid rule (Allow)")}},
            {"set_plmn_iface_rule with a bad rule word",
             "tavrin firewall set_plmn_iface_rule ccmni 1 x",
             true,
             v4v6("-t mangle -I oem_mangle_post -o ccmni0 -j DROP"),
             {dispatchLog("failed to parse uid rule (x)")}},
    });
}

// A mask is a plain number up to the largest int: as by atoi, "0x10" was mask 0 and answered
// true running nothing. It is read before the rule word, and a refused one stops the line there.
TEST_F(FirewallGrammarTest, PlmnMasksAreNumbers) {
    for (const char* mask : {"0x10", "2x", "all", "-1", "+5", "010", "2147483648", "4294967296",
                             "99999999999", "1:3", "-2147483648"}) {
        SCOPED_TRACE(mask);
        fake().reset();
        EXPECT_FALSE(dispatch(
                std::string("tavrin firewall set_plmn_iface_rule ccmni ") + mask + " maybe", true));
        EXPECT_EQ(Lines({std::string("6 TavrinFirewall not a number: ") + mask, kFailed}),
                  fake().logLines());
        EXPECT_TRUE(fake().execLines().empty());
    }
}

TEST(FirewallWordParsers, MapEveryWord) {
    // The comparison covers the whole word and its case, so "Deny" and "denyx" both fall back to
    // ALLOW and log a line. A mistyped deny therefore adds a rule where the caller meant to delete
    // one.
    const struct {
        const char* word;
        FirewallRule rule;
        bool logged;
    } rules[] = {
            {"allow", ALLOW, false}, {"deny", DENY, false},  {"Deny", ALLOW, true},
            {"", ALLOW, true},       {"denyx", ALLOW, true},
    };
    for (const auto& r : rules) {
        SCOPED_TRACE(r.word);
        // These tests use plain TEST without the fixture, so nothing resets the shared fake for
        // them, and lines from the word before would otherwise stay in the record.
        FakePlatform::get().reset();
        EXPECT_EQ(r.rule, FirewallCmd::parseRule(r.word));
        Lines expected;
        if (r.logged)
            expected.push_back(
                    dispatchLog(std::string("failed to parse uid rule (") + r.word + ")"));
        EXPECT_EQ(expected, FakePlatform::get().logLines());
    }

    // Here the fallback is INVALID_CHAIN, a value of its own, so a bad word stays distinct from
    // "none", which is a real word and logs nothing.
    const struct {
        const char* word;
        ChildChain chain;
        bool logged;
    } chains[] = {
            {"dozable", DOZABLE, false},      {"standby", STANDBY, false},
            {"powersave", POWERSAVE, false},  {"none", NONE, false},
            {"Dozable", INVALID_CHAIN, true}, {"", INVALID_CHAIN, true},
    };
    for (const auto& c : chains) {
        SCOPED_TRACE(c.word);
        FakePlatform::get().reset();
        EXPECT_EQ(c.chain, FirewallCmd::parseChildChain(c.word));
        Lines expected;
        if (c.logged) {
            expected.push_back(dispatchLog(std::string("failed to parse child firewall chain (") +
                                           c.word + ")"));
        }
        EXPECT_EQ(expected, FakePlatform::get().logLines());
    }
}

TEST(FirewallBoosterWords, NullWordFailsWithItsLine) {
    FakePlatform::get().reset();
    // True means failure for these two functions. A null command word must be caught before it is
    // compared or cut; it is logged as "(null)" and no command runs.
    EXPECT_TRUE(boosterConfigByUid(nullptr, "1", 1));
    EXPECT_TRUE(boosterConfigByFTup(nullptr, "a", "b", "c", "d", "e", 1));
    EXPECT_EQ(Lines({dispatchLog("[Booster]: boosterConfigByUid, error cmd: (null)"),
                     dispatchLog("[Booster]: boosterConfigByFTup, error cmd: (null)")}),
              FakePlatform::get().logLines());
    EXPECT_TRUE(FakePlatform::get().execLines().empty());
}

TEST(FirewallBoosterWords, CutTheWordAtItsFirstDot) {
    FakePlatform::get().reset();
    // A writable array and not a pointer to a literal, because the function ends the word at the
    // dot inside the caller's own buffer. The last check reads that buffer back: the dot is gone
    // and "priority_set_uid" is left, which is then accepted as a command word.
    char word[] = "priority_set_uid.";
    EXPECT_FALSE(boosterConfigByUid(word, "1", 1));
    EXPECT_STREQ("priority_set_uid", word);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
