/*
 * Tethering forwarding, the test-mode DNS firewalls and the policy rules, called on the
 * controller directly: the exact vectors and their order, the refusals before any run, the log
 * lines, and a failing run that does not stop the ones after it.
 */
#include <errno.h>
#include <gtest/gtest.h>
#include <limits.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "ExpectedRuns.h"
#include "FakePlatform.h"
#include "FirewallController.h"
#include "ServerState.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using namespace runs;

// Drives a FirewallController against the recording platform and compares what its calls return,
// run and log with expectations built here. The Lines helpers turn rule texts into expected runs,
// a Step pairs one operation with its outcome, and expectSteps plays a list of Steps on one
// controller. The fake's record is emptied before a step while the controller and its flags keep
// their state, so the order of steps is part of what a test says. failRun makes one chosen run
// fail, to show how results, later runs and flags respond.
std::string fw(int priority, const std::string& text) {
    // The number is an Android log priority: 3 debug, 4 info, 5 warning, 6 error. So fw(6, "x") is
    // "6 TavrinFirewall x".
    return std::to_string(priority) + " TavrinFirewall " + text;
}

// One operation, what it returns, runs and logs.
struct Step {
    const char* name;
    // A std::function, so that both the plain functions below and lambdas that capture their
    // arguments fit.
    std::function<int(FirewallController&)> op;
    int result;
    // Compared whole and in order: an extra, missing or swapped run fails the step, and an empty
    // list demands that nothing ran.
    Lines runs;
    Lines logs;
};

class FirewallControllerTest : public FakePlatformTest {
protected:
    // Steps run in order on one controller, each against a fresh record of runs and lines.
    void expectSteps(const std::vector<Step>& steps) {
        // Only the fake is reset between steps. Flags opened by one step are still open for the
        // next, so moving or dropping a step changes what the later ones should see.
        for (const auto& s : steps) {
            SCOPED_TRACE(s.name);
            fake().reset();
            EXPECT_EQ(s.result, s.op(firewall));
            EXPECT_EQ(s.runs, fake().execLines());
            EXPECT_EQ(s.logs, fake().logLines());
        }
    }

    // Makes the run with index |index| (0 first) exit with status 1.
    void failRun(size_t index) {
        // The counter lives in the lambda, so each failRun call starts again at 0 and its index
        // counts from the next run, not from the start of the test. One run fails; those before
        // and after it succeed. The first 0 in the result says that the tool was started, the
        // second value is its wait status.
        fake().execHandler = [index, n = size_t{0}](const Lines&) mutable {
            return n++ == index ? ExecResult{0, exitStatus(1)} : ExecResult{0, 0};
        };
    }

    // gtest builds a new fixture, and with it a new controller, for each test. It is constructed
    // before SetUp, whose reset of the fake therefore comes after anything the constructor may
    // record.
    FirewallController firewall;
};

// --- Tethering -------------------------------------------------------------------------------

const Lines kForwardRuns =
        cat({v4("-F oem_fwd"), v4("-I oem_fwd -i usb0 -o wwan0 -j ACCEPT"),
             v4("-I oem_fwd -i wwan0 -o usb0 -j ACCEPT"), v4("-t nat -F oem_nat_pre"),
             v4("-t nat -I oem_nat_pre -i wwan0 -j DNAT --to 10.0.0.2")});

TEST_F(FirewallControllerTest, SetUdpForwardingRefusesBeforeAnyRun) {
    // The message names the external interface first, while setUdpForwarding takes the internal
    // one first. The case with internal rndis0 and external rmnet0 thus expects "extInterface
    // rmnet0 and inInterface rndis0".
    const std::string notPermitted =
            "setUdpForwarding: extInterface %s and inInterface %s is not "
            "permitted";
    auto refused = [&](const std::string& ext, const std::string& in) {
        // Each replace uses up the first "%s" still there, so the external name has to go in
        // before the internal one.
        std::string line = notPermitted;
        line.replace(line.find("%s"), 2, ext);
        line.replace(line.find("%s"), 2, in);
        return fw(6, line);
    };
    const struct {
        const char* name;
        const char* in;
        const char* ext;
        const char* addr;
        Lines logs;
    } cases[] = {
            {"null internal",
             nullptr,
             "ccmni1",
             "10.0.0.2",
             {fw(6, "setUdpForwarding: invalid args")}},
            {"null external",
             "rndis0",
             nullptr,
             "10.0.0.2",
             {fw(6, "setUdpForwarding: invalid args")}},
            {"null address",
             "rndis0",
             "ccmni1",
             nullptr,
             {fw(6, "setUdpForwarding: invalid args")}},
            {"external rmnet0", "rndis0", "rmnet0", "10.0.0.2", {refused("rmnet0", "rndis0")}},
            {"internal eth0", "eth0", "ccmni1", "10.0.0.2", {refused("ccmni1", "eth0")}},
            {"prefixes are case-sensitive",
             "RNDIS0",
             "CCMNI1",
             "10.0.0.2",
             {refused("CCMNI1", "RNDIS0")}},
            {"an option word as internal", "-j", "ccmni1", "10.0.0.2", {refused("ccmni1", "-j")}},
            {"three-part address",
             "rndis0",
             "ccmni1",
             "192.168.42",
             {fw(3, "setUdpForwarding: rndis0-ccmni1"),
              fw(6, "setUdpForwarding: invalid IPv4 address")}},
            {"IPv6 address",
             "rndis0",
             "ccmni1",
             "fe80::1",
             {fw(3, "setUdpForwarding: rndis0-ccmni1"),
              fw(6, "setUdpForwarding: invalid IPv4 address")}},
            {"an option word as address",
             "rndis0",
             "ccmni1",
             "--to-destination",
             {fw(3, "setUdpForwarding: rndis0-ccmni1"),
              fw(6, "setUdpForwarding: invalid IPv4 address")}},
    };
    // The logs also pin the order of the checks. A bad interface name yields its error alone,
    // while a bad address is preceded by the debug line with both names, so the address is looked
    // at only after the names have passed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        EXPECT_EQ(-1, firewall.setUdpForwarding(c.in, c.ext, c.addr));
        EXPECT_TRUE(fake().execLines().empty());
        EXPECT_EQ(c.logs, fake().logLines());
    }
}

TEST_F(FirewallControllerTest, SetUdpForwardingRunsOnAfterAFailure) {
    // The first, middle and last of the five runs. Whichever fails, the result is 1 and all five
    // are still expected.
    for (size_t failing : {0, 2, 4}) {
        SCOPED_TRACE(failing);
        fake().reset();
        failRun(failing);
        EXPECT_EQ(1, firewall.setUdpForwarding("usb0", "wwan0", "10.0.0.2"));
        EXPECT_EQ(kForwardRuns, fake().execLines());
    }
}

TEST_F(FirewallControllerTest, ClearUdpForwardingFlushesAndForgetsTheClient) {
    const Lines flushes = cat({v4("-F oem_fwd"), v4("-t nat -F oem_nat_pre")});
    // A client must be recorded first, or the check at the end could not tell a cleared property
    // from one that was never set.
    fake().properties["vendor.net.rndis.client"] = "192.168.42.129";
    EXPECT_EQ(0, firewall.clearUdpForwarding("rndis0", "ccmni1"));
    EXPECT_EQ(flushes, fake().execLines());
    EXPECT_EQ(Lines({fw(3, "clearUdpForwarding: rndis0-ccmni1")}), fake().logLines());
    // at() throws for a missing key, so the property has to be overwritten, not erased.
    EXPECT_EQ("", fake().properties.at("vendor.net.rndis.client"));

    // Without a name it warns and still does all of it.
    fake().reset();
    fake().properties["vendor.net.rndis.client"] = "192.168.42.129";
    // Fails the flush of oem_fwd, so that one call shows both the missing name and a failed run.
    // The 1 comes from that run: unlike in setUdpForwarding, a null name here is no refusal and
    // gives no -1.
    failRun(0);
    EXPECT_EQ(1, firewall.clearUdpForwarding(nullptr, "ccmni1"));
    EXPECT_EQ(flushes, fake().execLines());
    // Status 256 is exit code 1 as a wait status holds it, shifted left by 8 bits. The second
    // flush succeeds and logs nothing.
    EXPECT_EQ(Lines({fw(5, "clearUdpForwarding: invalid args"),
                     "6 TavrinIptables exec() res=0, status=256"}),
              fake().logLines());
    EXPECT_EQ("", fake().properties.at("vendor.net.rndis.client"));
}

// --- Test-mode DNS firewalls -------------------------------------------------------------------

Lines dnsAccept(const std::string& op, const std::string& pattern) {
    // |op| is the iptables command: -I puts the rule at the head of the chain, -A at its end, -D
    // deletes the rule with this same text. The patterns used here are single DNS labels, which
    // stand as unbroken bytes in a query; a dotted name would not, as the wire format has length
    // bytes between labels.
    return v4v6("-t filter " + op + " oem_data -p udp --dport 53 -m string --string " + pattern +
                " --algo bm -j ACCEPT");
}
Lines dnsDrop(const std::string& op) {
    return v4v6("-t filter " + op + " oem_data -p udp --dport 53 -j DROP");
}

// Each -I goes to the head, so the chain reads in reverse of the run order: 3gppnetwork,
// nsiottest, spirent, then the DNS drop. The drop has to be inserted first, since the first match
// decides and above the accepts it would swallow their queries. Four rules for both tools and one
// for iptables alone make 9 runs.
const Lines kNsiotAlone =
        cat({dnsDrop("-I"), dnsAccept("-I", "spirent"), dnsAccept("-I", "nsiottest"),
             dnsAccept("-I", "3gppnetwork"), v4("-t filter -A oem_data -o ppp+ -j DROP")});
// With -A the chain reads as the runs do, so here the accepts come before the DNS drop and the two
// addresses before the interface drops. A trailing + matches any interface name with that start:
// cc+ covers ccmni1, whose accept still wins because kVolteSet put it at the head. These are 13
// runs.
const Lines kNsiotBehindVolte = cat(
        {dnsAccept("-A", "spirent"), dnsAccept("-A", "nsiottest"), dnsAccept("-A", "3gppnetwork"),
         dnsDrop("-A"), v4("-t filter -A oem_data -d 1.1.1.1 -j ACCEPT"),
         v4("-t filter -A oem_data -d 1.2.3.4 -j ACCEPT"),
         v4("-t filter -A oem_data -o cc+ -j DROP"), v4("-t filter -A oem_data -o wwan+ -j DROP"),
         v4("-t filter -A oem_data -o ppp+ -j DROP")});
// A flush takes away the jumps to oem_priou and oem_priot along with the DNS rules. Without the
// two appends after it, oem_data would no longer lead to the priority chains.
const Lines kNsiotClear =
        cat({v4v6("-t filter -F oem_data"), v4v6("-t filter -A oem_data -j oem_priou"),
             v4v6("-t filter -A oem_data -j oem_priot")});
// Inserted last, the interface accept ends up on top of the chain, above the DNS accepts.
const Lines kVolteSet = cat({dnsAccept("-I", "xcap"), dnsAccept("-I", "bsf"),
                             v4("-t filter -I oem_data -o ccmni1 -j ACCEPT")});
// -D finds a rule by its text, so these must repeat the rules of kVolteSet word for word apart
// from the command. A change to one list needs the same change in the other.
const Lines kVolteClear = cat({v4("-t filter -D oem_data -o ccmni1 -j ACCEPT"),
                               dnsAccept("-D", "xcap"), dnsAccept("-D", "bsf")});

int setNsiot(FirewallController& f) {
    return f.setNsiotFirewall();
}
int clearNsiot(FirewallController& f) {
    return f.clearNsiotFirewall();
}
// The interface is fixed to ccmni1 to agree with kVolteSet and kVolteClear.
int setVolte(FirewallController& f) {
    return f.setVolteNsiotFirewall("ccmni1");
}
int clearVolte(FirewallController& f) {
    return f.clearVolteNsiotFirewall("ccmni1");
}

// With its flag closed, a clear runs nothing: the NSIOT one only logs, the VoLTE one is silent.
const std::string kNsiotClosedLine = fw(6, "clearNsiotFirewall invalid,openNsiotFlag = flase");

// These four steps double as probes of the flags: a set that only logs shows its flag open, a
// clear that runs nothing shows it closed. When they pass they change nothing, so they can stand
// anywhere in a sequence.
const Step kSetNsiotAgain = {"set NSIOT again", setNsiot, 0, {}, {fw(3, "Nsiot already opened!")}};
// Copies kNsiotClosedLine during static initialisation, so that string must stay defined above it.
const Step kClearNsiotClosed = {"clear closed NSIOT", clearNsiot, 0, {}, {kNsiotClosedLine}};
const Step kSetVolteAgain = {
        "set VoLTE again", setVolte, 0, {}, {fw(3, "VolteNsiot already opened!")}};
const Step kClearVolteClosed = {"clear closed VoLTE", clearVolte, 0, {}, {}};

// The flags are process-wide: each test starts with both closed.
class NsiotFirewallTest : public FirewallControllerTest {
protected:
    void SetUp() override {
        // The flags go first and the base SetUp second, so that the fake is reset last and the
        // test starts without any record the flag reset may leave.
        resetNsiotFlags(firewall);
        FirewallControllerTest::SetUp();
    }
};

// The second opening expects the full list of runs again, which shows that the clear really closed
// the flag.
TEST_F(NsiotFirewallTest, NsiotAloneOpensAndCloses) {
    expectSteps({
            kClearNsiotClosed,
            {"set NSIOT", setNsiot, 0, kNsiotAlone, {}},
            kSetNsiotAgain,
            {"clear NSIOT", clearNsiot, 0, kNsiotClear, {}},
            kClearNsiotClosed,
            {"set NSIOT once more", setNsiot, 0, kNsiotAlone, {}},
    });
}

TEST_F(NsiotFirewallTest, VolteAloneOpensAndCloses) {
    expectSteps({
            kClearVolteClosed,
            {"set VoLTE", setVolte, 0, kVolteSet, {}},
            kSetVolteAgain,
            {"clear VoLTE", clearVolte, 0, kVolteClear, {}},
            kClearVolteClosed,
    });
}

// The NSIOT clear is the same list whichever way NSIOT was opened, since a flush need not name the
// rules it removes.
TEST_F(NsiotFirewallTest, NsiotOpenedBehindVolteStaysAfterVolteCloses) {
    expectSteps({
            {"set VoLTE", setVolte, 0, kVolteSet, {}},
            {"set NSIOT: appended, no inserts", setNsiot, 0, kNsiotBehindVolte, {}},
            {"clear VoLTE", clearVolte, 0, kVolteClear, {}},
            kSetNsiotAgain,
            {"clear NSIOT", clearNsiot, 0, kNsiotClear, {}},
    });
}

// The head matters here: NSIOT alone leaves its DNS drop near the top, and xcap or bsf accepts
// appended behind it would not be reached.
TEST_F(NsiotFirewallTest, VolteOpenedOverNsiotGoesInFront) {
    expectSteps({
            {"set NSIOT", setNsiot, 0, kNsiotAlone, {}},
            {"set VoLTE: inserted at the head all the same", setVolte, 0, kVolteSet, {}},
            {"clear NSIOT", clearNsiot, 0, kNsiotClear, {}},
            {"clear VoLTE", clearVolte, 0, kVolteClear, {}},
    });
}

// Clearing NSIOT flushes the VoLTE rules too, but leaves the VoLTE flag open: its clear then
// deletes rules that are gone, fails in the tool, and still reports success.
TEST_F(NsiotFirewallTest, NsiotClearLeavesTheVolteFlagOpen) {
    expectSteps({
            {"set VoLTE", setVolte, 0, kVolteSet, {}},
            {"set NSIOT", setNsiot, 0, kNsiotBehindVolte, {}},
            {"clear NSIOT", clearNsiot, 0, kNsiotClear, {}},
            kSetVolteAgain,
    });
    fake().reset();
    // Here every run fails, not just one as with failRun.
    fake().execHandler = [](const Lines&) { return ExecResult{0, exitStatus(1)}; };
    EXPECT_EQ(0, firewall.clearVolteNsiotFirewall("ccmni1"));
    EXPECT_EQ(kVolteClear, fake().execLines());
    // Running nothing proves that the flag was closed although all the deletes failed.
    expectSteps({kClearVolteClosed});
}

TEST_F(NsiotFirewallTest, FailedRunsStillOpenTheFlag) {
    // Index 1 is the ip6tables half of the DNS drop.
    failRun(1);
    EXPECT_EQ(1, firewall.setNsiotFirewall());
    // Compared before the later calls, whose runs would be added to the same record.
    EXPECT_EQ(kNsiotAlone, fake().execLines());
    failRun(0);
    EXPECT_EQ(1, firewall.setVolteNsiotFirewall("ccmni1"));
    // Index 2 is the first run after the two flushes, the iptables append of the jump to
    // oem_priou.
    failRun(2);
    EXPECT_EQ(1, firewall.clearNsiotFirewall());
    // Both flags moved in spite of the failures: VoLTE reads as open, and NSIOT as closed again
    // after its clear.
    expectSteps({kSetVolteAgain, kClearNsiotClosed});
}

// Each refusal is followed by a probe. The null set must leave the flag closed, and the null clear
// must leave it open so that a proper clear can still remove the rules.
TEST_F(NsiotFirewallTest, NullInterfaceIsRefusedAndKeepsTheFlag) {
    expectSteps({
            {"set VoLTE with null",
             [](FirewallController& f) { return f.setVolteNsiotFirewall(nullptr); },
             -1,
             {},
             {fw(6, "setVolteNsiotFirewall: Error iface")}},
            kClearVolteClosed,
            {"set VoLTE", setVolte, 0, kVolteSet, {}},
            {"clear VoLTE with null",
             [](FirewallController& f) { return f.clearVolteNsiotFirewall(nullptr); },
             -1,
             {},
             {fw(6, "clearVolteNsiotFirewall: Error iface")}},
            kSetVolteAgain,
            {"clear VoLTE", clearVolte, 0, kVolteClear, {}},
    });
}

// The clear removes the accept of the interface its set opened, whatever word it carries.
TEST_F(NsiotFirewallTest, VolteClearClosesWhatItsSetOpened) {
    auto volte = [](bool set, const char* iface) {
        return [=](FirewallController& f) {
            return set ? f.setVolteNsiotFirewall(iface) : f.clearVolteNsiotFirewall(iface);
        };
    };
    // Takes the interface that was opened, not the one the clear names. After a set on ccmni1, a
    // clear naming ccmni2 must still delete "-o ccmni1", or that accept would stay in the chain;
    // the mismatch only adds a warning.
    auto clearOf = [](const std::string& iface) {
        return cat({v4("-t filter -D oem_data -o " + iface + " -j ACCEPT"), dnsAccept("-D", "xcap"),
                    dnsAccept("-D", "bsf")});
    };
    // The refusal of cc+ returns -1 with ccmni0 still open, which the last step confirms by
    // deleting that accept.
    expectSteps({
            {"set VoLTE on ccmni1", volte(true, "ccmni1"), 0, kVolteSet, {}},
            {"clear VoLTE naming ccmni2",
             volte(false, "ccmni2"),
             0,
             clearOf("ccmni1"),
             {fw(5, "clearVolteNsiotFirewall: ccmni1 was opened, not ccmni2")}},
            kClearVolteClosed,
            {"set VoLTE on ccmni2",
             volte(true, "ccmni2"),
             0,
             cat({dnsAccept("-I", "xcap"), dnsAccept("-I", "bsf"),
                  v4("-t filter -I oem_data -o ccmni2 -j ACCEPT")}),
             {}},
            {"a second set keeps the first interface",
             volte(true, "ccmni1"),
             0,
             {},
             {fw(3, "VolteNsiot already opened!")}},
            {"clear VoLTE naming ccmni2", volte(false, "ccmni2"), 0, clearOf("ccmni2"), {}},
            // A refused word changes nothing: the next set opens afresh.
            {"set VoLTE on ccmni0",
             volte(true, "ccmni0"),
             0,
             cat({dnsAccept("-I", "xcap"), dnsAccept("-I", "bsf"),
                  v4("-t filter -I oem_data -o ccmni0 -j ACCEPT")}),
             {}},
            {"clear VoLTE naming cc+",
             volte(false, "cc+"),
             -1,
             {},
             {fw(6, "not an interface name: cc+")}},
            {"clear VoLTE naming ccmni0", volte(false, "ccmni0"), 0, clearOf("ccmni0"), {}},
    });
}

// --- Interface and uid policy rules ----------------------------------------------------------

TEST_F(FirewallControllerTest, InterfaceForChainRule) {
    const Lines insert =
            cat({v4v6("-I fw_INPUT -i wlan0 -j RETURN"), v4v6("-I fw_OUTPUT -o wlan0 -j RETURN")});
    // DENY adds no rule of its own: it deletes the RETURN that ALLOW inserted, so the two lists
    // differ only in -I and -D.
    const Lines remove =
            cat({v4v6("-D fw_INPUT -i wlan0 -j RETURN"), v4v6("-D fw_OUTPUT -o wlan0 -j RETURN")});
    auto rule = [](const char* iface, ChildChain chain, FirewallRule r) {
        return [=](FirewallController& f) { return f.setInterfaceForChainRule(iface, chain, r); };
    };
    // Dozable and powersave expect identical runs, as the rule text does not carry the chain. Any
    // other chain gives a warning and 0, not -1. The warning prints the enum's number, 2 for
    // STANDBY, so renumbering ChildChain would change these lines.
    expectSteps({
            {"dozable allow", rule("wlan0", DOZABLE, ALLOW), 0, insert, {}},
            {"powersave allow", rule("wlan0", POWERSAVE, ALLOW), 0, insert, {}},
            {"dozable deny", rule("wlan0", DOZABLE, DENY), 0, remove, {}},
            {"powersave deny", rule("wlan0", POWERSAVE, DENY), 0, remove, {}},
            {"standby", rule("wlan0", STANDBY, ALLOW), 0, {}, {fw(5, "UnSupport child chain: 2")}},
            {"none", rule("wlan0", NONE, ALLOW), 0, {}, {fw(5, "UnSupport child chain: 0")}},
            {"invalid",
             rule("wlan0", INVALID_CHAIN, DENY),
             0,
             {},
             {fw(5, "UnSupport child chain: 4")}},
            {"15 characters",
             rule("abcdefghijklmno", DOZABLE, ALLOW),
             0,
             cat({v4v6("-I fw_INPUT -i abcdefghijklmno -j RETURN"),
                  v4v6("-I fw_OUTPUT -o abcdefghijklmno -j RETURN")}),
             {}},
    });

    // The limit lies between the 15 characters accepted above and the 16 of the first name here:
    // Linux keeps an interface name in 16 bytes, the closing zero included.
    for (const char* bad : {"abcdefghijklmnop", "abcdefghijklmnopq", "", "-i", "wlan0.1", "!"}) {
        SCOPED_TRACE(bad);
        fake().reset();
        // Cleared so that ENOENT can only come from this call. These refusals log nothing, which
        // leaves errno as their one explanation.
        errno = 0;
        EXPECT_EQ(-1, firewall.setInterfaceForChainRule(bad, DOZABLE, ALLOW));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_TRUE(fake().execLines().empty());
        EXPECT_TRUE(fake().logLines().empty());
    }

    fake().reset();
    failRun(0);
    EXPECT_EQ(1, firewall.setInterfaceForChainRule("wlan0", DOZABLE, ALLOW));
    EXPECT_EQ(insert, fake().execLines());
}

TEST_F(FirewallControllerTest, UidFwRule) {
    // ALLOW inserts and DENY deletes, as for the interface rules, but the rule here is a DROP:
    // ALLOW is what blocks the uid and DENY what lifts the block. The uid is printed as a signed
    // number without a range check, hence the negative cases that still run.
    auto rule = [](int uid, FirewallChinaRule chain, FirewallRule r) {
        return [=](FirewallController& f) { return f.setUidFwRule(uid, chain, r); };
    };
    expectSteps({
            {"mobile allow",
             rule(10123, MOBILE, ALLOW),
             0,
             v4v6("-I oem_cta_mobile -m owner --uid-owner 10123 -j DROP"),
             {}},
            {"mobile deny",
             rule(10123, MOBILE, DENY),
             0,
             v4v6("-D oem_cta_mobile -m owner --uid-owner 10123 -j DROP"),
             {}},
            {"all allow",
             rule(0, ALL, ALLOW),
             0,
             v4v6("-I oem_cta_all -m owner --uid-owner 0 -j DROP"),
             {}},
            {"negative uid",
             rule(-1, ALL, DENY),
             0,
             v4v6("-D oem_cta_all -m owner --uid-owner -1 -j DROP"),
             {}},
            {"lowest uid",
             rule(INT_MIN, MOBILE, ALLOW),
             0,
             v4v6("-I oem_cta_mobile -m owner --uid-owner -2147483648 -j DROP"),
             {}},
    });
    fake().reset();
    failRun(0);
    EXPECT_EQ(1, firewall.setUidFwRule(7, MOBILE, ALLOW));
    EXPECT_EQ(v4v6("-I oem_cta_mobile -m owner --uid-owner 7 -j DROP"), fake().execLines());
}

TEST_F(FirewallControllerTest, ClearFwChain) {
    auto clear = [](const char* chain) {
        return [=](FirewallController& f) { return f.clearFwChain(chain); };
    };
    // Builds a std::string from |chain|, so it must not be given null; the null case is written
    // out by hand below.
    auto refused = [&](const char* chain) {
        return Step{chain,
                    clear(chain),
                    -1,
                    {},
                    {fw(6, std::string("clearFwChain: ") + chain + " is not a chain name")}};
    };
    // The longest name accepted has 28 characters, and 29 are refused. A dash or dot may stand
    // inside a name but not begin it: "-Z" would otherwise reach iptables as an option. Null logs
    // an error yet returns 0, whereas a malformed name returns -1.
    expectSteps({
            {"null", clear(nullptr), 0, {}, {fw(6, "Chain is NULL")}},
            {"empty: every chain", clear(""), 0, v4v6("-F"), {fw(3, "Clear all chain")}},
            {"one chain", clear("oem_cta_all"), 0, v4v6("-F oem_cta_all"), {}},
            {"28 characters",
             clear("abcdefghijklmnopqrstuvwxyz01"),
             0,
             v4v6("-F abcdefghijklmnopqrstuvwxyz01"),
             {}},
            {"built-in and other characters", clear("_a-B.9"), 0, v4v6("-F _a-B.9"), {}},
            refused("--table=nat"),
            refused("-Z"),
            refused("!"),
            refused("!oem_fwd"),
            refused("abcdefghijklmnopqrstuvwxyz012"),
            refused("oem fwd"),
            refused("../x"),
            refused(".oem"),
    });
    fake().reset();
    // The ip6tables run is the one that fails, so its status counts towards the result as much as
    // that of iptables.
    failRun(1);
    EXPECT_EQ(1, firewall.clearFwChain("fw_INPUT"));
    EXPECT_EQ(v4v6("-F fw_INPUT"), fake().execLines());
}

TEST_F(FirewallControllerTest, UidNFQueueRule) {
    // The uid is used twice, as the owner to match and as the queue number. The rule is appended,
    // so a DROP that setUidFwRule has inserted in oem_cta_all for the same uid is met before it.
    const std::string rule = " oem_cta_all -p all -j NFQUEUE -m owner --uid-owner ";
    expectSteps({
            {"add",
             [](FirewallController& f) { return f.setUidNFQueueRule(10123, ADD); },
             0,
             v4v6("-t filter -A" + rule + "10123 --queue-num 10123"),
             {}},
            {"delete",
             [](FirewallController& f) { return f.setUidNFQueueRule(10123, DELETE); },
             0,
             v4v6("-t filter -D" + rule + "10123 --queue-num 10123"),
             {}},
            {"negative",
             [](FirewallController& f) { return f.setUidNFQueueRule(-5, ADD); },
             0,
             v4v6("-t filter -A" + rule + "-5 --queue-num -5"),
             {}},
    });
    fake().reset();
    failRun(0);
    EXPECT_EQ(1, firewall.setUidNFQueueRule(1, ADD));
    EXPECT_EQ(2u, fake().execLines().size());
}

Lines plmnRuns(const std::string& op, const std::string& channel, std::initializer_list<int> bits) {
    Lines runs;
    // One interface per bit, named by the channel and the bit's number, with iptables before
    // ip6tables. For "ccmni" and {0, 2} that makes four runs: two for ccmni0, then two for ccmni2.
    for (int bit : bits) {
        Lines r = v4v6("-t mangle " + op + " oem_mangle_post -o " + channel + std::to_string(bit) +
                       " -j DROP");
        runs.insert(runs.end(), r.begin(), r.end());
    }
    return runs;
}

TEST_F(FirewallControllerTest, PlmnIfaceRuleMasks) {
    auto rule = [](const char* channel, int mask, FirewallRule r) {
        return [=](FirewallController& f) { return f.setPlmnIfaceRule(channel, mask, r); };
    };
    Lines all;
    // All 32 bits for both tools: the 64 runs expected of mask -1, whose bits are all set.
    for (int bit = 0; bit < 32; ++bit) {
        Lines r = plmnRuns("-I", "ccmni", {bit});
        all.insert(all.end(), r.begin(), r.end());
    }
    // The mask is read as bits, not as a count: 5 is binary 101, so it selects interfaces 0 and 2.
    // Mask 0 selects none and succeeds without a run. A malformed channel and a well-formed but
    // unsupported one are both refused with -1, each with its own message.
    expectSteps({
            {"mask 0", rule("ccmni", 0, ALLOW), 0, {}, {}},
            {"mask 5, lowest bit first",
             rule("ccmni", 5, ALLOW),
             0,
             plmnRuns("-I", "ccmni", {0, 2}),
             {}},
            {"mask 5 deny", rule("ccmni", 5, DENY), 0, plmnRuns("-D", "ccmni", {0, 2}), {}},
            {"mask -1: all 32", rule("ccmni", -1, ALLOW), 0, all, {}},
            {"mask INT_MIN: bit 31 alone",
             rule("wwan", INT_MIN, ALLOW),
             0,
             plmnRuns("-I", "wwan", {31}),
             {}},
            // 14 characters and bit 10 make 16: the name is cut to its first 15.
            {"cut to 15 characters",
             rule("ccmniabcdefghi", 1 << 10, ALLOW),
             0,
             v4v6("-t mangle -I oem_mangle_post -o ccmniabcdefghi1 -j DROP"),
             {}},
            {"not supported",
             rule("rmnet", 1, ALLOW),
             -1,
             {},
             {fw(4, "setPlmnIfaceRule: rmnet channel is not supported")}},
            {"not an interface name",
             rule("cc.x", 1, ALLOW),
             -1,
             {},
             {fw(4, "setPlmnIfaceRule: cc.x is not interface name")}},
            {"empty",
             rule("", 1, ALLOW),
             -1,
             {},
             {fw(4, "setPlmnIfaceRule:  is not interface name")}},
            {"an option word",
             rule("-o", 1, ALLOW),
             -1,
             {},
             {fw(4, "setPlmnIfaceRule: -o is not interface name")}},
    });

    fake().reset();
    // Fails ip6tables for ccmni0; both runs for ccmni2 must still follow.
    failRun(1);
    EXPECT_EQ(1, firewall.setPlmnIfaceRule("ccmni", 5, ALLOW));
    EXPECT_EQ(plmnRuns("-I", "ccmni", {0, 2}), fake().execLines());
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
