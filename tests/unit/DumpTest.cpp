/*
 * The service's dump, called as the binder library calls it, on a memory file: after a known
 * sequence of command lines, each section says what they did.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <log/log.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../../tools/tavrinctl/DumpSections.h"
#include "BlockedThread.h"
#include "CommandTest.h"
#include "DumpText.h"
#include "ServerState.h"
#include "ServiceStats.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::HasSubstr;

constexpr char kIpt[] = "/system/bin/iptables-wrapper-1.0";

// Each test sends command lines through dispatch(), has the service write its dump, and compares
// the result section by section. dump() gives the raw text, sections() splits and masks it, and
// runsOf() supplies run counts from the fake's own record, so that the daemon's bookkeeping is
// checked against an independent count.
class DumpTest : public CommandTest {
protected:
    // The controller holder and gToolStats outlive a test, so whatever an earlier test left in
    // them is put back here. SetUpTestSuite() has set gCommandController by then. The records are
    // cleared last, so runs recorded by the earlier steps do not enter a test's counts. The -1
    // limits are the ones the fresh-state test expects to read.
    void SetUp() override {
        CommandTest::SetUp();
        resetServerState(gCommandController->firewallController);
        gCommandController->throttleController.modemRxKbps = -1;
        gCommandController->throttleController.modemTxKbps = -1;
        gToolStats.clear();
        fake().clearRecords();
    }

    // Returns all that the service wrote for |args|. STATUS_OK is expected in every case, so
    // asking for help or naming an unknown section must succeed too. A test of a failing dump has
    // to call service.dump() itself.
    std::string dump(std::vector<const char*> args = {}) {
        // A memory file takes the whole text before anything is read; a pipe could fill up and
        // block the dump, as the reading starts only after it returns.
        int fd = memfd_create("dump", MFD_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(STATUS_OK, service.dump(fd, args.data(), static_cast<uint32_t>(args.size())));
        std::string text;
        char buf[4096];
        // Writing has left the file offset at the end; without going back, the first read would
        // return 0 and the text would be empty.
        lseek(fd, 0, SEEK_SET);
        // Appended by length, because the buffer has no terminator and a zero byte in the text
        // must survive.
        for (ssize_t n; (n = read(fd, buf, sizeof(buf))) > 0;) text.append(buf, n);
        close(fd);
        return text;
    }

    // The sections of a dump by name, each as its lines after the "name:" line, with clock
    // readings and durations masked.
    static std::map<std::string, std::vector<std::string>> sections(const std::string& text) {
        std::map<std::string, std::vector<std::string>> out;
        std::istringstream in(text);
        std::string current;
        for (std::string line; std::getline(in, line);) {
            // A section starts at a line that has no leading blank and ends in ':', so "state:"
            // opens "state", while "  nsiot firewall: open" stays content.
            if (!line.empty() && line[0] != ' ' && line.back() == ':') {
                current = line.substr(0, line.size() - 1);
                // Creates the entry at once, so that a section without lines still appears among
                // the names.
                out[current];
                continue;
            }
            // Lines before the first section header land under the empty name, where a test that
            // compares the list of names would notice them.
            out[current].push_back(maskedDumpLine(line));
        }
        return out;
    }

    // The runs the fake recorded of the wrapper at |path|.
    size_t runsOf(const std::string& path) const {
        size_t n = 0;
        // The comparison adds 1 for a match and 0 otherwise.
        for (const ExecCall& call : fake().execCalls) n += call.argv[0] == path;
        return n;
    }
};

// Eight lines cover the ways a line can end: success, a failed run, refusal before any handler,
// and refusal by the handler. The sections are then compared whole, so an extra or missing line
// fails as well.
TEST_F(DumpTest, SectionsSayWhatAKnownSequenceDid) {
    fake().interfaceUp["ccmni0"] = true;
    EXPECT_TRUE(dispatch("tavrin firewall priority_set_uid 10010"));
    EXPECT_TRUE(dispatch("tavrin firewall priority_set_uid.2 10020"));
    // One queued result makes one run of the next command fail. The other eight of its nine runs
    // still take place, the reply is false, and the state section nevertheless shows the flag as
    // open.
    fake().pushExecResult(ExecResult::exited(1));
    EXPECT_FALSE(dispatch("tavrin firewall set_nsiot_firewall"));
    EXPECT_FALSE(dispatch("shell firewall set_nsiot_firewall"));
    EXPECT_TRUE(dispatch("tavrin throttle set modem 1000 500"));
    EXPECT_FALSE(dispatch("tavrin firewall nosuch"));
    EXPECT_FALSE(dispatch("tavrin\tfirewall"));
    EXPECT_FALSE(dispatch("tavrin firewall"));

    auto s = sections(dump());
    // The counts add up to the eight lines: 2 + 1 + 1 + 1 + 1 + 1 + 1. The two refused ones are
    // the wrong program word and the tab. "tavrin firewall" and "tavrin firewall nosuch" did reach
    // the handler and have rows of their own, and the group form ".2" is counted under ".N".
    EXPECT_EQ(std::vector<std::string>({
                      "  8 lines served",
                      "  command                                     count    false    slowest",
                      "  (refused)                                       2        2 T",
                      "  firewall set_nsiot_firewall                     1        1 T",
                      "  firewall priority_set_uid                       1        0 T",
                      "  firewall priority_set_uid.N                     1        0 T",
                      "  firewall                                        1        1 T",
                      "  firewall (unknown)                              1        1 T",
                      "  throttle set                                    1        0 T",
              }),
              s["commands"]);

    // Taken from the fake instead of being written out. It can stand for the throttle line's run
    // count because that line is the only one here that runs tc. The padding below right-aligns it
    // in three columns, so it must have at most three digits.
    const std::string tc = std::to_string(runsOf("/system/bin/tc-wrapper-1.0"));
    EXPECT_EQ(std::vector<std::string>({
                      "  the latest 32 lines, oldest first",
                      "  TIME true    2 runs T  tavrin firewall priority_set_uid 10010",
                      "  TIME true    6 runs T  tavrin firewall priority_set_uid.2 10020",
                      "  TIME false   9 runs T  tavrin firewall set_nsiot_firewall",
                      "      failed: exit 1: /system/bin/iptables-wrapper-1.0 -w -t filter -I "
                      "oem_data -p udp --dport 53 -j DROP",
                      "  TIME false   0 runs T  shell firewall set_nsiot_firewall",
                      "  TIME true  " + std::string(3 - tc.size(), ' ') + tc +
                              " runs T  tavrin throttle set modem 1000 500",
                      "  TIME false   0 runs T  tavrin firewall nosuch",
                      "  TIME false   0 runs T  tavrin\\x09firewall",
                      "  TIME false   0 runs T  tavrin firewall",
              }),
              s["recent"]);

    // The plain uid command raises only the ungrouped counter and the ".2" form only that of group
    // 2; the total takes in both, 1 + 1 = 2. A total above 0 is what turns ack prioritisation to
    // 0.
    EXPECT_EQ(std::vector<std::string>({
                      "  nsiot firewall: open",
                      "  volte nsiot firewall: closed",
                      "  priority counters: uid 1, five-tuple 0, total 2",
                      "  booster group 1: uid 0, five-tuple 0",
                      "  booster group 2: uid 1, five-tuple 0",
                      "  booster group 3: uid 0, five-tuple 0",
                      "  booster group 4: uid 0, five-tuple 0",
                      "  ack prioritisation: 0 (priority total above 0)",
                      "  modem throttle: rx 1000 kbps, tx 500 kbps",
              }),
              s["state"]);

    // Every run the fake saw, per wrapper; the one failure is iptables'.
    auto row = [&](const char* tool, const char* path, int failed) {
        char text[128];
        // Both durations are expected in every row, whatever its run count, since the masked "T T"
        // is fixed here.
        snprintf(text, sizeof(text), "  %-10s %8zu %8d T T", tool, runsOf(path), failed);
        return std::string(text);
    };
    EXPECT_EQ(std::vector<std::string>({
                      "  tool           runs   failed     median    slowest",
                      row("iptables", kIpt, 1),
                      row("ip6tables", "/system/bin/ip6tables-wrapper-1.0", 0),
                      row("tc", "/system/bin/tc-wrapper-1.0", 0),
                      row("ip", "/system/bin/ip-wrapper-1.0", 0),
                      row("ndc", "/system/bin/ndc-wrapper-1.0", 0),
                      "  (median of the latest 256 runs; a silent probe's refusal is no failure)",
              }),
              s["tools"]);
    // Without this, the comparisons above would also hold if the throttle command had run nothing.
    EXPECT_NE("0", tc);

    // Stops the test here on a wrong size, as the lines below index into the section.
    ASSERT_EQ(3u, s["service"].size());
    EXPECT_THAT(s["service"][0], HasSubstr("interface: vendor.ombrel.hardware.tavrin.ITavrins "
                                           "version 1 hash "));
    EXPECT_EQ("  build type: (unset)", s["service"][1]);
    // Seconds into the test program.
    EXPECT_EQ("  uptime: 0h00m0", s["service"][2].substr(0, 16));
    // The 16 characters compared above already fix the tens of seconds at 0. Two more leave room
    // for one digit and a unit, so the test expects to run within the first ten seconds.
    EXPECT_EQ(18u, s["service"][2].size());
}

// Relies on SetUp() for the fresh values, then changes the flag and the counters that the sequence
// test leaves alone.
TEST_F(DumpTest, StateOfAFreshProcessAndOfTheOtherFlag) {
    auto fresh = sections(dump({"state"}));
    EXPECT_EQ("  nsiot firewall: closed", fresh["state"][0]);
    EXPECT_EQ("  priority counters: uid 0, five-tuple 0, total 0", fresh["state"][2]);
    EXPECT_EQ("  ack prioritisation: 1 (priority total 0 or below)", fresh["state"][7]);
    EXPECT_EQ("  modem throttle: rx -1 kbps, tx -1 kbps", fresh["state"][8]);

    EXPECT_TRUE(dispatch("tavrin firewall set_volte_nsiot_firewall ccmni0"));
    EXPECT_TRUE(dispatch("tavrin firewall priority_set_toup.4 10.0.0.1 none none none udp"));
    // Counted against the ungrouped uid counter, 0 - 1 = -1, while the five-tuple set above stands
    // in group 4. The total is therefore 1 - 1 = 0.
    EXPECT_TRUE(dispatch("tavrin firewall priority_clear_uid 1"));
    auto s = sections(dump({"state"}));
    EXPECT_EQ("  volte nsiot firewall: open", s["state"][1]);
    // A clear of nothing takes the counter below zero: the dump shows it as the daemon has it.
    EXPECT_EQ("  priority counters: uid -1, five-tuple 0, total 0", s["state"][2]);
    EXPECT_EQ("  booster group 4: uid 0, five-tuple 1", s["state"][6]);
}

TEST_F(DumpTest, ArgumentsSelectSectionsAndTheHelpListsThem) {
    auto all = sections(dump());
    std::vector<std::string> names;
    for (const auto& [name, lines] : all) names.push_back(name);
    EXPECT_EQ(std::vector<std::string>({"commands", "recent", "service", "state", "tools"}), names);
    // tavrinctl refuses any other word before it calls.
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(kDumpSections));

    const std::string help = dump({"-h"});
    EXPECT_EQ(0u, help.find("usage: dumpsys vendor.ombrel.hardware.tavrin.ITavrins/default [-h] "
                            "[SECTION...]\n"));
    for (const std::string& name : names) EXPECT_THAT(help, HasSubstr("\n  " + name + " "));
    EXPECT_EQ(help, dump({"state", "--help"}));

    auto two = sections(dump({"tools", "state"}));
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ(all["state"], two["state"]);
    EXPECT_EQ(1u, two.count("tools"));
    // In the order asked, each once; all of them in their own order when none is named.
    for (const auto& [args, heads] :
         std::vector<std::pair<std::vector<const char*>, std::vector<std::string>>>{
                 {{"state", "recent"}, {"state:", "recent:"}},
                 {{"tools", "service", "tools"}, {"tools:", "service:"}},
                 {{}, {"service:", "commands:", "recent:", "state:", "tools:"}}}) {
        std::vector<std::string> shown;
        std::istringstream in(dump(args));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line[0] != ' ') shown.push_back(line);
        }
        EXPECT_EQ(heads, shown) << ::testing::PrintToString(args);
    }

    // Nothing of the state for a wrong word, which comes back escaped.
    const std::string wrong = dump({"state", "nosuch\x1b[2J"});
    EXPECT_EQ(0u, wrong.find("unknown section \"nosuch\\x1b[2J\"\nusage: "));
    EXPECT_THAT(wrong, ::testing::Not(HasSubstr("nsiot")));

    // A long word comes back cut, escapes and all: the text stays smaller than the dump.
    const std::string huge(60000, '\x01');
    std::string kept;
    for (int i = 0; i < 64; ++i) kept += "\\x01";
    const std::string cut = dump({huge.c_str()});
    EXPECT_EQ(0u, cut.find("unknown section \"" + kept + "... (60000 bytes)\"\nusage: "));
    EXPECT_LT(cut.size(), dump().size());
}

TEST_F(DumpTest, RecentLinesAreTheLatestCutAndEscaped) {
    for (int i = 0; i < 40; ++i) dispatch("tavrin throttle cat wlan" + std::to_string(i) + " rx");
    // Words after this subcommand are ignored, and with the filter closed it runs nothing.
    EXPECT_TRUE(dispatch("tavrin firewall clear_nsiot_firewall " + std::string(300, 'x')));
    EXPECT_FALSE(dispatch(std::string("tavrin throttle cat \\\x7f\xc3\xa9 rx\0 tail", 33)));

    auto recent = sections(dump({"recent"}))["recent"];
    ASSERT_EQ(33u, recent.size());
    EXPECT_EQ("  TIME true    0 runs T  tavrin throttle cat wlan10 rx", recent[1]);
    EXPECT_EQ("  TIME true    0 runs T  tavrin throttle cat wlan39 rx", recent[30]);
    // 200 bytes of the line, then its whole length; the backslash is escaped too.
    EXPECT_EQ("  TIME true    0 runs T  tavrin firewall clear_nsiot_firewall " +
                      std::string(163, 'x') + "... (337 bytes)",
              recent[31]);
    // Every byte as the dispatcher received it, the zero byte included.
    EXPECT_EQ("  TIME false   0 runs T  tavrin throttle cat \\x5c\\x7f\\xc3\\xa9 rx\\x00 tail",
              recent[32]);
}

// Three kinds of failure, an exit status, a signal and a program that did not start, each have
// their own wording in the recent section.
TEST_F(DumpTest, FailedRunsBeyondTheFirstFourAreCounted) {
    fake().execHandler = [](const std::vector<std::string>&) { return ExecResult::exited(2); };
    EXPECT_FALSE(dispatch("tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2"));
    fake().execHandler = [](const std::vector<std::string>&) { return ExecResult::killed(9); };
    EXPECT_FALSE(dispatch("tavrin firewall priority_set_uid 7"));
    fake().execHandler = nullptr;
    // A single result is queued, so only the first of this command's two runs fails and one
    // failure line is expected.
    fake().pushExecResult(ExecResult::notStarted());
    EXPECT_FALSE(dispatch("tavrin firewall clear_fw_chain oem_cta_all"));

    auto recent = sections(dump({"recent"}))["recent"];
    // The heading, then 1 + 4 + 1 lines for the forward command, 1 + 2 for the uid command and 1 +
    // 1 for the chain command: 12.
    ASSERT_EQ(12u, recent.size());
    EXPECT_EQ(
            "  TIME false  10 runs T  tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 "
            "100 2",
            recent[1]);
    EXPECT_EQ("      failed: exit 2: /system/bin/ndc-wrapper-1.0 ipfwd enable ipsec", recent[2]);
    EXPECT_EQ(
            "      failed: exit 2: /system/bin/iptables-wrapper-1.0 -w -t filter -I oem_fwd -i "
            "wlan0 -o ccmni0 -j ACCEPT",
            recent[5]);
    // Ten runs failed and four are listed, which leaves six.
    EXPECT_EQ("      and 6 more failed runs", recent[6]);
    EXPECT_EQ("  TIME false   2 runs T  tavrin firewall priority_set_uid 7", recent[7]);
    EXPECT_EQ(
            "      failed: signal 9: /system/bin/iptables-wrapper-1.0 -w -t filter -I "
            "oem_priou -m owner --uid-owner 7 -j MARK --or-mark 0x80000000",
            recent[8]);
    EXPECT_EQ("  TIME false   2 runs T  tavrin firewall clear_fw_chain oem_cta_all", recent[10]);
    EXPECT_EQ("      failed: not started (-1): /system/bin/iptables-wrapper-1.0 -w -F oem_cta_all",
              recent[11]);
}

// tc's runner asks for no wait status, and the routine returns it instead: its failures read as
// every other tool's.
TEST_F(DumpTest, EveryToolsFailureIsDecodedAlike) {
    const struct {
        ExecResult result;
        const char* shown;
    } kCases[] = {
            {ExecResult::exited(1), "exit 1"},
            {ExecResult::killed(9), "signal 9"},
            {ExecResult::notStarted(), "not started (-1)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.shown);
        fake().pushExecResult(c.result);
        dispatch("tavrin throttle set wlan0 -1 -1");
        fake().pushExecResult(c.result);
        dispatch("tavrin firewall clear_fw_chain oem_cta_all");
        auto recent = sections(dump({"recent"}))["recent"];
        ASSERT_GE(recent.size(), 4u);
        EXPECT_EQ(std::string("      failed: ") + c.shown +
                          ": /system/bin/tc-wrapper-1.0 qdisc del dev wlan0 root",
                  recent[recent.size() - 3]);
        EXPECT_EQ(std::string("      failed: ") + c.shown +
                          ": /system/bin/iptables-wrapper-1.0 -w -F oem_cta_all",
                  recent.back());
    }
}

TEST_F(DumpTest, SilentProbesAreRunsButNoFailures) {
    fake().execHandler = [](const std::vector<std::string>&) { return ExecResult::exited(1); };
    // A fresh controller's start-up: the hook set-up's unhooking, flushing and deleting go
    // silently; its creation and jump, and the three runs that rebuild oem_data, do not.
    CommandController controller;
    fake().execHandler = nullptr;
    const ToolCounts& v4 = gToolStats.counts(Tool::kIptables);
    EXPECT_EQ(8u, v4.runs);
    EXPECT_EQ(5u, v4.failures);
}

// Calls the service directly, because the dump() helper expects success and a file it can read
// back.
TEST_F(DumpTest, AReaderThatHasGoneGetsNothingAndTheDaemonGoesOn) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    // With the read end closed first, a write fails with EPIPE and raises SIGPIPE, whose default
    // action ends the process. Reaching the dispatch at the end shows that the process survived.
    close(fds[0]);
    EXPECT_EQ(STATUS_FAILED_TRANSACTION, service.dump(fds[1], nullptr, 0));
    // The descriptor stays the caller's: the service does not close it, even on failure.
    close(fds[1]);
    EXPECT_TRUE(dispatch("tavrin throttle cat wlan0 rx"));
}

// A reader that takes nothing: the dump is cut at its deadline, and the thread's signals are
// as they were, whether it blocked the deadline's signal or not: nothing left pending to
// interrupt a later call, the timer gone.
TEST_F(DumpTest, ACutDumpLeavesTheThreadsSignalsAsItFoundThem) {
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC | O_NONBLOCK));
    const std::string fill(PIPE_BUF, 'x');
    while (write(fds[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(0, fcntl(fds[1], F_SETFL, 0));
    for (bool blocked : {true, false}) {
        SCOPED_TRACE(blocked ? "SIGURG blocked" : "SIGURG unblocked");
        sigset_t urg;
        sigemptyset(&urg);
        sigaddset(&urg, SIGURG);
        sigset_t before;
        ASSERT_EQ(0, pthread_sigmask(blocked ? SIG_BLOCK : SIG_UNBLOCK, &urg, &before));

        EXPECT_EQ(STATUS_TIMED_OUT, service.dump(fds[1], nullptr, 0));

        sigset_t after;
        pthread_sigmask(SIG_SETMASK, nullptr, &after);
        EXPECT_EQ(blocked, sigismember(&after, SIGURG) == 1);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(0, sigismember(&pending, SIGURG));
        // A later wait, open to the signal, runs out uninterrupted: none pending, no timer.
        sigset_t open = after;
        sigdelset(&open, SIGURG);
        const struct timespec wait = {0, 200000000};
        EXPECT_EQ(0, ppoll(nullptr, 0, &wait, &open)) << strerror(errno);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(dispatch("tavrin throttle cat wlan0 rx"));
}

// Whether |signal| waits for thread |tid|, sent to it and not yet taken.
bool signalPending(pid_t tid, int signal) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigPnd:", 0) != 0) continue;
        return (std::stoull(line.substr(7), nullptr, 16) >> (signal - 1) & 1) != 0;
    }
    return false;
}

// The interrupt's handler is the dump's only while it writes: after a cut dump, SIGURG's
// disposition is what it was, and one sent from outside to a thread blocked in a read does not
// interrupt it.
TEST_F(DumpTest, AnOutsideSigurgInterruptsNoOtherBlockingCall) {
    struct sigaction before;
    ASSERT_EQ(0, sigaction(SIGURG, nullptr, &before));
    int full[2];
    ASSERT_EQ(0, pipe2(full, O_CLOEXEC | O_NONBLOCK));
    const std::string fill(PIPE_BUF, 'x');
    while (write(full[1], fill.data(), fill.size()) > 0) {
    }
    ASSERT_EQ(0, fcntl(full[1], F_SETFL, 0));
    EXPECT_EQ(STATUS_TIMED_OUT, service.dump(full[1], nullptr, 0));
    close(full[0]);
    close(full[1]);

    struct sigaction after;
    ASSERT_EQ(0, sigaction(SIGURG, nullptr, &after));
    EXPECT_EQ(before.sa_handler, after.sa_handler);
    // The C library's own SA_RESTORER aside.
    EXPECT_EQ(before.sa_flags & (SA_RESTART | SA_SIGINFO),
              after.sa_flags & (SA_RESTART | SA_SIGINFO));

    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    std::atomic<pid_t> readerTid{0};
    ssize_t got = 0;
    int error = 0;
    std::thread reader([&] {
        readerTid = threadId();
        char byte;
        got = read(fds[0], &byte, 1);
        error = errno;
    });
    while (readerTid == 0 || !blockedIn(readerTid, SYS_read)) std::this_thread::yield();
    ASSERT_EQ(0, syscall(SYS_tgkill, getpid(), readerTid.load(), SIGURG));
    // Written once the signal has been taken (or discarded): a byte already there would end the
    // read before an interruption could show.
    while (signalPending(readerTid, SIGURG)) std::this_thread::yield();
    ASSERT_EQ(1, write(fds[1], "x", 1));
    reader.join();
    EXPECT_EQ(1, got) << strerror(error);
    close(fds[0]);
    close(fds[1]);
}

// The dispatcher's lock and the bookkeeping's own: these run under TSan too.
class DumpDispatchTest : public DumpTest {};

TEST_F(DumpDispatchTest, LinesFromManyThreadsAreAllCounted) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    // The refused lines log outside the command lock, where the fake's capture may not go.
    __android_log_set_logger([](const struct __android_logger_data*, const char*) {});
    std::atomic<bool> done{false};
    // Dumps while the callers are still dispatching, so that reading the counts and the recent
    // lines overlaps with writing them.
    std::thread dumper([&] {
        while (!done) EXPECT_THAT(dump({"commands", "recent"}), HasSubstr("recent:\n"));
    });
    std::vector<std::thread> callers;
    for (int t = 0; t < kThreads; ++t) {
        callers.emplace_back([&] {
            for (int i = 0; i < kLines; ++i) {
                // Refused lines are counted without the command lock, the others under it.
                bool reply = false;
                service.dispatchTavrinCmd(i % 2 ? "shell x" : "tavrin throttle cat wlan0 rx",
                                          &reply);
            }
        });
    }
    for (std::thread& t : callers) t.join();
    // Set only after the callers have ended, so the dumper keeps going as long as lines may
    // arrive.
    done = true;
    dumper.join();

    auto s = sections(dump({"commands", "recent"}));
    // 4 threads with 200 lines each make 800; odd numbers send the refused line and even ones the
    // accepted line, 400 of each. A lost update would show as a smaller count.
    EXPECT_THAT(s["commands"],
                ::testing::ElementsAre(
                        "  800 lines served",
                        "  command                                     count    false    slowest",
                        "  (refused)                                     400      400 T",
                        "  throttle cat                                  400        0 T"));
    // The heading and the 32 lines that are kept.
    EXPECT_EQ(33u, s["recent"].size());
}

TEST_F(DumpDispatchTest, WaitsForTheRunningCommandAndShowsIt) {
    std::atomic<pid_t> dumperTid{0};
    std::atomic<bool> dumped{false};
    std::string text;
    std::thread dumper;
    // Runs inside dispatch(), while the command is still in progress, which is the moment at which
    // the dump has to be made to wait.
    fake().execHandler = [&](const std::vector<std::string>&) {
        // The command makes two runs, but only the first may start the dumper: the thread stays
        // joinable until the join below, and assigning over a joinable thread would end the
        // process.
        if (dumperTid == 0 && !dumper.joinable()) {
            dumper = std::thread([&] {
                dumperTid = threadId();
                text = dump({"recent"});
                dumped = true;
            });
            // Holds the run until the dumper sleeps on the lock. If the dump did not wait,
            // |dumped| ends the loop instead, so the test fails on the text below and does not
            // hang.
            while (!dumped && (dumperTid == 0 || !sleepsOnLock(dumperTid))) {
                std::this_thread::yield();
            }
        }
        return ExecResult{0, 0};
    };
    EXPECT_TRUE(dispatch("tavrin firewall priority_set_uid 10010"));
    // The join must come before |text| is read, as the dumper writes it without a lock.
    dumper.join();
    // The entry carries its reply and both runs, so the dump was taken after the command had
    // finished, not in the middle of it.
    EXPECT_THAT(sections(text)["recent"],
                ::testing::ElementsAre("  the latest 32 lines, oldest first",
                                       "  TIME true    2 runs T  tavrin firewall priority_set_uid "
                                       "10010"));
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
