// Input meant to harm, on a real kernel: command lines holding control characters, sent as one
// call each, and a FIFO planted where the daemon reads a property.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "Sandbox.h"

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

// Before the dispatcher refused them, these answered true: iptables took the word as an
// interface name, iptables-save wrote it verbatim, and a round trip through iptables-restore
// installed the forged lines as rules.
TEST_F(HostileInputTest, ControlCharactersForgeNoRules) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string before = saveAll(sb);
    ASSERT_THAT(before, HasSubstr(":oem_fwd"));

    for (const char* line :
         {"tavrin firewall set_volte_nsiot_firewall x\n-A\tINPUT",
          "tavrin firewall set_udp_forwarding rndis0 cc\n-I\tOUTPUT 192.168.42.129"}) {
        SCOPED_TRACE(line);
        EXPECT_EQ(oneCall(sb, line), 1) << sb.log();
        EXPECT_EQ(saveAll(sb), before);
        ASSERT_EQ(sb.run("iptables-save | iptables-restore && ip6tables-save | ip6tables-restore")
                          .exitCode,
                  0);
        EXPECT_EQ(saveAll(sb), before);
    }
    EXPECT_THAT(sb.log(), HasSubstr("Command contains a control character"));

    // The same client and the same look at the tables see an accepted line's rules.
    EXPECT_EQ(oneCall(sb, "tavrin firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129"), 0)
            << sb.log();
    EXPECT_NE(saveAll(sb), before);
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
        EXPECT_EQ(sb.run("timeout 10 tavrinctl tavrin firewall priority_clear_uid 5").exitCode, 1)
                << sb.log();
    }
    EXPECT_EQ(sb.run("timeout 10 tavrinctl tavrin throttle cat wlan0 tx").exitCode, 0);
    const std::string log = sb.log();
    EXPECT_THAT(log, HasSubstr("ro.build.type: not a regular file, read as unset"));
    // Unset is "user": the failure lines leave the command out.
    EXPECT_THAT(log, HasSubstr("exec() res=0, status=256\n"));
    EXPECT_THAT(log, Not(HasSubstr("for /system/bin/iptables-wrapper-1.0")));
}

}  // namespace
}  // namespace android::tavrin
