// The daemon's spine on a real kernel: start-up hooks, serving calls, the client's exit codes,
// and the sandbox that every end-to-end test stands on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "Sandbox.h"
#include "TestTime.h"

namespace android::tavrin {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Lines = std::vector<std::string>;

// These tests drive the daemon from outside: they mostly bring up a Sandbox, require ok() before
// going on, run commands in it, and compare exit codes, replies, log text and firewall chains with
// literal expectations. Helpers such as hostState(), namespaceExists() and processRunning() look
// at the host instead, so they still give answers once a sandbox is gone. Order matters inside a
// test, because chains, forwarding state and the log carry over from one step to the next and
// survive restart().
constexpr Family kFamilies[] = {Family::V4, Family::V6};

class SpineTest : public SandboxTest {};

std::string familyName(Family family) {
    return family == Family::V4 ? "IPv4" : "IPv6";
}

std::string iptables(Family family) {
    return family == Family::V4 ? "iptables" : "ip6tables";
}

// A command run on the host itself, outside every sandbox.
std::string onHost(const std::string& cmdline) {
    std::string out;
    FILE* pipe = popen(cmdline.c_str(), "r");
    if (pipe == nullptr) return "popen failed";
    char buf[4096];
    // Appends by byte count until fread returns 0, so output longer than the buffer is collected
    // over several rounds. The command's exit status is not passed on; callers judge by the text
    // alone.
    for (size_t n; (n = fread(buf, 1, sizeof(buf), pipe)) > 0;) out.append(buf, n);
    pclose(pipe);
    return out;
}

// The host's firewall in both backends and families, its interfaces and its forwarding switches,
// without timestamps and packet counters.
std::string hostState() {
    // The sed drops the comment lines, which hold the save time, and cuts counters off chain
    // policies: ":INPUT ACCEPT [12:3456]" becomes ":INPUT ACCEPT". Without that, ordinary host
    // traffic between two snapshots would make them differ. Error output is folded in, so a tool
    // that cannot run contributes its message to both snapshots.
    return onHost(
            "for t in iptables-legacy ip6tables-legacy iptables-nft ip6tables-nft; do"
            "  echo \"== $t\"; $t-save 2>&1 | sed -e '/^#/d' -e 's/ \\[[0-9]*:[0-9]*\\]$//';"
            " done;"
            " echo '== links'; ip -o link show | cut -d' ' -f2;"
            " echo '== forwarding'; cat /proc/sys/net/ipv4/ip_forward"
            " /proc/sys/net/ipv6/conf/all/forwarding");
}

// Named network namespaces appear as entries under /run/netns, so a path check is enough and needs
// no sandbox object.
bool namespaceExists(const std::string& name) {
    return std::filesystem::exists("/run/netns/" + name);
}

// Running, as opposed to gone or a zombie waiting for a reaper.
bool processRunning(pid_t pid) {
    // The line starts with pid, command name in parentheses and state, as in "412 (x) S", so the
    // third word is the state as long as the name has no space. A process that is gone has no such
    // file; the first extraction then fails and the result is false.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skip, state;
    return stat >> skip >> skip >> state && state != "Z" && state != "X";
}

TEST_F(SpineTest, PlatformChainsAreLinkedInBothFamilies) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    struct Link {
        const char* table;
        const char* parent;
        const char* rule;
    };
    // Rules are spelled as the tool lists them, because they are compared as whole strings. The
    // "+" in ccmni+ is the iptables wildcard for any interface name with that prefix.
    const Link links[] = {
            {"filter", "INPUT", "-A INPUT -j fw_INPUT"},
            {"filter", "INPUT", "-A INPUT -j oem_input"},
            {"filter", "FORWARD", "-A FORWARD -j oem_fwd"},
            {"filter", "OUTPUT", "-A OUTPUT -j fw_OUTPUT"},
            {"filter", "OUTPUT", "-A OUTPUT -o ccmni+ -j oem_cta_mobile"},
            {"filter", "OUTPUT", "-A OUTPUT -j oem_cta_all"},
            {"filter", "OUTPUT", "-A OUTPUT -j oem_data"},
            {"filter", "OUTPUT", "-A OUTPUT -j oem_out"},
            {"nat", "PREROUTING", "-A PREROUTING -j oem_nat_pre"},
            {"mangle", "POSTROUTING", "-A POSTROUTING -j oem_mangle_post"},
    };
    for (Family family : kFamilies) {
        SCOPED_TRACE(familyName(family));
        for (const Link& link : links) {
            // The table is probed first because a missing one would give chain() no value and trip
            // the assertion below. Only the IPv6 nat link is skipped; the remaining links are
            // still checked, and IPv4 has to have its nat table.
            if (family == Family::V6 && std::string(link.table) == "nat" &&
                sb.run("ip6tables -t nat -S >/dev/null 2>&1").exitCode != 0) {
                continue;  // a kernel without the IPv6 nat table
            }
            auto rules = sb.chain(family, link.table, link.parent);
            ASSERT_TRUE(rules.has_value()) << link.table << " " << link.parent;
            EXPECT_THAT(*rules, testing::Contains(link.rule));
        }
        // Stricter than the Contains check above: these two jumps must be the whole chain, in this
        // order.
        EXPECT_THAT(sb.chain(family, "filter", "oem_data"),
                    testing::Optional(
                            ElementsAre("-A oem_data -j oem_priou", "-A oem_data -j oem_priot")));
        // An empty list means that the chain exists without rules. A chain that does not exist
        // yields nullopt and would fail here.
        for (const char* empty : {"oem_priou", "oem_priot", "oem_fwd", "oem_cta_all"}) {
            EXPECT_EQ(sb.chain(family, "filter", empty), Lines{}) << empty;
        }
    }
}

// Both iptables backends: devices run legacy, and the vectors must hold on nft as well.
TEST_F(SpineTest, HookChainIsHookedOnceAtHeadAndEmptyAfterEveryStart) {
    for (const char* backend : {"legacy", "nft"}) {
        SCOPED_TRACE(backend);
        SandboxOptions options;
        options.backend = backend;
        Sandbox sb(options);
        ASSERT_TRUE(sb.ok()) << sb.error();
        for (Family family : kFamilies) {
            SCOPED_TRACE(familyName(family));
            EXPECT_EQ(sb.chain(family, "mangle", "PREROUTING"),
                      Lines{"-A PREROUTING -j oem_mangle_pre"});
            EXPECT_EQ(sb.chain(family, "mangle", "oem_mangle_pre"), Lines{});
            // Left behind by an earlier run: a rule in the hook chain and one ahead of the jump.
            std::string tool = iptables(family);
            // Planted so that the restart has something to clear. The -I below then goes in at
            // position 1, which pushes the daemon's jump down to second place.
            ASSERT_EQ(sb.run(tool + " -t mangle -A oem_mangle_pre -i wlan0 -j MARK --set-mark "
                                    "0x10000")
                              .exitCode,
                      0);
            ASSERT_EQ(sb.run(tool + " -t mangle -I PREROUTING -i rndis0 -j ACCEPT").exitCode, 0);
        }

        ASSERT_TRUE(sb.restart()) << sb.log();

        for (Family family : kFamilies) {
            SCOPED_TRACE(familyName(family));
            // Before the restart the order was ACCEPT, jump; now it is jump, ACCEPT. The old jump
            // was therefore replaced and not duplicated, and the rule that is not the daemon's own
            // was kept.
            EXPECT_EQ(sb.chain(family, "mangle", "PREROUTING"),
                      (Lines{"-A PREROUTING -j oem_mangle_pre",
                             "-A PREROUTING -i rndis0 -j ACCEPT"}));
            EXPECT_EQ(sb.chain(family, "mangle", "oem_mangle_pre"), Lines{});
        }
    }
}

TEST_F(SpineTest, StartsAndServesWithEveryToolFailing) {
    SandboxOptions options;
    options.failTools = true;
    Sandbox sb(options);
    ASSERT_TRUE(sb.ok()) << sb.error();
    std::string log = sb.log();
    EXPECT_THAT(log, HasSubstr("setupIptablesHooks done in oem_iptables_init"));
    EXPECT_THAT(log, ContainsRegex("Initializing iptables: [0-9]+\\.[0-9]ms"));
    // The sandbox runs a userdebug build: a failed run is logged with its device command line.
    EXPECT_THAT(log, HasSubstr("exec() res=0, status=256 for /system/bin/iptables-wrapper-1.0 "
                               "-w -t mangle -N oem_mangle_pre "));
    // 256 is a raw wait status: exit code 1 shifted left by eight bits. Finding both this insert
    // and the IPv4 chain creation among the failures shows that set-up carries on after a command
    // has failed.
    EXPECT_THAT(log, HasSubstr("exec() res=0, status=256 for /system/bin/ip6tables-wrapper-1.0 "
                               "-w -t mangle -I PREROUTING -j oem_mangle_pre "));
    // No value, as opposed to an empty list: the failed commands left no chain behind.
    for (Family family : kFamilies) {
        EXPECT_EQ(sb.chain(family, "mangle", "oem_mangle_pre"), std::nullopt) << familyName(family);
    }

    RunResult reply = sb.run("tavrinctl tavrin");
    EXPECT_EQ(reply.exitCode, 1);
    EXPECT_EQ(reply.out, "false\n");
}

TEST_F(SpineTest, ClientExitCodesFollowTheReply) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    struct Case {
        const char* line;
        const char* logged;
    };
    const Case cases[] = {
            {"tavrin", "Missing command tavrin"},
            {"tavrin nosuchword", "unknown command tavrin"},
            {"shell firewall", "unknown command shell"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        // Each line is sent twice: run() captures the printed reply, while ctl() returns just the
        // client's exit status.
        RunResult reply = sb.run(std::string("tavrinctl ") + c.line);
        EXPECT_EQ(reply.exitCode, 1);
        EXPECT_EQ(reply.out, "false\n");
        EXPECT_EQ(sb.ctl(c.line), 1);
        EXPECT_THAT(sb.log(), HasSubstr(c.logged));
    }

    // Status 2 is kept for a daemon that does not answer, so a caller can tell it from status 1, a
    // reply of false. After the restart the same command gives 1 again.
    ASSERT_TRUE(sb.stop());
    EXPECT_EQ(sb.ctl("tavrin"), 2);
    ASSERT_TRUE(sb.restart()) << sb.log();
    EXPECT_EQ(sb.ctl("tavrin"), 1);
}

TEST_F(SpineTest, NdcKeepsForwardingOnWhileAnyRequesterRemains) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string ndc = sb.root() + "/system/bin/ndc-wrapper-1.0 ";
    const std::string forwarding = "sysctl -n net.ipv4.ip_forward net.ipv6.conf.all.forwarding";
    ASSERT_EQ(sb.run(forwarding).out, "0\n0\n");
    struct Step {
        const char* args;
        int exitCode;
        const char* forwarding;
    };
    // The steps share one sandbox and depend on their order. ipsec is enabled twice and tether
    // once; a single disable of ipsec leaves forwarding on for tether, and disabling tether then
    // turns it off. Requesters thus count once by name, however often they enable. Disabling an
    // absent requester still succeeds, and refused commands exit with 1 and leave both switches at
    // 0.
    const Step steps[] = {
            {"ipfwd enable ipsec", 0, "1\n1\n"},   {"ipfwd enable tether", 0, "1\n1\n"},
            {"ipfwd enable ipsec", 0, "1\n1\n"},   {"ipfwd disable ipsec", 0, "1\n1\n"},
            {"ipfwd disable tether", 0, "0\n0\n"}, {"ipfwd disable tether", 0, "0\n0\n"},
            {"ipfwd enable", 1, "0\n0\n"},         {"ipfwd status", 1, "0\n0\n"},
            {"ipfwd enable ../x", 1, "0\n0\n"},    {"interface list", 1, "0\n0\n"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.args);
        EXPECT_EQ(sb.run(ndc + step.args + " >/dev/null 2>&1").exitCode, step.exitCode);
        EXPECT_EQ(sb.run(forwarding).out, step.forwarding);
    }
}

TEST_F(SpineTest, DownLeavesNothingBehindAndHostUntouched) {
    // Taken before the sandbox exists, so that the comparison at the end covers its whole life.
    const std::string host = hostState();
    std::string name, root;
    pid_t daemon = 0;
    {
        Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        name = sb.name();
        root = sb.root();
        std::ifstream(root + "/tavrin.pid") >> daemon;
        ASSERT_GT(daemon, 0);
        // Proves that the pid is visible from the host; otherwise the check after down() could
        // pass without showing anything.
        ASSERT_TRUE(processRunning(daemon));
        // Something for down to find: rules, a tethering client's ARP entry, forwarding on.
        ASSERT_EQ(
                sb.run("iptables -A oem_fwd -j ACCEPT && ip6tables -A oem_fwd -j ACCEPT").exitCode,
                0);
        // The shell itself interprets /dev/udp/host/port and sends one datagram. Nothing has to
        // listen there, as address resolution alone creates the neighbour entry.
        sb.client("echo > /dev/udp/192.168.42.1/9");
        ASSERT_EQ(sb.run(root + "/system/bin/ndc-wrapper-1.0 ipfwd enable ipsec").exitCode, 0);

        EXPECT_TRUE(sb.down());
        EXPECT_FALSE(processRunning(daemon));
        EXPECT_FALSE(namespaceExists("tavrin-" + name));
        EXPECT_FALSE(namespaceExists("tavrin-" + name + ".net"));
        EXPECT_FALSE(std::filesystem::exists(root));
    }
    // Taking down a name that is already gone counts as success. The static call is used because
    // the Sandbox object has left its scope.
    EXPECT_EQ(Sandbox::tool({"down", name}).exitCode, 0) << "a second down";
    EXPECT_THAT(Sandbox::tool({"list"}).out, Not(HasSubstr(name)));
    EXPECT_EQ(hostState(), host);
}

TEST_F(SpineTest, FailedUpLeavesNothingBehind) {
    SandboxOptions options;
    // This program exits at once, so start-up cannot complete. The sandbox's name stays readable
    // after the failure, which the checks below rely on.
    options.daemon = "/bin/false";
    Sandbox sb(options);
    ASSERT_FALSE(sb.ok());
    EXPECT_THAT(sb.error(), HasSubstr("exited during start-up"));
    EXPECT_FALSE(namespaceExists("tavrin-" + sb.name()));
    EXPECT_FALSE(namespaceExists("tavrin-" + sb.name() + ".net"));
    EXPECT_THAT(Sandbox::tool({"list"}).out, Not(HasSubstr(sb.name())));
}

// Reads |pipe| until |text| has come or the pipe has ended; a generous deadline keeps a
// broken follower from hanging the test.
bool readUntil(FILE* pipe, const std::string& text, std::string* seen) {
    // Fixed once before the loop, so the limit covers the whole wait and a steady trickle of
    // output cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(60));
    // The search covers everything gathered so far, so text split between two reads is still
    // found, and text seen in an earlier call returns true without reading. An empty text never
    // ends the loop here; it means waiting for the end of the pipe.
    while (text.empty() || seen->find(text) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
        pollfd p = {fileno(pipe), POLLIN, 0};
        // The remaining time is tested first because poll treats a negative timeout as no limit.
        // Polling and reading both use the descriptor, since data held in the stream's own buffer
        // would be invisible to poll.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        ssize_t n = read(fileno(pipe), buf, sizeof(buf));
        // The pipe has ended: that is the wanted result for an empty text, and a failure when some
        // text was still awaited.
        if (n <= 0) return text.empty();
        seen->append(buf, n);
    }
    return true;
}

TEST_F(SpineTest, LogFollowShowsNewLinesUntilTheSandboxGoes) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    FILE* follow = popen((Sandbox::toolPath() + " log " + sb.name() + " -f").c_str(), "r");
    ASSERT_NE(follow, nullptr);
    std::string seen;
    // No command has been sent yet, so this line must stem from the daemon's start-up.
    EXPECT_TRUE(readUntil(follow, "register service", &seen)) << seen;
    EXPECT_EQ(sb.ctl("tavrin"), 1);
    EXPECT_TRUE(readUntil(follow, "Missing command tavrin", &seen)) << seen;
    // Has to come before pclose, which waits for the follower to exit; the follower ends only when
    // the sandbox goes.
    EXPECT_TRUE(sb.down());
    EXPECT_TRUE(readUntil(follow, "", &seen)) << "still following after down";
    EXPECT_EQ(pclose(follow), 0);
}

// The README's interactive sandbox, fed from a pipe: no prompt, each reply with the daemon's
// reason when it is false, and only what the command changed (nothing the kernel adds by
// itself, such as the routes of an interface coming up).
TEST_F(SpineTest, ShellShowsEachReplyAndWhatChanged) {
    // The pid keeps the names of test processes running at the same time apart.
    const std::string name = "shell-e2e-" + std::to_string(getpid());
    std::vector<std::string> args = {"shell", "--name", name};
    std::vector<std::string> programs = Sandbox::programs();
    args.insert(args.end(), programs.begin(), programs.end());

    RunResult shell = Sandbox::tool(args,
                                    "tavrin firewall priority_set_uid 10010\n"
                                    "tavrin\n"
                                    "tavrin throttle set ccmni0 1000 500\n"
                                    "exit\n");

    // From a pipe: each line echoed after the prompt, and status 1 as a line answered false.
    EXPECT_EQ(shell.exitCode, 1);
    EXPECT_THAT(shell.out, Not(HasSubstr("type help")));
    // The same text serves both families, as matching on a uid involves no address. Value and mask
    // are both the top bit, so the other mark bits survive: 0x10000 becomes 0x80010000.
    const std::string rule =
            "+ -A oem_priou -m owner --uid-owner 10010 -j MARK --set-xmark 0x80000000/0x80000000\n";
    // Matched as one unbroken block, so an unexpected section between two replies fails the test.
    // The first command takes the priority total from 0 to 1, which switches ack prioritisation
    // off; the bare "tavrin" changes nothing and shows only its reason.
    EXPECT_THAT(shell.out,
                HasSubstr("\ntavrin> tavrin firewall priority_set_uid 10010\ntrue\n"
                          "iptables filter changed:\n" +
                          rule + "ip6tables filter changed:\n" + rule +
                          "daemon changed:\n"
                          "- priority counters: uid 0, five-tuple 0, total 0\n"
                          "+ priority counters: uid 1, five-tuple 0, total 1\n"
                          "- ack prioritisation: 1 (priority total 0 or below)\n"
                          "+ ack prioritisation: 0 (priority total above 0)\n"
                          "tavrin> tavrin\nfalse\nE TavrinService: Missing command tavrin\n"
                          "tavrin> tavrin throttle set ccmni0 1000 500\ntrue\n"));
    // ifb0 comes up: its kernel-made qdisc and routes are left out, the tc lines name their
    // device, and the ingress filter says so.
    EXPECT_THAT(shell.out, HasSubstr("\ntc changed:\n+ ccmni0: qdisc htb 1: root"));
    // The second figure of the throttle command, 500, is the rate on ccmni0 itself. The first,
    // 1000, ends up on ifb0, where tc prints 1000Kbit as 1Mbit.
    EXPECT_THAT(shell.out, HasSubstr("\n+ ccmni0: class htb 1:1 root prio 0 rate 500Kbit"));
    EXPECT_THAT(shell.out, HasSubstr("\n+ ccmni0 ingress: filter parent ffff: protocol ip"));
    EXPECT_THAT(shell.out, HasSubstr("\n+ ifb0: class htb 1:1 root prio 0 rate 1Mbit"));
    EXPECT_THAT(shell.out, Not(HasSubstr("routes changed")));
    EXPECT_THAT(shell.out, HasSubstr("tavrin> exit\n"));
    // Leaving the shell removes its sandbox; the message is confirmed from the host by the missing
    // namespace and the tool's list.
    EXPECT_THAT(shell.out, HasSubstr("sandbox " + name + " removed"));
    EXPECT_FALSE(namespaceExists("tavrin-" + name));
    EXPECT_THAT(Sandbox::tool({"list"}).out, Not(HasSubstr(name)));
}

}  // namespace
}  // namespace android::tavrin
