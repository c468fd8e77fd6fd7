// The run deadline on the real daemon: a run held past 10 s is killed, the line answers false,
// the callers waiting behind it are served, and what the killed run would have done never
// reaches the kernel. A run that ends inside the bound is left alone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "Sandbox.h"
#include "TestTime.h"

namespace android::tavrin {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;
using ::testing::HasSubstr;
using ::testing::Not;

class RunDeadlineTest : public SandboxTest {};

constexpr double kDeadline = 10;

// What a loaded machine may add to a bound: 5 s, scaled.
double slack() {
    return 5 * test::timeFactor();
}

double since(Clock::time_point start) {
    return Seconds(Clock::now() - start).count();
}

// Waits until |cmdline| succeeds in the sandbox, at most ten times the slack.
bool waitFor(const Sandbox& sb, const std::string& cmdline) {
    for (int i = 0; i < 100 * slack(); ++i) {
        if (sb.run(cmdline).exitCode == 0) return true;
        usleep(100 * 1000);
    }
    return false;
}

// Waits until the file |path| of the sandbox's root exists, at most ten times the slack.
bool waitForFile(const std::string& path) {
    for (int i = 0; i < 500 * slack(); ++i) {
        if (access(path.c_str(), F_OK) == 0) return true;
        usleep(20 * 1000);
    }
    return false;
}

// The number of times |text| stands in |log|.
size_t count(const std::string& log, const std::string& text) {
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

// The sandbox's xtables lock, held by a process of the test until release() or the end of the
// scope (flock -o: only flock holds it, not its sleep).
class HeldLock {
public:
    HeldLock(const Sandbox& sb, int seconds) : sb_(sb) {
        RunResult held = sb.run("flock -o " + sb.root() + "/xtables.lock sleep " +
                                std::to_string(seconds) + " </dev/null >/dev/null 2>&1 & echo $!");
        pid_ = held.out.substr(0, held.out.find('\n'));
        ok_ = held.exitCode == 0 && !pid_.empty() &&
              waitFor(sb, "! flock -n " + sb.root() + "/xtables.lock true");
    }
    ~HeldLock() { release(); }
    bool ok() const { return ok_; }
    void release() {
        if (pid_.empty()) return;
        sb_.run("kill $(cat /proc/" + pid_ + "/task/*/children) " + pid_ + " 2>/dev/null");
        pid_.clear();
    }

private:
    const Sandbox& sb_;
    std::string pid_;
    bool ok_ = false;
};

// The daemon has a child: a run is under way.
std::string daemonHasChild(const Sandbox& sb) {
    return "grep -q . /proc/$(cat " + sb.root() + "/tavrin.pid)/task/*/children";
}

// The sandbox's `hold 1`: the line's first run waits before it execs its tool. The watcher
// kills it; its line answers false, with the IPv6 half run after it; a caller that needs no
// tool and a dump, both sent while the run is held, are answered once it is killed.
TEST_F(RunDeadlineTest, HeldRunIsKilledAndTheCallersBehindItAreServed) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    ASSERT_TRUE(std::ofstream(sb.root() + "/kill-after") << "hold 1\n");

    Clock::time_point start = Clock::now();
    int reply = -1;
    double answeredAfter = 0;
    std::thread caller([&] {
        reply = sb.ctl("tavrin firewall priority_set_uid 10010");
        answeredAfter = since(start);
    });
    // The held run writes the file as it starts to wait: the deadline runs from about then.
    ASSERT_TRUE(waitForFile(sb.root() + "/kill-after.held"));
    double heldAfter = since(start);
    int second = sb.ctl("tavrin throttle cat modem rx");
    double secondAfter = since(start);
    RunResult dump = Sandbox::tool({"dump", sb.name(), "state"});
    double dumpAfter = since(start);
    caller.join();

    EXPECT_EQ(reply, 1) << sb.log();
    EXPECT_GE(answeredAfter, kDeadline);
    EXPECT_LE(answeredAfter - heldAfter, kDeadline + slack());
    EXPECT_EQ(second, 0);
    EXPECT_EQ(dump.exitCode, 0);
    EXPECT_THAT(dump.out, HasSubstr("priority counters"));
    // Both waited for the kill, and no longer than it took.
    for (double after : {secondAfter, dumpAfter}) {
        EXPECT_GE(after, kDeadline);
        EXPECT_LE(after, answeredAfter + slack());
    }
    EXPECT_THAT(sb.log(), HasSubstr("Run timed out after 10 s: /system/bin/iptables-wrapper-1.0 "
                                    "-w -t filter -I oem_priou"));

    // Released now, the held run is gone: it never execs its tool.
    ASSERT_TRUE(std::ofstream(sb.root() + "/kill-after.release"));
    ASSERT_TRUE(waitFor(sb, "! kill -0 $(cat " + sb.root() + "/kill-after.held) 2>/dev/null"));
    const std::string rule = "--uid-owner 10010";
    EXPECT_THAT(sb.save(Family::V4, "filter"), Not(HasSubstr(rule)));
    EXPECT_THAT(sb.save(Family::V6, "filter"), HasSubstr(rule));
}

// iptables itself waits on the xtables lock: each half of the line is killed in its wait, and
// neither lands once the lock is free.
TEST_F(RunDeadlineTest, RunWaitingOnTheLockIsKilledAndNeverLands) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    HeldLock lock(sb, 60);
    ASSERT_TRUE(lock.ok());

    Clock::time_point start = Clock::now();
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid 10011"), 1) << sb.log();
    double after = since(start);
    EXPECT_GE(after, 2 * kDeadline);
    EXPECT_LE(after, 2 * kDeadline + slack());
    const std::string log = sb.log();
    EXPECT_EQ(count(log, "Run timed out after 10 s: "), 2u) << log;
    EXPECT_THAT(log, HasSubstr("Run timed out after 10 s: /system/bin/ip6tables-wrapper-1.0"));

    lock.release();
    ASSERT_TRUE(waitFor(sb, "flock -n " + sb.root() + "/xtables.lock true"));
    // No run of the line is left to take the lock now free.
    EXPECT_NE(sb.run(daemonHasChild(sb)).exitCode, 0);
    // Nor any process of the sandbox that would still write the rule ("[1]": not this one).
    EXPECT_EQ(sb.run("for p in $(ip netns pids \"$(ip netns identify)\"); do "
                     "tr '\\0' ' ' </proc/$p/cmdline; echo; done 2>/dev/null | "
                     "grep 'uid-owner 1001[1]'")
                      .exitCode,
              1);
    for (Family f : {Family::V4, Family::V6}) {
        EXPECT_THAT(sb.save(f, "filter"), Not(HasSubstr("--uid-owner 10011")));
    }
}

// A run that waits 8 s on the lock, and so ends inside the bound, is not killed.
TEST_F(RunDeadlineTest, RunInsideTheBoundIsNotKilled) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    Clock::time_point start = Clock::now();
    HeldLock lock(sb, 8);
    ASSERT_TRUE(lock.ok());
    EXPECT_EQ(sb.ctl("tavrin firewall priority_set_uid 10012"), 0) << sb.log();
    // The lock was taken after |start|: the run waited for it.
    EXPECT_GE(since(start), 8.0);
    EXPECT_THAT(sb.log(), Not(HasSubstr("Run timed out")));
    for (Family f : {Family::V4, Family::V6}) {
        EXPECT_THAT(sb.save(f, "filter"), HasSubstr("--uid-owner 10012"));
    }
}

}  // namespace
}  // namespace android::tavrin
