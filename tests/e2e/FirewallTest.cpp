// The firewall commands on a real kernel: tethering forwarding and the published client, the
// test-mode DNS firewalls in both families, the uid, interface and PLMN policy rules, and the
// chain flush with its refusal of option words.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using Lines = std::vector<std::string>;

// For rules that must be the same in both families; the loops add familyName() to the trace so
// that a failure says which family it was in.
constexpr Family kFamilies[] = {Family::V4, Family::V6};

const char* familyName(Family family) {
    return family == Family::V4 ? "IPv4" : "IPv6";
}

class FirewallTest : public SandboxTest {};

// A property is a file under the sandbox's root. A missing file reads "<unset>", which keeps a
// property that was never published apart from one published as empty; UsbClientIsPublished
// depends on that difference.
std::string readProperty(const Sandbox& sb, const std::string& key) {
    std::ifstream in(sb.root() + "/dev/properties/" + key);
    if (!in) return "<unset>";
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// What oem_data holds, in this order, while neither test firewall is open. The clears below must
// come back to exactly these two jumps.
const Lines kPriorityJumps = {"-A oem_data -j oem_priou", "-A oem_data -j oem_priot"};

TEST_F(FirewallTest, TetheringSetReplacedAndCleared) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // IPsec forwarding shares oem_fwd, in both families.
    const std::string ipsec = "-A oem_fwd -i wlan0 -o ccmni0 -j ACCEPT";
    ASSERT_EQ(sb.run("ip link set ccmni0 up").exitCode, 0);
    ASSERT_EQ(sb.ctl("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2"), 0)
            << sb.log();

    ASSERT_EQ(sb.ctl("tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129"), 0)
            << sb.log();
    // The IPv4 copy of the IPsec rule is absent from this list: the set empties oem_fwd before
    // adding its pair, one ACCEPT for each direction.
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_fwd"),
              (Lines{"-A oem_fwd -i ccmni1 -o rndis0 -j ACCEPT",
                     "-A oem_fwd -i rndis0 -o ccmni1 -j ACCEPT"}));
    // The rule has no protocol or port match, so any new IPv4 connection arriving on ccmni1 is
    // sent to the tethered client.
    EXPECT_EQ(sb.chain(Family::V4, "nat", "oem_nat_pre"),
              (Lines{"-A oem_nat_pre -i ccmni1 -j DNAT --to-destination 192.168.42.129"}));
    // Forwarding is IPv4 only: the IPv6 copy of the IPsec rule survives the flush.
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_fwd"), (Lines{ipsec}));

    // A second pair replaces the first.
    ASSERT_EQ(sb.ctl("tavrin firewall set_udp_forwarding usb0 wwan0 10.0.0.2"), 0) << sb.log();
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_fwd"),
              (Lines{"-A oem_fwd -i wwan0 -o usb0 -j ACCEPT",
                     "-A oem_fwd -i usb0 -o wwan0 -j ACCEPT"}));
    EXPECT_EQ(sb.chain(Family::V4, "nat", "oem_nat_pre"),
              (Lines{"-A oem_nat_pre -i wwan0 -j DNAT --to-destination 10.0.0.2"}));

    // Refused before any run: the chains keep the pair.
    const std::string filter = sb.save(Family::V4, "filter");
    const std::string nat = sb.save(Family::V4, "nat");
    // Each refused line differs from the accepted one in a single word, eth0 in the first and an
    // IPv6 address in the second, so each shows one check at work.
    EXPECT_EQ(sb.ctl("tavrin firewall set_udp_forwarding eth0 ccmni1 192.168.42.129"), 1);
    EXPECT_EQ(sb.ctl("tavrin firewall set_udp_forwarding rndis0 ccmni1 fe80::1"), 1);
    // Comparing whole tables rather than the two chains also catches a stray change elsewhere in
    // them.
    EXPECT_EQ(sb.save(Family::V4, "filter"), filter);
    EXPECT_EQ(sb.save(Family::V4, "nat"), nat);

    // The pair named here is not the installed one, which is usb0 and wwan0. The chains still end
    // up empty, so the clear does not depend on matching names.
    ASSERT_EQ(sb.ctl("tavrin firewall clear_udp_forwarding rndis0 ccmni1"), 0) << sb.log();
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_fwd"), Lines{});
    EXPECT_EQ(sb.chain(Family::V4, "nat", "oem_nat_pre"), Lines{});
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_fwd"), (Lines{ipsec}));
}

TEST_F(FirewallTest, UsbClientIsPublished) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // No client yet: a success that publishes nothing.
    EXPECT_EQ(sb.ctl("tavrin firewall get_usb_client rndis0"), 0) << sb.log();
    EXPECT_EQ(readProperty(sb, "vendor.net.rndis.client"), "<unset>");

    // The shell turns this path into a UDP socket, so the echo sends a datagram from the client to
    // 192.168.42.1. Until the client has sent something, the command has no address to publish, as
    // the step above shows.
    sb.client("echo > /dev/udp/192.168.42.1/9");
    ASSERT_EQ(sb.ctl("tavrin firewall get_usb_client rndis0"), 0) << sb.log();
    EXPECT_EQ(readProperty(sb, "vendor.net.rndis.client"), "192.168.42.129");

    ASSERT_EQ(sb.ctl("tavrin firewall clear_udp_forwarding rndis0 ccmni1"), 0) << sb.log();
    // The clear empties the property instead of removing it, and does so although this test never
    // set up any forwarding.
    EXPECT_EQ(readProperty(sb, "vendor.net.rndis.client"), "");
}

// Gives the rule in the form the kernel's listing prints it, including the implied "-m udp". The
// lists are compared as text, so option order, quotes and spacing all count. DNS packets hold
// names as length-prefixed labels without dots, so a pattern containing a dot would not match one.
std::string dnsAccept(const std::string& pattern) {
    return "-A oem_data -p udp -m udp --dport 53 -m string --string \"" + pattern +
           "\" --algo bm -j ACCEPT";
}
// Must stand after the ACCEPT rules: the first match decides, and ahead of them it would drop the
// permitted lookups too.
const std::string kDnsDrop = "-A oem_data -p udp -m udp --dport 53 -j DROP";
const std::string kVolteIface = "-A oem_data -o ccmni1 -j ACCEPT";

// With VoLTE closed, the DNS rules stand at the head of oem_data, before the priority jumps, so a
// DNS packet is decided before it reaches those chains.
TEST_F(FirewallTest, NsiotWithVolteClosed) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    const Lines head = {dnsAccept("3gppnetwork"), dnsAccept("nsiottest"), dnsAccept("spirent"),
                        kDnsDrop};
    Lines v4 = head;
    v4.insert(v4.end(), kPriorityJumps.begin(), kPriorityJumps.end());
    // Copied before the ppp+ rule is added, because that rule is expected in IPv4 only.
    Lines v6 = v4;
    v4.push_back("-A oem_data -o ppp+ -j DROP");
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_data"), v4);
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_data"), v6);

    // Open already: nothing more.
    EXPECT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0);
    // A second set that ran its insertions again would show here as doubled rules.
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_data"), v4);

    ASSERT_EQ(sb.ctl("tavrin firewall clear_nsiot_firewall"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_data"), kPriorityJumps);
    }
}

// An open VoLTE firewall changes where the NSIOT rules go: they follow the priority jumps instead
// of preceding them, and the three patterns come in the opposite order from NsiotWithVolteClosed.
// The VoLTE set therefore has to run first.
TEST_F(FirewallTest, NsiotWithVolteOpen) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // Rules of someone else's in oem_data go with the flush that closes NSIOT.
    ASSERT_EQ(sb.run("iptables -A oem_data -o wlan0 -j ACCEPT").exitCode, 0);

    ASSERT_EQ(sb.ctl("tavrin firewall set_volte_nsiot_firewall ccmni1"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    // IPv6 gets only the DNS rules of both firewalls; the interface and address rules are in the
    // IPv4 list alone.
    Lines v6 = {dnsAccept("bsf"), dnsAccept("xcap")};
    v6.insert(v6.end(), kPriorityJumps.begin(), kPriorityJumps.end());
    for (const char* p : {"spirent", "nsiottest", "3gppnetwork"}) v6.push_back(dnsAccept(p));
    v6.push_back(kDnsDrop);
    Lines v4 = {kVolteIface, dnsAccept("bsf"), dnsAccept("xcap")};
    v4.insert(v4.end(), kPriorityJumps.begin(), kPriorityJumps.end());
    // The foreign rule keeps its place between the jumps and the NSIOT rules, which shows that the
    // latter are appended.
    v4.push_back("-A oem_data -o wlan0 -j ACCEPT");
    for (const char* p : {"spirent", "nsiottest", "3gppnetwork"}) v4.push_back(dnsAccept(p));
    // The first match decides, so the two address ACCEPTs have to precede the interface DROPs. A
    // trailing + matches any ending: cc+ covers ccmni0, whose other traffic is dropped, while
    // ccmni1 was already accepted by kVolteIface at the head.
    v4.insert(v4.end(), {kDnsDrop, "-A oem_data -d 1.1.1.1/32 -j ACCEPT",
                         "-A oem_data -d 1.2.3.4/32 -j ACCEPT", "-A oem_data -o cc+ -j DROP",
                         "-A oem_data -o wwan+ -j DROP", "-A oem_data -o ppp+ -j DROP"});
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_data"), v4);
    EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_data"), v6);

    ASSERT_EQ(sb.ctl("tavrin firewall clear_nsiot_firewall"), 0) << sb.log();
    // The flush takes the VoLTE rules and the priority jumps as well, so this passes only if the
    // jumps are put back afterwards.
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_data"), kPriorityJumps);
    }
    // The VoLTE flag stayed open: its clear deletes rules that are gone, and still succeeds.
    EXPECT_EQ(sb.ctl("tavrin firewall clear_volte_nsiot_firewall ccmni1"), 0) << sb.log();
    EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_data"), kPriorityJumps);

    // Closed now: a set inserts afresh, and a clear removes exactly those rules.
    ASSERT_EQ(sb.ctl("tavrin firewall set_volte_nsiot_firewall ccmni1"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall clear_volte_nsiot_firewall ccmni1"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_data"), kPriorityJumps);
    }
}

// The clear removes the accept its set opened, also when it names another interface (an IMS
// interface that changed between the two): nothing is left ahead of the DNS drop and the jumps.
TEST_F(FirewallTest, VolteClearClosesWhatItsSetOpened) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string warn = "clearVolteNsiotFirewall: ccmni1 was opened, not ccmni2";
    ASSERT_EQ(sb.ctl("tavrin firewall set_volte_nsiot_firewall ccmni1"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall clear_volte_nsiot_firewall ccmni2"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_data"), kPriorityJumps);
    }
    EXPECT_THAT(sb.log(), ::testing::HasSubstr(warn));

    // Over an open NSIOT firewall: its rules stay as they were, the second pair (one interface
    // named twice) warns no more, and the NSIOT clear leaves a fresh device's chain.
    ASSERT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    const auto v4 = sb.chain(Family::V4, "filter", "oem_data");
    const auto v6 = sb.chain(Family::V6, "filter", "oem_data");
    for (const char* iface : {"ccmni1", "ccmni2"}) {
        SCOPED_TRACE(iface);
        ASSERT_EQ(sb.ctl(std::string("tavrin firewall set_volte_nsiot_firewall ") + iface), 0)
                << sb.log();
        ASSERT_EQ(sb.ctl("tavrin firewall clear_volte_nsiot_firewall ccmni2"), 0) << sb.log();
        EXPECT_EQ(sb.chain(Family::V4, "filter", "oem_data"), v4);
        EXPECT_EQ(sb.chain(Family::V6, "filter", "oem_data"), v6);
    }
    // One warning for each pair that named another interface, none for the other.
    const std::string log = sb.log();
    size_t warnings = 0;
    for (size_t at = log.find("was opened, not"); at != std::string::npos;
         at = log.find("was opened, not", at + 1)) {
        ++warnings;
    }
    EXPECT_EQ(warnings, 2u) << log;
    EXPECT_THAT(log, ::testing::Not(::testing::HasSubstr("ccmni2 was opened")));
    ASSERT_EQ(sb.ctl("tavrin firewall clear_nsiot_firewall"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_data"), kPriorityJumps);
    }
}

TEST_F(FirewallTest, UidRules) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // The last word switches the rule, not the traffic: "allow" adds a DROP for the uid and "deny"
    // deletes it.
    ASSERT_EQ(sb.ctl("tavrin firewall set_uid_fw_rule 10123 mobile allow"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall set_uid_fw_rule 10124 all allow"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall set_nfqueue_fw_rule 10125 add"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_mobile"),
                  (Lines{"-A oem_cta_mobile -m owner --uid-owner 10123 -j DROP"}));
        // Both commands append to oem_cta_all, so the rules stand in the order they were asked
        // for. The queue number is the uid itself, 10125.
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_all"),
                  (Lines{"-A oem_cta_all -m owner --uid-owner 10124 -j DROP",
                         "-A oem_cta_all -m owner --uid-owner 10125 -j NFQUEUE --queue-num "
                         "10125"}));
    }

    ASSERT_EQ(sb.ctl("tavrin firewall set_uid_fw_rule 10123 mobile deny"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall set_nfqueue_fw_rule 10125 remove"), 0) << sb.log();
    // Deleting what is not there fails in the tool.
    EXPECT_EQ(sb.ctl("tavrin firewall set_uid_fw_rule 10123 mobile deny"), 1);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_mobile"), Lines{});
        // Removing the rule of 10125 must leave that of 10124, which shares the chain.
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_all"),
                  (Lines{"-A oem_cta_all -m owner --uid-owner 10124 -j DROP"}));
    }
}

TEST_F(FirewallTest, InterfaceReturnRules) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // One command makes two rules, matching wlan0 as the input interface in fw_INPUT and as the
    // output interface in fw_OUTPUT. RETURN takes its packets out of the chain before any later
    // rule there.
    ASSERT_EQ(sb.ctl("tavrin firewall set_interface_for_chain_rule wlan0 dozable allow"), 0)
            << sb.log();
    // A child chain it does not serve: a success that changes nothing.
    EXPECT_EQ(sb.ctl("tavrin firewall set_interface_for_chain_rule ccmni0 standby allow"), 0);
    // In the interface's place, "-o" would reach the tool as an option, so it is refused.
    EXPECT_EQ(sb.ctl("tavrin firewall set_interface_for_chain_rule -o dozable allow"), 1);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        // Exactly one rule per chain also proves that the standby line and the refused one added
        // nothing.
        EXPECT_EQ(sb.chain(f, "filter", "fw_INPUT"), (Lines{"-A fw_INPUT -i wlan0 -j RETURN"}));
        EXPECT_EQ(sb.chain(f, "filter", "fw_OUTPUT"), (Lines{"-A fw_OUTPUT -o wlan0 -j RETURN"}));
    }

    // A deny under powersave deletes the rules an allow under dozable added: both words act on the
    // same two chains.
    ASSERT_EQ(sb.ctl("tavrin firewall set_interface_for_chain_rule wlan0 powersave deny"), 0)
            << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "fw_INPUT"), Lines{});
        EXPECT_EQ(sb.chain(f, "filter", "fw_OUTPUT"), Lines{});
    }
}

TEST_F(FirewallTest, PlmnDropRules) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // The number is a bit mask with one bit per interface: 5 is binary 101, so bits 0 and 2 select
    // ccmni0 and ccmni2 and ccmni1 is left alone. As with the uid rules, "allow" adds the DROP.
    ASSERT_EQ(sb.ctl("tavrin firewall set_plmn_iface_rule ccmni 5 allow"), 0) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin firewall set_plmn_iface_rule rmnet 5 allow"), 1);
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        // Each inserted at the head: the higher number ends up first.
        EXPECT_EQ(sb.chain(f, "mangle", "oem_mangle_post"),
                  (Lines{"-A oem_mangle_post -o ccmni2 -j DROP",
                         "-A oem_mangle_post -o ccmni0 -j DROP"}));
    }
    // Mask 1 has only bit 0 set, so the rule for ccmni0 goes and the one for ccmni2 stays.
    ASSERT_EQ(sb.ctl("tavrin firewall set_plmn_iface_rule ccmni 1 deny"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "mangle", "oem_mangle_post"),
                  (Lines{"-A oem_mangle_post -o ccmni2 -j DROP"}));
    }
}

TEST_F(FirewallTest, ClearFwChain) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_EQ(sb.ctl("tavrin firewall set_uid_fw_rule 10123 mobile allow"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall set_uid_fw_rule 10124 all allow"), 0) << sb.log();
    // Puts a rule in the nat table, so that a flush reaching that table would have something to
    // lose.
    ASSERT_EQ(sb.ctl("tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129"), 0)
            << sb.log();

    ASSERT_EQ(sb.ctl("tavrin firewall clear_fw_chain oem_cta_all"), 0) << sb.log();
    for (Family f : kFamilies) {
        SCOPED_TRACE(familyName(f));
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_all"), Lines{});
        EXPECT_EQ(sb.chain(f, "filter", "oem_cta_mobile"),
                  (Lines{"-A oem_cta_mobile -m owner --uid-owner 10123 -j DROP"}));
    }

    // An option word would flush a whole other table: refused, nothing touched.
    const std::string nat = sb.save(Family::V4, "nat");
    const std::string filter = sb.save(Family::V4, "filter");
    // Guards the comparison below: if nat had been empty from the start, it would come out equal
    // even after a flush.
    EXPECT_THAT(nat, ::testing::HasSubstr("-A oem_nat_pre -i ccmni1 -j DNAT"));
    EXPECT_EQ(sb.ctl("tavrin firewall clear_fw_chain --table=nat"), 1);
    EXPECT_EQ(sb.ctl("tavrin firewall clear_fw_chain -Z"), 1);
    EXPECT_EQ(sb.save(Family::V4, "nat"), nat);
    EXPECT_EQ(sb.save(Family::V4, "filter"), filter);
    // The tool's own failures also end in 1, as the last step shows, so the log line is what
    // proves that the word was refused by the name check.
    EXPECT_THAT(sb.log(), ::testing::HasSubstr("clearFwChain: --table=nat is not a chain name"));

    // A chain that does not exist fails in the tool.
    EXPECT_EQ(sb.ctl("tavrin firewall clear_fw_chain oem_nosuch"), 1);
}

}  // namespace
}  // namespace android::tavrin
