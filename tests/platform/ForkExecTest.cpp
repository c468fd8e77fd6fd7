#include <android/log.h>
#include <errno.h>
#include <forkexecwrap/forkexecwrap.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "PlatformTestSupport.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

constexpr int kUntouched = 0x5a5a;

int runArgs(std::vector<std::string> args, int* status, int logTarget) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    return android_fork_execvp_ext(static_cast<int>(argv.size()), argv.data(), status, false,
                                   logTarget, false, nullptr, nullptr, 0);
}

int runShell(const std::string& script, int* status, int logTarget = LOG_NONE) {
    return runArgs({"/bin/sh", "-c", script}, status, logTarget);
}

// The lines |script| logs with log target 1; it must exit 0.
std::vector<std::string> loggedLines(const std::string& script) {
    LogCapture log;
    int status = kUntouched;
    EXPECT_EQ(runShell(script, &status, LOG_ALOG), 0) << script;
    EXPECT_EQ(status, 0) << script;
    return log.texts("sh");
}

TEST(ForkExecTest, StoresTheRawWaitStatus) {
    struct Case {
        const char* script;
        int status;
    } cases[] = {
            {"exit 0", 0},
            {"exit 1", 256},
            {"exit 255", 0xff00},
            {"kill -KILL $$", SIGKILL},
            {"kill -TERM $$", SIGTERM},
    };
    for (const auto& c : cases) {
        int status = kUntouched;
        EXPECT_EQ(runShell(c.script, &status), 0) << c.script;
        EXPECT_EQ(status, c.status) << c.script;
    }
}

// Every signal is blocked around the clone and each handled one reset in the child: the program
// must still start with the caller's own mask and ignored signals, and no handler of ours.
TEST(ForkExecTest, ChildGetsTheCallersSignalStateWithoutItsHandlers) {
    struct sigaction handled {
    }, ignored{}, oldHandled{}, oldIgnored{};
    handled.sa_handler = [](int) {};
    ignored.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGUSR1, &handled, &oldHandled), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignored, &oldIgnored), 0);
    sigset_t blocked, oldMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGHUP);
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &oldMask), 0);

    LogCapture log;
    int status = kUntouched;
    EXPECT_EQ(runArgs({"/bin/cat", "/proc/self/status"}, &status, LOG_ALOG), 0);
    EXPECT_EQ(status, 0);

    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGUSR1, &oldHandled, nullptr);
    sigaction(SIGUSR2, &oldIgnored, nullptr);

    auto bit = [](int sig) { return 1ull << (sig - 1); };
    auto field = [&log](const std::string& name) {
        for (const std::string& line : log.texts("cat")) {
            if (line.rfind(name + ":", 0) == 0)
                return std::stoull(line.substr(name.size() + 1), nullptr, 16);
        }
        ADD_FAILURE() << "no " << name << " line";
        return ~0ull;
    };
    unsigned long long parentMask = 0;
    for (int sig = 1; sig < 64; ++sig) {
        if (sigismember(&oldMask, sig) == 1) parentMask |= bit(sig);
    }
    EXPECT_EQ(field("SigBlk"), parentMask | bit(SIGHUP));
    EXPECT_NE(field("SigIgn") & bit(SIGUSR2), 0u);
    EXPECT_EQ(field("SigCgt"), 0u);
}

TEST(ForkExecTest, WithoutStatusOnlyACleanExitIsZero) {
    EXPECT_EQ(runShell("exit 0", nullptr), 0);
    EXPECT_EQ(runShell("exit 1", nullptr), 256);
    EXPECT_EQ(runShell("kill -KILL $$", nullptr), SIGKILL);
}

TEST(ForkExecTest, UnrunnableProgramFailsToStart) {
    TempRoot root;
    writeFile(root / "plain", "#!/bin/sh\nexit 0\n", 0644);
    struct Case {
        std::string program;
        int err;
    } cases[] = {{"/nonexistent/program", ENOENT}, {root / "plain", EACCES}};
    for (const auto& c : cases) {
        LogCapture log;
        int status = kUntouched;
        errno = 0;
        EXPECT_EQ(runArgs({c.program}, &status, LOG_ALOG), -1) << c.program;
        EXPECT_EQ(errno, c.err) << c.program;
        EXPECT_EQ(status, kUntouched) << c.program;
        EXPECT_EQ(log.texts("forkexecwrap"),
                  std::vector<std::string>{"cannot execute " + c.program + ": " + strerror(c.err)});
        EXPECT_EQ(runArgs({c.program}, nullptr, LOG_NONE), -1) << c.program;
    }
}

TEST(ForkExecTest, LogTargetCopiesOutputLineByLineOrDiscardsIt) {
    setenv("FORKEXEC_TEST_VALUE", "from the parent", 1);
    const std::string script =
            "echo one; echo \"$FORKEXEC_TEST_VALUE\"; echo oops >&2; printf 'no newline'";
    {
        LogCapture log;
        int status = kUntouched;
        ASSERT_EQ(runShell(script, &status, LOG_ALOG), 0);
        EXPECT_EQ(status, 0);
        std::vector<std::string> lines = log.texts("sh");
        std::sort(lines.begin(), lines.end());
        EXPECT_EQ(lines,
                  (std::vector<std::string>{"from the parent", "no newline", "one", "oops"}));
        for (const auto& line : log.lines()) EXPECT_EQ(line.priority, ANDROID_LOG_INFO);
    }
    {
        LogCapture log;
        int status = kUntouched;
        ASSERT_EQ(runShell(script, &status, LOG_NONE), 0);
        EXPECT_EQ(status, 0);
        EXPECT_TRUE(log.lines().empty());
    }
    unsetenv("FORKEXEC_TEST_VALUE");
}

// The lines are the output split at its newlines whatever its writes were: a zero byte keeps
// the rest of its line (shown as "\0"), a line of exactly 1024 bytes whose newline comes in a
// later write is one line, and a long line arriving in one write is cut into pieces of 1024 as
// one arriving in several is.
TEST(ForkExecTest, OutputLinesDoNotDependOnHowTheChildWrote) {
    const std::string script =
            "printf 'a\\0b\\n'; "
            "head -c 1024 /dev/zero | tr '\\0' x; sleep 0.2; echo; "
            "head -c 2050 /dev/zero | tr '\\0' y; echo; "
            "printf 'tail\\0'";
    EXPECT_EQ(loggedLines(script),
              (std::vector<std::string>{"a\\0b", std::string(1024, 'x'), std::string(1024, 'y'),
                                        std::string(1024, 'y'), "yy", "tail\\0"}));
}

// Megabytes from writers on both streams at once, a line a write: a reader that stopped reading
// while the child blocks on a full terminal would never return.
TEST(ForkExecTest, MegabytesOnBothStreamsDoNotDeadlock) {
    const std::string script =
            "{ head -c 2000000 /dev/zero | tr '\\0' x; echo; } | fold -w 100 >&2 & "
            "{ head -c 2000000 /dev/zero | tr '\\0' y; echo; } | fold -w 100; wait";
    std::vector<std::string> lines = loggedLines(script);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(100, 'x')), 20000);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), std::string(100, 'y')), 20000);
    EXPECT_EQ(lines.size(), 40000u);

    int status = kUntouched;
    EXPECT_EQ(runShell(script, &status, LOG_NONE), 0);
    EXPECT_EQ(status, 0);
}

// As on a device, stdout and stderr are one pseudo-terminal (stdin is not), so the lines keep
// the order they were written in; it is raw, so each line holds the bytes the program wrote,
// a carriage return included and none added.
TEST(ForkExecTest, OutputIsOneRawTerminal) {
    const std::string script =
            "[ -t 1 ] && [ -t 2 ] && ! [ -t 0 ] && tty <&2 | cut -c1-9; "
            "echo one; echo two >&2; printf 'cr\\r\\n'; echo three";
    EXPECT_EQ(loggedLines(script),
              (std::vector<std::string>{"/dev/pts/", "one", "two", "cr\r", "three"}));
}

// What a child wrote just before it exited is logged although nobody had read it yet, the
// unterminated last line included.
TEST(ForkExecTest, OutputLeftUnreadAtExitIsLogged) {
    EXPECT_EQ(loggedLines("head -c 3000 /dev/zero | tr '\\0' z; exec true"),
              (std::vector<std::string>{std::string(1024, 'z'), std::string(1024, 'z'),
                                        std::string(952, 'z')}));
}

// A process the child leaves behind holds the terminal open after the child's exit, idle or
// writing without end: the call returns with the child's status and its lines while that
// process still runs.
TEST(ForkExecTest, ProcessLeftBehindHoldingTheTerminalKeepsNoCallerWaiting) {
    for (const char* straggler : {"sleep 1000", "yes"}) {
        LogCapture log;
        int status = kUntouched;
        std::string script = std::string(straggler) + " & echo \"pid $!\"; exit 3";
        ASSERT_EQ(runShell(script, &status, LOG_ALOG), 0) << straggler;
        EXPECT_EQ(status, 3 << 8) << straggler;
        pid_t pid = 0;
        for (const std::string& line : log.texts("sh")) {
            if (line.rfind("pid ", 0) == 0) pid = std::stoi(line.substr(4));
        }
        ASSERT_GT(pid, 0) << straggler;
        // "yes" may already have ended on its next write to the closed terminal.
        if (strcmp(straggler, "yes") != 0) {
            EXPECT_EQ(kill(pid, 0), 0) << straggler;
        }
        kill(pid, SIGKILL);
    }
}

// The device path is run from the host root, and the program still sees the device path as
// its argv[0] (read back from its own /proc cmdline).
TEST(ForkExecTest, DeviceBinPathRunsFromTheHostRoot) {
    TempRoot root;
    ASSERT_EQ(mkdir((root / "system").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root / "system/bin").c_str(), 0755), 0);
    ASSERT_EQ(symlink("/bin/sh", (root / "system/bin/sh-wrapper-1.0").c_str()), 0);

    LogCapture log;
    int status = kUntouched;
    ASSERT_EQ(runArgs({"/system/bin/sh-wrapper-1.0", "-c", "tr '\\0' ' ' </proc/$$/cmdline"},
                      &status, LOG_ALOG),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(log.texts("sh-wrapper-1.0"),
              std::vector<std::string>{
                      "/system/bin/sh-wrapper-1.0 -c tr '\\0' ' ' </proc/$$/cmdline "});

    status = kUntouched;
    EXPECT_EQ(runArgs({"/system/bin/missing-wrapper-1.0"}, &status, LOG_NONE), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
