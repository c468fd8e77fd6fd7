/*
 * The reply channel over a real socketpair: the bytes of a reply line, what a missing socket or
 * a vanished peer does, long replies through partial and interrupted writes, and every row of
 * the three handlers' reply forms.
 */
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandController.h"
#include "CommandTest.h"
#include "FakePlatform.h"
#include "Netns.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// A command line split into the writable words a handler takes.
class Words {
public:
    explicit Words(const std::string& line) {
        std::istringstream in(line);
        for (std::string w; in >> w;) words_.push_back(w);
        // A second pass, because growing words_ may move the strings, and a short string commonly
        // keeps its characters inside the object: a pointer taken during the first pass could then
        // dangle.
        for (std::string& w : words_) argv_.push_back(&w[0]);
        argv_.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(words_.size()); }
    char** argv() { return argv_.data(); }

private:
    std::vector<std::string> words_;
    // Points into words_, so the pointers last as long as this object, and a copy of the object
    // would still point into the original's strings.
    std::vector<char*> argv_;
};

int runPlain(CommandDispatch& handler, const std::string& line) {
    Words words(line);
    return handler.runCommand(words.argc(), words.argv());
}

// A reply as it arrives: the text and its zero byte.
std::string wire(const std::string& text) {
    // The zero is appended as a char because a "\0" literal would add nothing. The string counts
    // it, so wire("200 1 0") holds 8 bytes and a comparison fails if the reply lacks its end.
    return text + '\0';
}

// Gives the respondor fds[0] and reads replies from fds[1]. Apart from the long-reply test,
// sending and reading happen in turn on one thread, which works because such short replies fit in
// the socket's buffer; a reply larger than that would block in the send with nobody reading.
class ReplyChannelTest : public FakePlatformTest {
protected:
    static void SetUpTestSuite() { installController(); }

    void SetUp() override {
        FakePlatformTest::SetUp();
        // The stored modem rates outlive a test. Without a fresh ThrottleController, the 1000 and
        // 600 stored by the cat modem test would show up in ThrottleReplyForm, which expects the
        // starting rates, whenever the tests ran in that order.
        gCommandController->throttleController = ThrottleController();
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    }

    void TearDown() override {
        for (int fd : fds) {
            // -1 marks an end that was not opened or that the test closed itself. Closing such a
            // number a second time could hit a descriptor opened since.
            if (fd >= 0) close(fd);
        }
    }

    // Everything written to our end so far.
    std::string received() {
        // Drains the socket until recv gives 0 or -1. MSG_DONTWAIT turns an empty socket into -1
        // instead of a wait, so a missing reply comes back as an empty string. What is returned is
        // consumed: a second call yields just what came after the first.
        std::string bytes;
        char buf[4096];
        ssize_t n;
        while ((n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT)) > 0) bytes.append(buf, n);
        return bytes;
    }

    // Runs |line| through |handler|'s reply form and returns what it sent.
    std::string reply(CommandDispatch& handler, const std::string& line) {
        Words words(line);
        CommandRespondor cli(fds[0], 1);
        // The handler returns 0 for a refused or failed command as well; success and failure
        // differ in the reply text alone. EXPECT rather than ASSERT, since this method returns a
        // value.
        EXPECT_EQ(handler.runCommand(&cli, words.argc(), words.argv()), 0);
        return received();
    }

    int fds[2] = {-1, -1};
};

TEST_F(ReplyChannelTest, ReplyLineEndsWithItsZeroByte) {
    CommandRespondor cli(fds[0], 7);

    FirewallCmd::sendGenericOkFail(&cli, 0);
    std::string ok = received();
    // 3 for the code, 1 for the digit 7, 2 spaces, 26 for the text and 1 for the zero byte make
    // 33.
    EXPECT_EQ(ok.size(), 33u);
    EXPECT_EQ(ok, wire("200 7 Firewall command succeeded"));

    FirewallCmd::sendGenericOkFail(&cli, -1);
    EXPECT_EQ(received(), wire("400 7 Firewall command failed"));
    EXPECT_THAT(fake().logLines(), IsEmpty());
}

TEST_F(ReplyChannelTest, ErrnoFormAddsTheErrnoText) {
    CommandRespondor cli(fds[0], 12);
    errno = ENOENT;

    cli.sendMsg(400, "Failed to set throttle", true);

    EXPECT_EQ(received(), wire("400 12 Failed to set throttle (No such file or directory)"));
}

TEST_F(ReplyChannelTest, NegativeSocketSendsNothingAndSetsEhostunreach) {
    CommandRespondor cli(-1, 7);
    errno = 0;

    cli.sendMsg(200, "hello", false);

    EXPECT_EQ(errno, EHOSTUNREACH);
    // Log lines start with the priority number, and 6 is ANDROID_LOG_ERROR. The line holds the
    // message without the code and command number.
    EXPECT_THAT(fake().logLines(), ElementsAre("6 TavrinRespondor Unable to send msg hello\n"));
}

int gSigpipeCount = 0;
void countSigpipe(int) {
    ++gSigpipeCount;
}

TEST_F(ReplyChannelTest, ClosedPeerFailsWithEpipeAndRestoresTheSigpipeAction) {
    struct sigaction counting = {};
    counting.sa_handler = countSigpipe;
    sigemptyset(&counting.sa_mask);
    struct sigaction original = {};
    // Writing to a stream whose peer is closed raises SIGPIPE. With this handler in place, a
    // signal that gets through is counted instead of ending the process, and the handler's address
    // shows later whether sendMsg put the action back.
    ASSERT_EQ(sigaction(SIGPIPE, &counting, &original), 0);
    close(fds[1]);
    fds[1] = -1;
    gSigpipeCount = 0;

    CommandRespondor cli(fds[0], 7);
    cli.sendMsg(200, "hello", false);

    struct sigaction after = {};
    // One call reads the action sendMsg left behind and reinstates the one from before the test,
    // ahead of the expectations.
    sigaction(SIGPIPE, &original, &after);
    EXPECT_EQ(gSigpipeCount, 0);
    EXPECT_EQ(after.sa_handler, countSigpipe);
    EXPECT_THAT(fake().logLines(), ElementsAre("6 TavrinRespondor write error (Broken pipe)\n",
                                               "6 TavrinRespondor Unable to send msg hello\n"));
}

// An empty handler and not SIG_IGN: an ignored signal does not interrupt a blocked write, and the
// default action of SIGUSR1 would end the process.
void ignoreSignal(int) {}

TEST_F(ReplyChannelTest, LongReplyArrivesWholeThroughPartialAndInterruptedWrites) {
    // A small send buffer makes the write block; signals without SA_RESTART then cut it short
    // (a partial count) or interrupt it (EINTR) until everything is through.
    int sndbuf = 4096;
    ASSERT_EQ(setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)), 0);
    struct sigaction interrupting = {};
    interrupting.sa_handler = ignoreSignal;
    sigemptyset(&interrupting.sa_mask);
    struct sigaction original = {};
    ASSERT_EQ(sigaction(SIGUSR1, &interrupting, &original), 0);

    // 1048576 bytes, far more than the send buffer holds even after Linux doubles the 4096 asked
    // for, so the writer must wait for the reader many times. The whole reply is 6 + 1048576 + 1 =
    // 1048583 bytes.
    const std::string message(1 << 20, 'x');
    std::atomic<bool> done{false};
    // The send needs a thread of its own: it blocks until this thread reads, so done on one thread
    // it would not finish.
    std::thread writer([&] {
        CommandRespondor cli(fds[0], 3);
        cli.sendMsg(200, message.c_str(), false);
        done = true;
    });

    std::string got;
    char buf[1024];
    for (;;) {
        // Aimed at the writer, so poll and read below are not interrupted. The handle stays valid
        // until join, even once the thread function has returned.
        if (!done) pthread_kill(writer.native_handle(), SIGUSR1);
        struct pollfd p = {fds[1], POLLIN, 0};
        if (poll(&p, 1, 50) > 0) {
            ssize_t n = read(fds[1], buf, sizeof(buf));
            if (n <= 0) break;
            got.append(buf, n);
        } else if (done) {
            // fds[0] stays open, so no end-of-file arrives; an idle poll with the writer finished
            // ends the loop instead.
            break;
        }
    }
    // Join before restoring the action: a signal still pending for the writer could otherwise meet
    // the default action and end the process.
    writer.join();
    sigaction(SIGUSR1, &original, nullptr);

    // Compared inside EXPECT_TRUE so that a mismatch prints a byte count and not two strings of a
    // megabyte.
    EXPECT_TRUE(got == wire("200 3 " + message)) << "received " << got.size() << " bytes";
    EXPECT_THAT(fake().logLines(), IsEmpty());
}

// The cat replies of 4294967295 are the stored -1 read as an unsigned 32-bit number, while the
// same number given to set is refused as a rate.
TEST_F(ReplyChannelTest, ThrottleReplyForm) {
    ThrottleCmd throttle;
    const struct {
        const char* line;
        std::string reply;
    } cases[] = {
            {"throttle", "500 1 Missing argument"},
            {"throttle cat wlan0", "500 1 Usage: throttle cat <interface> <rx|tx>"},
            {"throttle cat wlan0 up", "500 1 Usage: throttle cat <interface> <rx|tx>"},
            {"throttle cat modem rx tx", "500 1 Usage: throttle cat <interface> <rx|tx>"},
            // The stored rates start at -1.
            {"throttle cat modem rx", "200 1 4294967295"},
            {"throttle cat modem tx", "200 1 4294967295"},
            {"throttle set ccmni0 100",
             "500 1 Usage: throttle set <interface> <rx_kbps> <tx_kbps>"},
            {"throttle set ccmni0 -1 -1", "200 1 Interface throttling set"},
            {"throttle get wlan0 rx", "500 1 Unknown throttle cmd"},
            // A word that is not what it claims makes the line malformed; nothing runs.
            {"throttle set if1 100 100",
             "500 1 Usage: throttle set <interface> <rx_kbps> <tx_kbps>"},
            {"throttle set ccmni0 1000 4294967295",
             "500 1 Usage: throttle set <interface> <rx_kbps> <tx_kbps>"},
            {"throttle set modem 0x10 1",
             "500 1 Usage: throttle set <interface> <rx_kbps> <tx_kbps>"},
            {"throttle cat ccmni0123456789A rx", "500 1 Usage: throttle cat <interface> <rx|tx>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake().reset();
        EXPECT_EQ(reply(throttle, c.line), wire(c.reply));
        // rfind with position 0 is a starts-with test. A 500 answer must have run no tool; the 200
        // rows are not held to that, since a set runs tc.
        if (c.reply.rfind("500", 0) == 0) {
            EXPECT_THAT(fake().execLines(), IsEmpty());
        }
    }

    fake().reset();
    EXPECT_EQ(reply(throttle, "throttle cat wlan0 tx"), wire("200 1 0"));
    EXPECT_THAT(fake().logLines(), ElementsAre("4 TavrinThrottle getInterfaceTxThrottle wlan0"));
}

TEST_F(ReplyChannelTest, ThrottleSetFailuresAnswer400WithErrno) {
    ThrottleCmd throttle;
    // argv[2] is the verb after the tool and the object, as in "qdisc add". The deletions of the
    // reset succeed, and the first add gives 2 as the result of the run itself, with a zero
    // status.
    fake().execHandler = [](const std::vector<std::string>& argv) -> ExecResult {
        return {argv[2] == "add" ? 2 : 0, 0};
    };
    std::string answer = reply(throttle, "throttle set ccmni0 -1 500");
    EXPECT_THAT(answer, StartsWith("400 1 Failed to set throttle ("));
    EXPECT_THAT(answer, EndsWith(std::string(")") + '\0'));
}

TEST_F(ReplyChannelTest, CatModemReportsTheRatesOfTheLastSetEvenWhenItFailed) {
    // A private namespace has no ccmni interfaces of its own, so the set finds no modem up and
    // fails whatever the machine has.
    ScopedNetns netns;
    TAVRIN_REQUIRE_NETNS(netns);
    ThrottleCmd throttle;

    errno = 0;
    std::string answer = reply(throttle, "throttle set modem 1000 600");
    EXPECT_THAT(answer, StartsWith("400 1 Failed to set modem throttle ("));

    // The rates are stored regardless of the outcome, so cat answers 200 with them after a set
    // that answered 400.
    EXPECT_EQ(reply(throttle, "throttle cat modem rx"), wire("200 1 1000"));
    EXPECT_EQ(reply(throttle, "throttle cat modem tx"), wire("200 1 600"));
}

TEST_F(ReplyChannelTest, NetworkReplyForm) {
    NetworkCmd network;
    const struct {
        const char* line;
        std::string reply;
        // Tool runs expected, which separates a command refused beforehand (0) from one carried
        // out (10).
        size_t runs;
    } cases[] = {
            {"network", "500 1 Missing argument", 0},
            {"network route enable wlan0 ccmni0 10.1.0.0/16 100 2", "500 1 Unknown network command",
             0},
            {"network forward enable wlan0 ccmni0 10.1.0.0/16 100", "500 1 Missing argument", 0},
            {"network forward enable wlan0 ccmni0 10.1.0.0/16 100 2",
             "200 1 network command success", 10},
            {"network forward enable wlan.0 ccmni0 10.1.0.0/16 100 2",
             "400 1 network command failed", 0},
            {"network forward enable wlan0 ccmni0 10.1.0.0/16 local 2",
             "400 1 network command failed", 0},
            {"network forward enable wlan0 ccmni0 10.1.0.0/16 100 7",
             "400 1 network command failed", 0},
            {"network forward enable wlan0 ccmni0 help 100 2", "400 1 network command failed", 0},
            {"network forward enable wlan0 if3 10.1.0.0/16 100 2", "400 1 network command failed",
             0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake().reset();
        EXPECT_EQ(reply(network, c.line), wire(c.reply));
        EXPECT_EQ(fake().execCalls.size(), c.runs);
    }

    fake().reset();
    fake().pushExecResult({0, exitStatus(1)});
    EXPECT_EQ(reply(network, "network forward disable wlan0 ccmni0 10.1.0.0/16 100 2"),
              wire("400 1 network command failed"));
}

// The replies are compared byte for byte, so a change to a usage text has to be made in this table
// too. The rows have the wrong number of words or a name the reply form does not know.
TEST_F(ReplyChannelTest, FirewallReplyFormRefusesMalformedCommands) {
    FirewallCmd firewall;
    const struct {
        const char* line;
        std::string reply;
    } cases[] = {
            {"firewall", "500 1 Missing command"},
            {"firewall set_udp_forwarding rndis0 ccmni1",
             "500 1 Usage: firewall set_udp_forwarding internalInterface externalInterface ipAddr"},
            {"firewall clear_udp_forwarding rndis0",
             "500 1 Usage: firewall clear_udp_forwarding internalInterface externalInterface"},
            {"firewall get_usb_client", "500 1 Usage: firewall get_usb_client interface"},
            {"firewall set_volte_nsiot_firewall",
             "500 1 Usage: firewall set_volte_nsiot_firewall <interface>"},
            {"firewall clear_volte_nsiot_firewall ccmni0 x",
             "500 1 Usage: firewall clearVolteNsiotFirewall <interface>"},
            {"firewall set_plmn_iface_rule ccmni 3",
             "500 1 Usage: firewall set_plmn_iface_rule <channel> <mask> <allow|deny>"},
            {"firewall set_interface_for_chain_rule wlan0 dozable",
             "500 1 Usage: firewall set_interface_for_chain_rule <interface> <dozable|powersave> "
             "<allow|deny>"},
            {"firewall priority_set_uid", "500 1 Usage: firewall priority_set_uid <uid>"},
            {"firewall priority_clear_uid 1 2", "500 1 Usage: firewall priority_clear_uid <uid>"},
            {"firewall priority_clear_uid_all 1", "500 1 Usage: firewall priority_clear_all"},
            {"firewall priority_set_toup 10.0.0.1 80 10.0.0.2 443",
             "500 1 Usage: firewall priority_set_toup <src_ip> <src_port> <dst_ip, <dst_port>, "
             "<protocol>"},
            {"firewall priority_clear_toup 10.0.0.1",
             "500 1 Usage: firewall priority_clear_toup <src_ip> <src_port> <dst_ip, <dst_port>, "
             "<protocol>"},
            {"firewall priority_clear_toup_all x", "500 1 Usage: firewall priority_clear_toup_all"},
            // Forms that only the plain form knows.
            {"firewall set_uid_fw_rule 1000 mobile deny", "500 1 Unknown firewall command"},
            {"firewall clear_fw_chain oem_cta_all", "500 1 Unknown firewall command"},
            {"firewall set_nfqueue_fw_rule 1000 add", "500 1 Unknown firewall command"},
            {"firewall priority_set_uid.2 1000", "500 1 Unknown firewall command"},
            {"firewall priority_clear_toup_all.1", "500 1 Unknown firewall command"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        fake().reset();
        EXPECT_EQ(reply(firewall, c.line), wire(c.reply));
        EXPECT_THAT(fake().execLines(), IsEmpty());
    }
}

// A word that is not what it claims fails the operation before anything runs: 400.
TEST_F(ReplyChannelTest, FirewallReplyFormAnswersARefusedWordAsAFailure) {
    FirewallCmd firewall;
    // These lines have the right number of words, hence 400 and not 500. Among them, 4294967296 is
    // one past the largest 32-bit number, ccmni0123456789A has 16 characters where Linux allows an
    // interface name 15, and a final + is the iptables wildcard for names.
    for (const char* line : {
                 "firewall set_udp_forwarding rndis0 cc+ 192.168.42.129",
                 "firewall clear_udp_forwarding rndis0 cc+",
                 "firewall get_usb_client +",
                 "firewall set_volte_nsiot_firewall +",
                 "firewall clear_volte_nsiot_firewall +",
                 "firewall priority_set_uid u10123",
                 "firewall priority_clear_uid 4294967296",
                 "firewall priority_set_toup localhost none none none tcp",
                 "firewall priority_set_toup none 1:65535 none none tcp",
                 "firewall set_plmn_iface_rule ccmni 0x10 deny",
                 "firewall set_volte_nsiot_firewall ccmni0123456789A",
         }) {
        SCOPED_TRACE(line);
        fake().reset();
        EXPECT_EQ(reply(firewall, line), wire("400 1 Firewall command failed"));
        EXPECT_THAT(fake().events, IsEmpty());
    }
}

// The reply form calls the plain form's operation with the same arguments: the runs match, and
// the reply is 200 exactly when the plain form's result is 0. |undo| brings the state back
// between the two, for the operations that keep some.
TEST_F(ReplyChannelTest, FirewallReplyFormCallsThePlainFormsOperations) {
    FirewallCmd firewall;
    const struct {
        const char* line;
        const char* undo;
    } cases[] = {
            {"firewall set_udp_forwarding rndis0 ccmni1 192.168.42.129", nullptr},
            {"firewall clear_udp_forwarding rndis0 ccmni1", nullptr},
            {"firewall get_usb_client rndis0", nullptr},
            {"firewall set_nsiot_firewall and more", "firewall clear_nsiot_firewall"},
            {"firewall clear_nsiot_firewall", nullptr},
            {"firewall set_volte_nsiot_firewall ccmni0",
             "firewall clear_volte_nsiot_firewall ccmni0"},
            {"firewall clear_volte_nsiot_firewall ccmni0", nullptr},
            {"firewall set_plmn_iface_rule ccmni 3 deny", nullptr},
            {"firewall set_interface_for_chain_rule wlan0 dozable allow", nullptr},
            {"firewall priority_set_uid 1000", "firewall priority_clear_uid 1000"},
            {"firewall priority_clear_uid 1000", nullptr},
            {"firewall priority_clear_uid_all", nullptr},
            {"firewall priority_set_toup 10.0.0.1 80 10.0.0.2 443 tcp",
             "firewall priority_clear_toup 10.0.0.1 80 10.0.0.2 443 tcp"},
            {"firewall priority_clear_toup 10.0.0.1 80 10.0.0.2 443 tcp", nullptr},
            {"firewall priority_clear_toup_all", nullptr},
    };
    // Each command is tried with its runs all succeeding and then all exiting with 1, so that both
    // reply texts can be met.
    for (bool fail : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.line) + (fail ? " (runs fail)" : ""));
            auto script = [fail](const std::vector<std::string>&) -> ExecResult {
                return {0, fail ? exitStatus(1) : 0};
            };
            fake().reset();
            fake().execHandler = script;
            std::string answer = reply(firewall, c.line);
            // Copied before the undo, whose runs would otherwise be recorded among the command's
            // own.
            std::vector<std::string> replyRuns = fake().execLines();
            if (c.undo != nullptr) runPlain(firewall, c.undo);

            fake().reset();
            fake().execHandler = script;
            int result = runPlain(firewall, c.line);
            std::vector<std::string> plainRuns = fake().execLines();
            if (c.undo != nullptr) runPlain(firewall, c.undo);

            EXPECT_THAT(replyRuns, ElementsAreArray(plainRuns));
            EXPECT_EQ(answer, wire(result == 0 ? "200 1 Firewall command succeeded"
                                               : "400 1 Firewall command failed"));
        }
    }
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
