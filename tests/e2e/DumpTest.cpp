// The daemon's dump through tools/sandbox dump: the real daemon's own account of the commands it
// served and the state it holds, against what the kernel holds.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <poll.h>
#include <pty.h>
#include <stdint.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../unit/DumpText.h"
#include "Sandbox.h"
#include "TestTime.h"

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

// ---- readers that stall: the dump gets a bounded time in all, and the command behind it waits
// no longer ----

// The bound docs/ANDROID.md gives the whole dump.
constexpr auto kDumpBound = std::chrono::seconds(2);
// The dump's reply: done, or cut by the bound (binder's STATUS_OK, STATUS_TIMED_OUT).
constexpr int32_t kDumped = 0;
constexpr int32_t kCut = -110;

// A descriptor to hand the dump, and what keeps it stalled.
struct Reader {
    int fd = -1;                 // handed to the dump
    int peer = -1;               // the other end, held open (-1 for none)
    std::function<void()> stop;  // ends a draining thread, if any
};

void setNonBlocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

// Writes into |fd| until it takes nothing more, for a while: a pty moves what it holds on to
// its other end as it goes.
void fill(int fd) {
    setNonBlocking(fd, true);
    std::string bytes(4096, 'x');
    for (int quiet = 0; quiet < 3;) {
        bool took = false;
        for (size_t piece : {size_t{4096}, size_t{1}}) {
            while (write(fd, bytes.data(), piece) > 0) took = true;
        }
        quiet = took ? 0 : quiet + 1;
        usleep(50000);
    }
    setNonBlocking(fd, false);
}

// A full pipe whose reader never reads.
Reader fullPipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    fill(fds[1]);
    return {fds[1], fds[0], {}};
}

// A full pipe whose reader takes one byte every 300 ms: room now and then, never enough.
Reader slowPipe() {
    Reader r = fullPipe();
    auto done = std::make_shared<std::atomic<bool>>(false);
    int peer = r.peer;
    std::thread drain([peer, done] {
        char byte;
        while (!*done) {
            usleep(300000);
            if (read(peer, &byte, 1) != 1) break;
        }
    });
    auto shared = std::make_shared<std::thread>(std::move(drain));
    r.stop = [done, shared] {
        *done = true;
        shared->join();
    };
    return r;
}

// A raw pty, full but for a little room (2560 bytes here): poll reports room, and a blocking
// write of more than that waits for every byte.
Reader nearlyFullPty() {
    int master, slave;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    struct termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fill(slave);
    char byte;
    EXPECT_EQ(read(master, &byte, 1), 1);
    usleep(100000);
    return {slave, master, {}};
}

// A stream socket with its queue full; it stays blocking.
Reader fullSocket() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    fill(fds[0]);
    return {fds[0], fds[1], {}};
}

// A regular file: no stall; the dump goes whole.
Reader regularFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    return {fd, -1, {}};
}

// Asks the dump over a new raw connection, handing it |fd|; the connection, or -1.
int askDump(const std::string& socketPath, int fd) {
    // A dump that is never cut fails the test instead of hanging it.
    int sock = dialService(socketPath, 30);
    if (sock < 0) return -1;
    // Request header ("TVRQ", the code "_DMP"), then no arguments.
    const uint32_t request[3] = {0x51525654, 0x5f444d50, 0};
    iovec iov{const_cast<uint32_t*>(request), sizeof(request)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* cmsg = CMSG_FIRSTHDR(&msg);
    cmsg->cmsg_level = SOL_SOCKET;
    cmsg->cmsg_type = SCM_RIGHTS;
    cmsg->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(cmsg), &fd, sizeof(int));
    if (sendmsg(sock, &msg, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(request))) return sock;
    close(sock);
    return -1;
}

// The status of the reply on |sock| (from askDump), which it closes.
int32_t dumpStatus(int sock) {
    if (sock < 0) return INT32_MIN;
    uint32_t reply[2] = {0, 0};
    bool answered = recv(sock, reply, sizeof(reply), 0) == static_cast<ssize_t>(sizeof(reply));
    close(sock);
    return answered ? static_cast<int32_t>(reply[1]) : INT32_MIN;
}

// Asks the dump over a raw connection, handing it |fd|, and gives the reply's status.
int32_t rawDump(const std::string& socketPath, int fd) {
    return dumpStatus(askDump(socketPath, fd));
}

// Lines enough for a dump larger than the room a reader above leaves.
void fillRecent(const Sandbox& sb) {
    std::string lines;
    // Its further words are ignored, and with the filter closed it runs nothing.
    for (int i = 0; i < 32; ++i) {
        lines += "tavrin firewall clear_nsiot_firewall " + std::string(300, 'a') + "\n";
    }
    RunResult r = sb.run("tavrinctl <<'EOF'\n" + lines + "EOF");
    EXPECT_EQ(r.exitCode, 0) << r.out;
}

TEST_F(SandboxDumpTest, ACommandBehindAStalledReaderWaitsNoLongerThanTheBound) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    fillRecent(sb);
    const std::string socketPath =
            sb.root() + "/dev/socket/vendor.ombrel.hardware.tavrin.ITavrins/default";
    const std::string file = sb.root() + "/dump.txt";
    struct Case {
        const char* name;
        std::function<Reader()> make;
        int32_t status;
    };
    const std::vector<Case> cases = {
            {"a full pipe never read", fullPipe, kCut},
            {"a full pipe read a byte at a time", slowPipe, kCut},
            {"a pty with a little room", nearlyFullPty, kCut},
            {"a full socket", fullSocket, kCut},
            {"a regular file", [&] { return regularFile(file); }, kDumped},
    };
    for (const Case& c : cases) {
        Reader reader = c.make();
        ASSERT_GE(reader.fd, 0) << c.name;
        auto start = std::chrono::steady_clock::now();
        std::future<int32_t> dumped =
                std::async(std::launch::async, rawDump, socketPath, reader.fd);
        // The command goes out once the dump has been asked; it is served after it.
        usleep(200000);
        auto sent = std::chrono::steady_clock::now();
        // A command held for good fails the test instead of hanging it.
        EXPECT_EQ(sb.run("timeout " + std::to_string(test::scaledSeconds(30)) +
                         " tavrinctl tavrin throttle cat modem rx")
                          .exitCode,
                  0)
                << c.name;
        auto answered = std::chrono::steady_clock::now();
        EXPECT_EQ(dumped.get(), c.status) << c.name;
        // Generous: before, a pty held the command for as long as it was not read, and a pipe
        // for 10 s a piece.
        EXPECT_LT(answered - sent, kDumpBound + test::scaled(std::chrono::seconds(3))) << c.name;
        EXPECT_LT(answered - start, kDumpBound + test::scaled(std::chrono::seconds(4))) << c.name;
        if (reader.stop) reader.stop();
        close(reader.fd);
        if (reader.peer >= 0) close(reader.peer);
    }
    // The file holds the whole dump.
    RunResult r = sb.run("cat " + file);
    EXPECT_THAT(r.out, HasSubstr("\ntools:\n"));
    EXPECT_THAT(sb.log(), HasSubstr("Dump cut: the reader took "));
}

// Whether the daemon has read everything sent on |sock|: nothing of it is left queued.
bool taken(int sock) {
    int queued = -1;
    return ioctl(sock, SIOCOUTQ, &queued) == 0 && queued == 0;
}

// One process asks eight dumps, each on a connection of its own, into a pipe it never reads:
// the first is cut at the bound and the seven waiting behind it are refused, so a command from
// another process is answered behind that one cut dump, not one each. The seven wait so whether
// they came at once with the first or while it ran, when no thread was free to accept them.
TEST_F(SandboxDumpTest, StalledDumpsOfOneProcessHoldACommandBehindOneBound) {
    constexpr int kDumps = 8;
    for (bool whileTheFirstRuns : {false, true}) {
        SCOPED_TRACE(whileTheFirstRuns ? "the seven sent while the first runs"
                                       : "the eight sent at once");
        Sandbox sb;
        ASSERT_TRUE(sb.ok()) << sb.error();
        fillRecent(sb);
        const std::string socketPath =
                sb.root() + "/dev/socket/vendor.ombrel.hardware.tavrin.ITavrins/default";
        Reader reader = fullPipe();
        int asked[2];
        ASSERT_EQ(pipe2(asked, O_CLOEXEC), 0);
        pid_t dumper = fork();
        if (dumper == 0) {
            int socks[kDumps];
            socks[0] = askDump(socketPath, reader.fd);
            if (whileTheFirstRuns) {
                const auto step = std::chrono::milliseconds(10);
                for (long i = test::scaledPolls(std::chrono::seconds(30), step);
                     i > 0 && !taken(socks[0]); --i) {
                    usleep(std::chrono::microseconds(step).count());
                }
                if (!taken(socks[0])) _exit(101);
            }
            for (int i = 1; i < kDumps; ++i) socks[i] = askDump(socketPath, reader.fd);
            char byte = 0;
            if (write(asked[1], &byte, 1) != 1) _exit(100);
            int cut = 0;
            for (int sock : socks) cut += dumpStatus(sock) == kCut;
            _exit(cut);
        }
        close(asked[1]);
        char byte;
        ASSERT_EQ(read(asked[0], &byte, 1), 1);
        close(asked[0]);
        EXPECT_EQ(sb.run("timeout " + std::to_string(test::scaledSeconds(30)) +
                         " tavrinctl tavrin throttle cat modem rx")
                          .exitCode,
                  0);
        auto count = [](const std::string& text, const std::string& what) {
            size_t n = 0;
            for (size_t at = text.find(what); at != std::string::npos;
                 at = text.find(what, at + 1)) {
                ++n;
            }
            return n;
        };
        // Only the first reached the daemon, and was cut, before the command was answered.
        EXPECT_LE(count(sb.log(), "Dump cut: the reader took "), 1u);
        int status = 0;
        ASSERT_EQ(waitpid(dumper, &status, 0), dumper);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == kDumps) << status;
        const std::string log = sb.log();
        EXPECT_EQ(count(log, "Dump cut: the reader took "), 1u);
        EXPECT_EQ(count(log, "refusing a dump from pid " + std::to_string(dumper) +
                                     ": it was waiting behind one of its process's that was cut"),
                  5u);  // one by one: the first five a minute
        close(reader.fd);
        close(reader.peer);
    }
}

// Through tools/sandbox dump and tavrinctl --dump the daemon writes into their own pipe, never
// into the terminal: a stalled terminal holds up only the client.
TEST_F(SandboxDumpTest, TheClientReadsThroughAPipeOfItsOwn) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    fillRecent(sb);
    Reader pty = nearlyFullPty();
    std::string root = sb.root();
    pid_t child = fork();
    if (child == 0) {
        dup2(pty.fd, STDOUT_FILENO);
        execl(Sandbox::toolPath().c_str(), Sandbox::toolPath().c_str(), "dump", sb.name().c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(500000);
    EXPECT_EQ(sb.ctl("tavrin throttle cat modem rx"), 0);
    // Answered while the client still waits on the terminal, and nothing was cut.
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, WNOHANG), 0);
    EXPECT_THAT(sb.log(), Not(HasSubstr("Dump cut")));
    // Reading the terminal lets the client finish.
    std::string text;
    char buffer[4096];
    setNonBlocking(pty.peer, true);
    for (int i = 0; i < 200 && waitpid(child, &status, WNOHANG) == 0; ++i) {
        while (read(pty.peer, buffer, sizeof(buffer)) > 0) {
        }
        usleep(50000);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    close(pty.fd);
    close(pty.peer);
}

}  // namespace
}  // namespace android::tavrin
