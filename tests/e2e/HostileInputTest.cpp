// Input meant to harm, on a real kernel: command lines holding control characters, quotes, zero
// bytes, uid ranges and host names, uid words that are no uid, interface wildcards and the
// kernel's own route tables, sent as one call each, and a FIFO planted where the daemon reads a
// property.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sandbox.h"
#include "TestTime.h"

namespace android::tavrin {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class HostileInputTest : public SandboxTest {};

// Every table of both families as the save tools print them, without comments and counters.
std::string saveAll(const Sandbox& sb) {
    RunResult r = sb.run(
            "{ iptables-save && ip6tables-save; } | sed -e '/^#/d' -e 's/ \\[[0-9]*:[0-9]*\\]$//'");
    EXPECT_EQ(r.exitCode, 0);
    return r.out;
}

// Sends |line|, every byte as it is, as one call: 0 for true, 1 for false, 2 for no call.
int oneCall(const Sandbox& sb, const std::string& line) {
    const std::string input = sb.root() + "/one-call-line";
    std::ofstream(input, std::ios::binary) << line;
    return sb.run(std::string(TAVRIN_E2E_ONE_CALL) + " < " + input).exitCode;
}

// Before the daemon refused them, each of these answered true: iptables took the word as a name,
// a range or a line's end, iptables-save wrote it verbatim, and round trips through
// iptables-restore installed rules of the caller's choosing (a quote opens a quoted word there).
TEST_F(HostileInputTest, ForgingLinesChangeNoTable) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string before = saveAll(sb);
    ASSERT_THAT(before, HasSubstr(":oem_fwd"));

    const std::string lines[] = {
            "tavrin firewall set_volte_nsiot_firewall x\n-A\tINPUT",
            "tavrin firewall set_udp_forwarding rndis0 cc\n-I\tOUTPUT 192.168.42.129",
            "tavrin firewall set_volte_nsiot_firewall cc\"x",
            "tavrin firewall set_udp_forwarding rndis0 cc\"\"-j\"\"DROP\" 192.168.42.129",
            // The words before a zero byte are a whole command of their own.
            std::string("tavrin firewall priority_set_uid 10010\0; anything", 50),
            // A range: every uid but one.
            "tavrin firewall priority_set_uid.2 0-4294967294",
            "tavrin firewall priority_clear_uid.2 0-4294967294",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(oneCall(sb, line), 1) << sb.log();
        EXPECT_EQ(saveAll(sb), before);
        for (int trip = 0; trip < 2; ++trip) {
            EXPECT_EQ(sb.run("iptables-save | iptables-restore && "
                             "ip6tables-save | ip6tables-restore")
                              .exitCode,
                      0);
            EXPECT_EQ(saveAll(sb), before);
        }
    }
    const std::string log = sb.log();
    EXPECT_THAT(log, HasSubstr("Command contains a control character"));
    EXPECT_THAT(log, HasSubstr("Command contains a double quote"));
    EXPECT_THAT(log, HasSubstr("not a uid: 0-4294967294"));

    // The same client and the same look at the tables see an accepted line's rules.
    EXPECT_EQ(oneCall(sb, "tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129"), 0)
            << sb.log();
    EXPECT_NE(saveAll(sb), before);
}

// Words that each answered true and widened a rule: a uid word read as by atoi ("u10123" and
// "4294967296" were uid 0, root), an interface wildcard ("+" is every interface, "cc+" every cc*
// one), the kernel's own route tables (local is consulted before every policy rule, 0 is main),
// and a C1 control written raw into the tables. Each is refused and changes nothing.
TEST_F(HostileInputTest, WordsThatWidenARuleChangeNoTable) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // Up, so that a route through them would go in.
    ASSERT_EQ(sb.run("ip link set ccmni0 up && ip link set wlan0 up").exitCode, 0);
    // The VoLTE accept would go in ahead of the test-mode DNS drop and the priority jumps.
    ASSERT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    // The routes the kernel adds by itself come and go as the interfaces come up.
    auto state = [&sb] {
        return saveAll(sb) + sb.run("{ ip route show table all; ip -6 route show table all; } | "
                                    "grep -v 'proto kernel'; sysctl -n net.ipv4.ip_forward")
                                     .out;
    };
    const std::string before = state();

    const std::string lines[] = {
            "tavrin firewall set_uid_fw_rule u10123 all allow",
            "tavrin firewall set_uid_fw_rule 4294967296 mobile allow",
            "tavrin firewall set_nfqueue_fw_rule x add",
            "tavrin firewall priority_set_uid u10123",
            "tavrin firewall set_volte_nsiot_firewall +",
            "tavrin firewall set_udp_forwarding rndis0 cc+ 192.168.42.129",
            "tavrin network forward enable wlan0 ccmni0 default local 2",
            "tavrin network forward enable wlan0 ccmni0 default 0 2",
            "tavrin firewall set_udp_forwarding rndis0 cc\xc2\x9b[2J 192.168.42.129",
    };
    for (const std::string& line : lines) {
        SCOPED_TRACE(line);
        EXPECT_EQ(oneCall(sb, line), 1) << sb.log();
        EXPECT_EQ(state(), before);
    }
    const std::string log = sb.log();
    for (const char* refusal :
         {"not a uid: u10123", "not a uid: 4294967296", "not a uid: x", "not an interface name: +",
          "not an interface name: cc+", "not a route table: local", "not a route table: 0",
          "Command contains a non-ASCII character"}) {
        EXPECT_THAT(log, HasSubstr(refusal));
    }

    // The same look at the kernel sees an accepted line's rules and route.
    EXPECT_EQ(sb.ctl("tavrin network forward enable wlan0 ccmni0 default 100 2"), 0) << sb.log();
    EXPECT_THAT(sb.run("ip route show table 100").out, HasSubstr("default dev ccmni0"));
}

// Lines that answered true, or ran part of a command before failing: a 16-character name that
// the kernel cannot hold, "if" and digits that ip and tc read as an interface index, numbers read
// as by atoi, a forwarding family of none and destinations that ip reads as its own words, a port
// range, and format characters beyond ASCII. Each is refused whole, with its line.
TEST_F(HostileInputTest, WordsThatAreNotWhatTheyClaimChangeNothing) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_EQ(sb.run("ip link set ccmni0 up && ip link set ccmni1 up && ip link set wlan0 up")
                      .exitCode,
              0);
    // State that each line would have changed: tethering, a throttle and the NSIOT filter.
    ASSERT_EQ(sb.ctl("tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129"), 0)
            << sb.log();
    ASSERT_EQ(sb.ctl("tavrin throttle set ccmni0 1000 500"), 0) << sb.log();
    ASSERT_EQ(sb.ctl("tavrin firewall set_nsiot_firewall"), 0) << sb.log();
    // Every table of both families, every qdisc, class and filter, the routes of every table and
    // the forwarding switches (the kernel's own routes come and go with the interfaces).
    auto state = [&sb] {
        return saveAll(sb) +
               sb.run("tc qdisc show; for d in $(ls /sys/class/net); do tc class show dev $d; "
                      "tc filter show dev $d; tc filter show dev $d ingress; done; "
                      "{ ip route show table all; ip -6 route show table all; } | "
                      "grep -v 'proto kernel'; "
                      "sysctl -n net.ipv4.ip_forward net.ipv6.conf.all.forwarding")
                       .out;
    };
    const std::string before = state();
    ASSERT_THAT(before, HasSubstr("rate 500Kbit"));
    ASSERT_THAT(before, HasSubstr("-A oem_fwd -i rndis0 -o ccmni1 -j ACCEPT"));

    const struct {
        std::string line;
        std::string refusal;  // the line the daemon writes for it
    } cases[] = {
            {"tavrin firewall set_udp_forwarding rndis0 ccmni0123456789A 192.168.42.129",
             "not an interface name: ccmni0123456789A"},
            {"tavrin firewall set_volte_nsiot_firewall ccmni0123456789A",
             "not an interface name: ccmni0123456789A"},
            {"tavrin throttle set if1 100 100", "not an interface name: if1"},
            // A refused forwarding interface has no line of its own.
            {"tavrin network forward enable wlan0 if3 10.9.0.0/16 100 2",
             "run command network failed"},
            {"tavrin throttle set ccmni0 1000 4294967295", "not a number: 4294967295"},
            {"tavrin firewall priority_set_uid.2x 10010", "not a number: 2x"},
            {"tavrin firewall priority_set_uid.4294967298 10010", "not a number: 4294967298"},
            {"tavrin firewall set_plmn_iface_rule ccmni 0x10 deny", "not a number: 0x10"},
            {"tavrin network forward enable wlan0 ccmni0 10.0.0.0/8 100 7", "not a number: 7"},
            {"tavrin network forward enable wlan0 ccmni0 help 100 2",
             "not a route destination: help"},
            {"tavrin network forward enable wlan0 ccmni0 blackhole 100 2",
             "not a route destination: blackhole"},
            {"tavrin firewall priority_set_toup none 1:65535 none none tcp",
             "not a number: 1:65535"},
            {"tavrin throttle set ccmni0\xef\xbb\xbf -1 -1",
             "Command contains a non-ASCII character"},
            {"tavrin firewall set_plmn_iface_rule ccmni 1\xe2\x80\xae deny",
             "Command contains a non-ASCII character"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const size_t logged = sb.log().size();
        EXPECT_EQ(oneCall(sb, c.line), 1) << sb.log();
        EXPECT_THAT(sb.log().substr(logged), HasSubstr(c.refusal));
        EXPECT_EQ(state(), before);
    }

    // The VoLTE filter stayed closed: the set with a name the kernel holds runs and opens it.
    EXPECT_EQ(sb.ctl("tavrin firewall set_volte_nsiot_firewall ccmni1"), 0) << sb.log();
    EXPECT_THAT(sb.save(Family::V4, "filter"), HasSubstr("-A oem_data -o ccmni1 -j ACCEPT"));
}

// iptables resolves a host name while the daemon's one serving thread waits, with the lock held.
// The daemon runs here in a mount namespace of its own whose /etc/resolv.conf names a server in
// the sandbox that never answers; the host's resolver and files are left alone.
TEST_F(HostileInputTest, HostNamesAreRefusedWithoutAskingTheResolver) {
    char dirTemplate[] = "/tmp/tavrin-resolver-XXXXXX";
    ASSERT_NE(mkdtemp(dirTemplate), nullptr);
    const std::string dir = dirTemplate;
    const std::string resolv = dir + "/resolv.conf";
    const std::string daemon = dir + "/tavrin";
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    std::ofstream(daemon) << "#!/bin/sh\n"
                             "exec unshare --mount sh -c "
                             "'mount --bind \"$1\" /etc/resolv.conf && exec \"$2\"' sh "
                          << resolv << " " << Sandbox::programs()[1] << "\n";
    ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);

    SandboxOptions options;
    options.daemon = daemon;
    {
        Sandbox sb(options);
        ASSERT_TRUE(sb.ok()) << sb.error();
        // A bound socket that is never read: queries neither get an answer nor a refusal.
        const std::string ready = sb.root() + "/resolver-ready";
        RunResult server =
                sb.run("setsid /usr/bin/python3 -c 'import socket, time\n"
                       "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                       "s.bind((\"127.0.0.1\", 53))\n"
                       "open(\"" +
                       ready +
                       "\", \"w\").close()\n"
                       "time.sleep(300)' </dev/null >/dev/null 2>&1 & echo $!");
        ASSERT_EQ(server.exitCode, 0);
        const std::string serverPid = server.out.substr(0, server.out.find('\n'));
        ASSERT_EQ(sb.run("until [ -e " + ready + " ]; do sleep 0.05; done").exitCode, 0);
        // The set-up holds: in the daemon's namespace a look-up waits (timeout(1) answers 124).
        EXPECT_EQ(sb.run("timeout 2 nsenter -t $(cat " + sb.root() +
                         "/tavrin.pid) -m getent hosts no-such-host.invalid")
                          .exitCode,
                  124);

        const std::string before = saveAll(sb);
        for (const char* line :
             {"tavrin firewall priority_set_toup no-such-host.invalid none none none tcp",
              "tavrin firewall priority_clear_toup none none no-such-host.invalid none tcp",
              "tavrin firewall priority_set_toup.2 no-such-host.invalid 80 10.0.0.2 443 tcp"}) {
            SCOPED_TRACE(line);
            EXPECT_EQ(sb.run("timeout " + std::to_string(test::scaledSeconds(5)) + " tavrinctl " +
                             line)
                              .exitCode,
                      1)
                    << sb.log();
        }
        EXPECT_EQ(saveAll(sb), before);
        EXPECT_THAT(sb.log(), HasSubstr("not a numeric address: no-such-host.invalid"));
        sb.run("kill " + serverPid);
    }
    std::filesystem::remove_all(dir);
}

// A failed iptables run reads ro.build.type to decide how much to log. Opened as a FIFO without a
// writer, it would hold the daemon, with the dispatcher's lock, until a restart.
TEST_F(HostileInputTest, FifoAsPropertyFileDoesNotStopTheDaemon) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string dir = sb.root() + "/dev/properties";
    std::filesystem::create_directories(dir);
    const std::string property = dir + "/ro.build.type";
    unlink(property.c_str());
    ASSERT_EQ(mkfifo(property.c_str(), 0644), 0);

    // timeout(1) answers 124 where the call hangs.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(sb.run("timeout " + std::to_string(test::scaledSeconds(10)) +
                         " tavrinctl tavrin firewall priority_clear_uid 5")
                          .exitCode,
                  1)
                << sb.log();
    }
    EXPECT_EQ(sb.run("timeout " + std::to_string(test::scaledSeconds(10)) +
                     " tavrinctl tavrin throttle cat wlan0 tx")
                      .exitCode,
              0);
    const std::string log = sb.log();
    EXPECT_THAT(log, HasSubstr("ro.build.type: not a regular file, read as unset"));
    // Unset is "user": the failure lines leave the command out.
    EXPECT_THAT(log, HasSubstr("exec() res=0, status=256\n"));
    EXPECT_THAT(log, Not(HasSubstr("for /system/bin/iptables-wrapper-1.0")));
}

}  // namespace
}  // namespace android::tavrin
