/*
 * The "firewall priority_*" subcommands, plain and with a group suffix, through the dispatcher:
 * which row a word reaches, the word counts, what the controller receives (seen in its runs and
 * in the booster entry line) and the reply. Every case starts from the start state of the
 * priority counters.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "CommandTest.h"
#include "FakePlatform.h"
#include "PriorityEvents.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

// Ends the expected log of each case that replies false. The form is priority, tag and text; the
// TavrinService tag lets it through grammarLines(), and the newline belongs to the logged text, so
// a comparison without it fails.
const std::string kFailed = "6 TavrinService run command firewall failed\n";

// One command with all that is expected of it. A case is complete in itself because expectCase()
// puts the counters and the records back first, so rows can be added, removed or reordered without
// touching their neighbours.
struct Case {
    const char* line;
    // expectCase() also hands this to dispatch() negated as the second argument, so a case states
    // success or failure in one place.
    bool reply;
    // An empty list is a claim too: no line of the compared kind may appear. With |allLines| that
    // means no log line at all, otherwise none that grammarLines() lets through.
    std::vector<std::string> logs;
    // Compared whole and in order, for failing cases as well. A false reply does not imply an
    // empty list: a plain set with five times "none" fails with the switch call already recorded.
    Events events;
};

// The priority counts are reached through a static call, FirewallController::priorityCounts(), so
// they outlive a test's fixture object. That is why the fixture restores them on both sides of a
// test as well as before each table case.
class PriorityGrammarTest : public CommandTest {
protected:
    // The counters go back before the base class's set-up, the same order as in expectCase(),
    // where the fake is emptied last so that nothing recorded on the way back is taken for the
    // work of a case.
    void SetUp() override {
        resetPriorityCounters(firewall());
        // The override hides the base version, so it has to be called by hand or the set-up of
        // CommandTest would not run.
        CommandTest::SetUp();
    }
    // Runs even when an ASSERT has left the test body early, so a test that stops with uids still
    // counted in a group does not hand those counts to the next test in the process.
    void TearDown() override { resetPriorityCounters(firewall()); }

    // Reads the global anew at each call and returns a reference, so the reset acts on that
    // controller itself and not on a copy. gCommandController must be in place when SetUp()
    // starts, because the first call comes before the base class's set-up.
    static FirewallController& firewall() { return gCommandController->firewallController; }

    // Dispatches the case's line from the start state of the counters. |allLines| compares every
    // log line, else only grammarLines().
    void expectCase(const Case& c, bool allLines = false) {
        // The table cases share the checks below, so a failure would otherwise name only this
        // function's lines; the trace adds the command that was running.
        SCOPED_TRACE(c.line);
        // Needed for each case, not just each test: the case that sets uid 123 in group 2 stands
        // right before the one that clears it, and the clear's expected events hold only when it
        // finds nothing counted.
        resetPriorityCounters(firewall());
        // After the counters' reset, so that whatever the reset may have recorded is gone before
        // the command runs.
        fake().reset();
        EXPECT_EQ(c.reply, dispatch(c.line, !c.reply));
        // The filtered view keeps a case short where other controller lines are beside the point;
        // the full view is for cases that must prove nothing else was logged.
        EXPECT_EQ(c.logs, allLines ? fake().logLines() : grammarLines());
        // Equality of the whole list, so an additional run, a missing one or a changed order
        // fails, for instance ip6tables before iptables or a run before the switch call.
        EXPECT_EQ(c.events, fake().events);
    }

    // The grammar's own lines, the dispatcher's failure line, and the booster lines that show
    // what the controller was handed.
    static std::vector<std::string> grammarLines() {
        // Built in the text form that logLines() uses, since expectCase() compares both against
        // the same kind of expectation.
        std::vector<std::string> lines;
        for (const auto& l : fake().logs) {
            // rfind() with position 0 can match only at the start, so this is a prefix test. The
            // prefixes stop at the comma, so they match the entry line with the group and also the
            // "unsupported group" line, which the cases with group 12 and group 10 expect.
            bool booster = l.text.rfind("[Booster]: boosterConfigByUid, ", 0) == 0 ||
                           l.text.rfind("[Booster]: boosterConfigByFTup, ", 0) == 0;
            // Other TavrinFirewall lines are dropped here, among them "not a uid" and "not a
            // numeric address". A case that expects one of those has to ask expectCase() for all
            // lines.
            if (l.tag == "TavrinDispatch" || l.tag == "TavrinService" || booster) {
                lines.push_back(std::to_string(l.priority) + " " + l.tag + " " + l.text);
            }
        }
        return lines;
    }
};

// The text has to begin with the prefix that grammarLines() tests. |set| is 1 for a set form and 0
// for a clear form; |uid| is text because the line shows the word as given, with "-1" when the
// whole group is cleared. Group 2, set 1 and "123" give "group: 2, set: 1, uid: 123".
std::string boosterUid(int group, int set, const std::string& uid) {
    return "4 TavrinFirewall [Booster]: boosterConfigByUid, group: " + std::to_string(group) +
           ", set: " + std::to_string(set) + ", uid: " + uid;
}
// Takes the tuple part ready-made, because the line does not show the words as typed: addresses
// are cut short and absent words print as "(null)".
std::string boosterTup(int group, int set, const std::string& words) {
    return "4 TavrinFirewall [Booster]: boosterConfigByFTup, group: " + std::to_string(group) +
           ", set: " + std::to_string(set) + ", " + words;
}
// The clear-all form has no tuple words, and the controller's line shows each as a null string.
// The long run of spaces is part of the logged text and must be kept to the character.
const std::string kNullTuple =
        "sip: (null), dip: (null), sport: (null), dport: (null),             proto: (null)";
const std::string kTuple = "sip: 10.0, dip: 10.0, sport: 80, dport: 443,             proto: tcp";

// Adds no newline, unlike the two helpers below, and serves both the "Usage:" texts of the plain
// rows and the "[Booster]:" texts of the group rows.
std::string usage(const std::string& text) {
    return "6 TavrinDispatch " + text;
}
// |word| is the command word without a trailing '.': "priority_clear_uid5." is logged as
// "priority_clear_uid5", while "priority_set_uidx" stays as it is. No kFailed follows, as these
// forms reply with success.
std::string oldForm(const std::string& word) {
    return "6 TavrinDispatch [Booster]: old cmd " + word + ", not integrated now\n";
}
// |word| is the whole command word, suffix included, as in "priority_clear_uid.12". It comes when
// no row takes the word, and kFailed follows it.
std::string unknown(const std::string& word) {
    return "6 TavrinDispatch Unknown firewall " + word + " command\n";
}

// Used by the plain rules and by group 1 alike. The other groups in these tables have the bit
// further right: 0x40000000 for group 2 is one place, 0x10000000 for group 4 is three, so the
// shift is the group less one.
const std::string kMark = "0x80000000";

// A clear word reaches its group row by length: "priority_clear_uid" has 18 characters, so
// "priority_clear_uid.2" with 20 fits and "priority_clear_uid.12" with 21 fits no row.
// "priority_clear_uid5." also has 20, which is why it gets as far as the old-form line instead of
// being unknown. The word count is judged before that, as "priority_set_uidx 1 2" shows by failing
// with the usage text.
TEST_F(PriorityGrammarTest, Rows) {
    // Because each case starts with nothing counted, a set that gets as far as the switch expects
    // ack(0) first and a clear expects ack(1), even if there was nothing to clear. The address
    // words choose the tool: an IPv4 address gives a run of iptables alone, an IPv6 address one of
    // ip6tables alone, and uid rules go to both.
    const Case cases[] = {
            // Plain forms.
            {"tavrin firewall priority_set_uid 123",
             true,
             {},
             cat({ack(0), v4v6(uidRule("-I", "oem_priou", "123", kMark))})},
            {"tavrin firewall priority_clear_uid 123",
             true,
             {},
             cat({ack(1), v4v6("-D oem_priou -t filter -m owner --uid-owner 123 -j MARK "
                               "--or-mark 0x80000000")})},
            // 22 characters: the group form wants 20, so the exact word decides.
            {"tavrin firewall priority_clear_uid_all",
             true,
             {},
             cat({ack(1), v4v6("-F oem_priou -t filter")})},
            {"tavrin firewall priority_set_toup 10.0.0.1 80 10.0.0.2 443 tcp",
             true,
             {},
             cat({ack(0), v4("-t filter -I oem_priot -p tcp -s 10.0.0.1 -d 10.0.0.2 --sport 80 "
                             "--dport 443 -j MARK --or-mark 0x80000000")})},
            {"tavrin firewall priority_clear_toup none 53 fe80::1 none udp",
             true,
             {},
             cat({ack(1), v6("-t filter -D oem_priot -p udp -s ::/0 -d fe80::1 --sport 53 -j "
                             "MARK --or-mark 0x80000000")})},
            {"tavrin firewall priority_set_toup none none none none none",
             false,
             {kFailed},
             ack(0)},
            // Likewise the group form of priority_clear_toup is passed by.
            {"tavrin firewall priority_clear_toup_all",
             true,
             {},
             cat({ack(1), v4v6("-F oem_priot -t filter")})},

            // Group forms: the group after the '.', set only for the set forms.
            {"tavrin firewall priority_set_uid.2 123",
             true,
             {boosterUid(2, 1, "123")},
             cat({ack(0), openChain("oem_priou", "oem_priou_2"),
                  v4v6(uidRule("-I", "oem_priou_2", "123", "0x40000000"))})},
            // From the start state one uid's clear finds nothing and clears the group.
            {"tavrin firewall priority_clear_uid.2 123",
             true,
             {boosterUid(2, 0, "123")},
             cat({ack(1), dropChain("oem_priou", "oem_priou_2")})},
            {"tavrin firewall priority_clear_uid_all.3",
             true,
             {boosterUid(3, 0, "-1")},
             cat({ack(1), dropChain("oem_priou", "oem_priou_3")})},
            // The five words reach the controller with both addresses first.
            {"tavrin firewall priority_set_toup.4 10.0.0.1 80 10.0.0.2 443 tcp",
             true,
             {boosterTup(4, 1, kTuple)},
             cat({ack(0), openChain("oem_priot", "oem_priot_4"),
                  v4("-t filter -I oem_priot_4 -p tcp -s 10.0.0.1 -d 10.0.0.2 --sport 80 --dport "
                     "443 -j MARK --or-mark 0x10000000")})},
            {"tavrin firewall priority_clear_toup.1 10.0.0.1 80 10.0.0.2 443 tcp",
             true,
             {boosterTup(1, 0, kTuple)},
             cat({ack(1), dropChain("oem_priot", "oem_priot_1")})},
            {"tavrin firewall priority_clear_toup_all.1",
             true,
             {boosterTup(1, 0, kNullTuple)},
             cat({ack(1), dropChain("oem_priot", "oem_priot_1")})},
            // The set forms take a suffix of any length; the controller refuses the group.
            {"tavrin firewall priority_set_uid.12 123",
             false,
             {boosterUid(12, 1, "123"),
              "4 TavrinFirewall [Booster]: boosterConfigByUid, unsupported group: 12", kFailed},
             {}},
            {"tavrin firewall priority_set_toup.10 10.0.0.1 1 ::1 2 e",
             false,
             {boosterTup(10, 1, "sip: 10.0, dip: ::1, sport: 1, dport: 2,             proto: e"),
              "4 TavrinFirewall [Booster]: boosterConfigByFTup, unsupported group: 10", kFailed},
             {}},
            {"tavrin firewall priority_set_uid.0 123",
             false,
             {boosterUid(0, 1, "123"), kFailed},
             {}},
            // The clear rows take exactly two characters after their prefix.
            {"tavrin firewall priority_clear_uid.12 123",
             false,
             {unknown("priority_clear_uid.12"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup.12 a b c d e",
             false,
             {unknown("priority_clear_toup.12"), kFailed},
             {}},
            {"tavrin firewall priority_clear_uid_all.34",
             false,
             {unknown("priority_clear_uid_all.34"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup_all.",
             false,
             {unknown("priority_clear_toup_all."), kFailed},
             {}},

            // Old forms: no group, logged and answered with success.
            {"tavrin firewall priority_set_uidx 123", true, {oldForm("priority_set_uidx")}, {}},
            {"tavrin firewall priority_clear_uid5. 123",
             true,
             {oldForm("priority_clear_uid5")},
             {}},
            {"tavrin firewall priority_clear_uid_allxy",
             true,
             {oldForm("priority_clear_uid_allxy")},
             {}},
            {"tavrin firewall priority_set_toup. a b c d e",
             true,
             {oldForm("priority_set_toup")},
             {}},
            // Wrong word counts: the usage line, a failure, and nothing else.
            {"tavrin firewall priority_set_uid",
             false,
             {usage("Usage: firewall priority_set_uid <uid>"), kFailed},
             {}},
            {"tavrin firewall priority_clear_uid 1 2",
             false,
             {usage("Usage: firewall priority_clear_uid <uid>"), kFailed},
             {}},
            {"tavrin firewall priority_clear_uid_all x",
             false,
             {usage("Usage: firewall priority_clear_all"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.0.0.1",
             false,
             {usage("Usage: firewall priority_set_toup <src_ip> <src_port> <dst_ip, <dst_port>, "
                    "<protocol>"),
              kFailed},
             {}},
            {"tavrin firewall priority_clear_toup a b c d e f",
             false,
             {usage("Usage: firewall priority_clear_toup <src_ip> <src_port> <dst_ip, <dst_port>, "
                    "<protocol>"),
              kFailed},
             {}},
            {"tavrin firewall priority_clear_toup_all x",
             false,
             {usage("Usage: firewall priority_clear_toup_all"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.2",
             false,
             {usage("[Booster]: firewall priority_set_uid <uid>"), kFailed},
             {}},
            // An old form with the wrong count fails like the group form it resembles.
            {"tavrin firewall priority_set_uidx 1 2",
             false,
             {usage("[Booster]: firewall priority_set_uid <uid>"), kFailed},
             {}},
            {"tavrin firewall priority_clear_uid.2",
             false,
             {usage("[Booster]: firewall priority_clear_uid <uid>"), kFailed},
             {}},
            {"tavrin firewall priority_clear_uid_all.2 x",
             false,
             {usage("[Booster]: firewall priority_clear_uid_all"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup.2 a",
             false,
             {usage("[Booster]: firewall priority_set_toup"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup.2 a b c d",
             false,
             {usage("[Booster]: firewall priority_clear_toup"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup_all.2 x",
             false,
             {usage("[Booster]: firewall priority_clear_toup_all"), kFailed},
             {}},
    };
    // expectCase() uses EXPECT checks, so one failing case does not keep the rest of the table
    // from running.
    for (const auto& c : cases) expectCase(c);
}

// What the tool would read as a host name, a range, a user name or an octal number is refused
// before anything happens: no run, no switch call, no counter change (a counted request would
// move the total off 0, and the next plain set would find it there).
TEST_F(PriorityGrammarTest, AddressAndUidWordsMustBeWhatTheyClaim) {
    auto address = [](const std::string& word) {
        return "6 TavrinFirewall not a numeric address: " + word;
    };
    // The cases below set the upper limit: 4294967294 is accepted and 4294967295 is refused, the
    // latter being -1 as an unsigned 32-bit uid.
    auto uid = [](const std::string& word) { return "6 TavrinFirewall not a uid: " + word; };
    // Shared by group suffixes and ports. For a group the word is what follows the '.', so
    // "priority_set_uid.2x" is reported as "2x". 2147483648 is the first value beyond a signed
    // 32-bit int.
    auto number = [](const std::string& word) { return "6 TavrinFirewall not a number: " + word; };
    // No case here lists a booster entry line, so a refusal must come before the controller logs
    // its arguments. Where several words are wrong, the one expected shows the order of the
    // checks: the group, then the words as they stand in the line, and the first bad word is the
    // only one named.
    const Case refused[] = {
            {"tavrin firewall priority_set_toup no-such-host.invalid none none none tcp",
             false,
             {address("no-such-host.invalid"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup none 80 localhost none tcp",
             false,
             {address("localhost"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup.2 10.0.0.1 80 host.example 443 tcp",
             false,
             {address("host.example"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup.3 ip6-localhost none none none udp",
             false,
             {address("ip6-localhost"), kFailed},
             {}},
            // The source is named first when both are wrong.
            {"tavrin firewall priority_set_toup a none b none tcp",
             false,
             {address("a"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.0.0.0/33 none none none tcp",
             false,
             {address("10.0.0.0/33"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup none none fe80::/129 none tcp",
             false,
             {address("fe80::/129"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.0.0.0/ none none none tcp",
             false,
             {address("10.0.0.0/"), kFailed},
             {}},
            // A mask, a sign and a leading zero are read otherwise by the tool.
            {"tavrin firewall priority_set_toup 10.0.0.0/255.0.0.0 none none none tcp",
             false,
             {address("10.0.0.0/255.0.0.0"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.0.0.0/+8 none none none tcp",
             false,
             {address("10.0.0.0/+8"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.0.0.0/010 none none none tcp",
             false,
             {address("10.0.0.0/010"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.1 none none none tcp",
             false,
             {address("10.1"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 0x0a000001 none none none tcp",
             false,
             {address("0x0a000001"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup [::1] none none none tcp",
             false,
             {address("[::1]"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup 10.0.0.1/8/8 none none none tcp",
             false,
             {address("10.0.0.1/8/8"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.2 0-4294967294",
             false,
             {uid("0-4294967294"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.1 4294967295",
             false,
             {uid("4294967295"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.1 99999999999",
             false,
             {uid("99999999999"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.4 root", false, {uid("root"), kFailed}, {}},
            {"tavrin firewall priority_set_uid.3 010", false, {uid("010"), kFailed}, {}},
            {"tavrin firewall priority_set_uid.3 +10", false, {uid("+10"), kFailed}, {}},
            {"tavrin firewall priority_set_uid.3 12abc", false, {uid("12abc"), kFailed}, {}},
            // "-1" stands for the whole group in a clear only.
            {"tavrin firewall priority_set_uid.2 -1", false, {uid("-1"), kFailed}, {}},
            {"tavrin firewall priority_clear_uid.2 -2", false, {uid("-2"), kFailed}, {}},
            {"tavrin firewall priority_clear_uid.2 0-100", false, {uid("0-100"), kFailed}, {}},
            // A group is decimal: as by atoi ".2x" and ".4294967298" were group 2, ".x" group 0.
            {"tavrin firewall priority_set_uid.2x 10010", false, {number("2x"), kFailed}, {}},
            {"tavrin firewall priority_set_uid.4294967298 10010",
             false,
             {number("4294967298"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.2147483648 1",
             false,
             {number("2147483648"), kFailed},
             {}},
            {"tavrin firewall priority_set_uid.x 123", false, {number("x"), kFailed}, {}},
            {"tavrin firewall priority_set_uid.-3 123", false, {number("-3"), kFailed}, {}},
            {"tavrin firewall priority_set_uid.02 123", false, {number("02"), kFailed}, {}},
            {"tavrin firewall priority_set_toup.+2 10.0.0.1 none none none tcp",
             false,
             {number("+2"), kFailed},
             {}},
            {"tavrin firewall priority_clear_uid.x 123", false, {number("x"), kFailed}, {}},
            {"tavrin firewall priority_clear_toup_all.x", false, {number("x"), kFailed}, {}},
            // The group comes before the uid.
            {"tavrin firewall priority_set_uid.y root", false, {number("y"), kFailed}, {}},
            // A port is a plain number up to 65535, or "none": "1:65535" is a range of every port.
            {"tavrin firewall priority_set_toup none 1:65535 none none tcp",
             false,
             {number("1:65535"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup none none none 65536 tcp",
             false,
             {number("65536"), kFailed},
             {}},
            {"tavrin firewall priority_clear_toup none 080 none none udp",
             false,
             {number("080"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup none http none none tcp",
             false,
             {number("http"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup none !80 none none tcp",
             false,
             {number("!80"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup.3 10.0.0.1 -1 none none tcp",
             false,
             {number("-1"), kFailed},
             {}},
            // In the order of the line: the source port before the destination address.
            {"tavrin firewall priority_set_toup none 80: host none tcp",
             false,
             {number("80:"), kFailed},
             {}},
            {"tavrin firewall priority_set_toup none 80 host 1:2 tcp",
             false,
             {address("host"), kFailed},
             {}},
    };
    // Each turn runs two commands: the refused one, then a plain set that acts as a probe for a
    // count left behind.
    for (const auto& c : refused) {
        // All lines are compared, since the filter would drop the very refusal line this table is
        // about, and any further line would show that the command went on past the refusal.
        expectCase(c, true);
        // The trace inside expectCase() ended when it returned, so the probe's checks need their
        // own to name the refused command.
        SCOPED_TRACE(c.line);
        // Empties the records but leaves the counters alone on purpose: resetting them here would
        // wipe out the leftover count the probe is looking for.
        fake().reset();
        // An ASSERT, because the events of a probe that failed would say nothing about the refused
        // command. The uid it counts is removed by the reset at the start of the next case.
        ASSERT_TRUE(dispatch("tavrin firewall priority_set_uid 1"));
        // The ack(0) is the telling part: it belongs to a set that starts from a total of 0, so
        // its absence means the refused command was counted.
        EXPECT_EQ(cat({ack(0), v4v6(uidRule("-I", "oem_priou", "1", kMark))}), fake().events);
    }

    const Case accepted[] = {
            {"tavrin firewall priority_set_toup 10.0.0.0/8 none none none none",
             true,
             {},
             cat({ack(0), v4("-t filter -I oem_priot -s 10.0.0.0/8 -d 0.0.0.0/0 -j MARK "
                             "--or-mark 0x80000000")})},
            {"tavrin firewall priority_set_toup 0.0.0.0/0 none 192.168.1.1/32 none none",
             true,
             {},
             cat({ack(0), v4("-t filter -I oem_priot -s 0.0.0.0/0 -d 192.168.1.1/32 -j MARK "
                             "--or-mark 0x80000000")})},
            {"tavrin firewall priority_set_toup none none fe80::/128 none none",
             true,
             {},
             cat({ack(0), v6("-t filter -I oem_priot -s ::/0 -d fe80::/128 -j MARK --or-mark "
                             "0x80000000")})},
            {"tavrin firewall priority_set_uid.2 4294967294",
             true,
             {boosterUid(2, 1, "4294967294")},
             cat({ack(0), openChain("oem_priou", "oem_priou_2"),
                  v4v6(uidRule("-I", "oem_priou_2", "4294967294", "0x40000000"))})},
            {"tavrin firewall priority_set_toup none 0 none 65535 tcp",
             true,
             {},
             cat({ack(0), v4v6("-t filter -I oem_priot -p tcp --sport 0 --dport 65535 -j MARK "
                               "--or-mark 0x80000000")})},
            {"tavrin firewall priority_set_uid.1 0",
             true,
             {boosterUid(1, 1, "0")},
             cat({ack(0), openChain("oem_priou", "oem_priou_1"),
                  v4v6(uidRule("-I", "oem_priou_1", "0", kMark))})},
            // The one-uid clear with "-1" is the clear of the whole group, as the clear-all row.
            {"tavrin firewall priority_clear_uid.2 -1",
             true,
             {boosterUid(2, 0, "-1")},
             cat({ack(1), dropChain("oem_priou", "oem_priou_2")})},
    };
    // Back to the filtered lines: what matters for these is the run and the arguments the
    // controller received.
    for (const auto& c : accepted) expectCase(c);
}

// A group in use is cleared whole by "-1", its chain and its counter with it.
TEST_F(PriorityGrammarTest, OneUidClearOfMinusOneClearsTheGroup) {
    // The commands here go straight to dispatch(), since expectCase() would reset the counters
    // between them and the group would never hold two uids.
    ASSERT_TRUE(dispatch("tavrin firewall priority_set_uid.3 10010"));
    ASSERT_TRUE(dispatch("tavrin firewall priority_set_uid.3 10011"));
    // The array starts at 0 and groups start at 1, so group 3 is at index 2. Without this check
    // the clear could pass on an empty group, which expects the same events.
    ASSERT_EQ(2, FirewallController::priorityCounts().groupUid[2]);
    // Drops the events of the two sets, so that the comparison below sees the clear alone; the
    // counts stay.
    fake().reset();
    EXPECT_TRUE(dispatch("tavrin firewall priority_clear_uid.3 -1", false));
    // One teardown serves both uids: the flush removes their rules together, so no -D per uid is
    // expected. The order within dropChain() matters to iptables, which will not delete a chain
    // that still has rules or is still jumped to.
    EXPECT_EQ(cat({ack(1), dropChain("oem_priou", "oem_priou_3")}), fake().events);
    // The clear has to take off both requests and not just one, otherwise the total would stay
    // above 0 with the group's chain already gone.
    EXPECT_EQ(0, FirewallController::priorityCounts().total);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
