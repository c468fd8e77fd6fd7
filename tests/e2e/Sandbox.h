// End-to-end harness: one sandbox ("a device" in a network namespace, made by tools/sandbox)
// running the real daemon, driven with the real tavrinctl, inspected through the kernel's own
// state.
//
// Writing a test: derive the suite from SandboxTest (it skips the test unless run as root), bring
// a sandbox up in the test body and check that it came up:
//
//     class ThrottleTest : public SandboxTest {};
//
//     TEST_F(ThrottleTest, SetAddsRootQdisc) {
//         Sandbox sb;
//         ASSERT_TRUE(sb.ok()) << sb.error();
//         ASSERT_EQ(sb.run("ip link set ccmni0 up").exitCode, 0);
//         EXPECT_EQ(sb.ctl("tavrin throttle set ccmni0 100 200"), 0) << sb.log();
//         EXPECT_THAT(sb.run("tc qdisc show dev ccmni0").out, HasSubstr("htb"));
//     }
//
// Every Sandbox has a name of its own, so tests run in parallel (ctest -j). The sandbox holds
// rndis0 (up, 192.168.42.1/24; the tethered client is 192.168.42.129 on the peer side), ccmni0
// to ccmni2 and wlan0 (down, veth), ifb0 (down), and every pre-existing chain of the platform's
// firewall in both families. A packet from the client leaves a real ARP entry on rndis0:
//
//     sb.client("echo > /dev/udp/192.168.42.1/9");
//
// The tools on PATH inside the sandbox (iptables, ip6tables, their -save and -restore, tc, ip,
// sysctl, tavrinctl, ndc) act on the sandbox only. Files under root() are the device's files:
// root() + "/dev/properties/<key>" holds a published property.
//
// The binary finds tools/sandbox, the daemon and the client through the compile definitions of
// tests/e2e/CMakeLists.txt; the environment variables TAVRIN_SANDBOX, TAVRIN_DAEMON and
// TAVRIN_CTL override them.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace android::tavrin {

enum class Family { V4, V6 };

struct SandboxOptions {
    bool failTools = false;  // every wrapper exits 1
    std::string backend;     // iptables backend, "legacy" or "nft"; empty: the default, legacy
    std::string daemon;      // empty: the built daemon
    // "open" (each wrapper runs its tool), "stock[:13|:14|:15]" (a stock system image's
    // allow-list comes first; refused lines go to root() + "/refused") or "widened[:13|:14|:15]"
    // (that list and docs/ANDROID.md's additions); empty: the default, open.
    std::string wrappers;
};

struct RunResult {
    int exitCode;  // the command's exit status; 128 + the signal when it was killed
    std::string out;
};

class Sandbox {
public:
    // Brings a sandbox up and waits until the daemon serves; ok() tells whether it did.
    explicit Sandbox(SandboxOptions options = {});
    // Tears the sandbox down (down()).
    ~Sandbox();
    Sandbox(const Sandbox&) = delete;
    Sandbox& operator=(const Sandbox&) = delete;

    bool ok() const { return ok_; }
    // What `up` wrote on stderr (empty when it succeeded).
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    // The host root (TAVRIN_HOST_ROOT) of the sandbox; empty when up failed.
    const std::string& root() const { return root_; }

    // Runs `bash -c cmdline` in the device namespace; stderr goes to the test's stderr.
    RunResult run(const std::string& cmdline) const;
    // The same in the peer namespace: the network and the tethered client.
    RunResult client(const std::string& cmdline) const;
    // tavrinctl with the blank-separated words: 0 for true, 1 for false, 2 when no call was made.
    int ctl(const std::string& words) const;

    // The rules of one table as iptables-save or ip6tables-save prints them, without the comment
    // lines and without the packet counters of the chain lines (":INPUT ACCEPT").
    std::string save(Family family, const std::string& table) const;
    // The rule lines of one chain exactly as the tool prints them ("-A oem_priou -m owner ...");
    // nullopt when the chain does not exist.
    std::optional<std::vector<std::string>> chain(Family family, const std::string& table,
                                                  const std::string& chain) const;

    // Stops the daemon and starts it again in the same sandbox; true once it serves again. With
    // |err|, what tools/sandbox writes on stderr goes there instead of to the test's stderr.
    bool restart(std::string* err = nullptr);
    // Stops the daemon; the sandbox stays, and calls then cannot be made.
    bool stop();
    // Removes the sandbox; true when nothing of it is left. The destructor does nothing more.
    bool down();
    // The daemon's log (its stderr), all starts included.
    std::string log() const;

    // Runs tools/sandbox itself with the given arguments and a few lines of stdin; stderr goes
    // to the test's stderr.
    static RunResult tool(const std::vector<std::string>& args, const std::string& input = "");
    // The path of tools/sandbox itself.
    static std::string toolPath();
    // The `up` options naming the daemon and the client under test ("--daemon", path, "--ctl",
    // path), for a test that runs tools/sandbox up or shell itself.
    static std::vector<std::string> programs();

private:
    RunResult exec(const char* where, const std::vector<std::string>& argv) const;

    std::string name_;
    std::string root_;
    std::string error_;
    bool ok_ = false;
    bool down_ = false;
    int teardown_ = 0;  // the watchdog's
};

// A raw connection to the service socket |path|, past the client, whose sends and receives give up
// after |seconds|, so that a call never answered fails the test instead of hanging it; -1 when it
// cannot be made.
int dialService(const std::string& path, int seconds);

// Base of every end-to-end suite: skips its tests unless they run as root.
class SandboxTest : public ::testing::Test {
protected:
    void SetUp() override;
};

}  // namespace android::tavrin
