/*
 * Runs that outlast the run deadline, without waiting for it: a clock of the test's own stands
 * for the deadline's, and a run moves it on. A run that never ends by itself is a real child of
 * the test process, which only the watcher's kill can end.
 */
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "RecordingPlatform.h"
#include "RunDeadline.h"

namespace android {
namespace tavrin {
namespace testing {

// The deadline's clock for the scope of one test; it starts at 0 and moves only when told.
class DeadlineClock {
public:
    DeadlineClock() {
        now_ = 0;
        setRunClock(read);
    }
    ~DeadlineClock() { setRunClock(nullptr); }
    DeadlineClock(const DeadlineClock&) = delete;
    DeadlineClock& operator=(const DeadlineClock&) = delete;

    // Moves the clock on and lets the watcher look at once.
    void advance(int64_t ms) {
        now_ += ms * 1000000;
        wakeRunWatcher();
    }

private:
    static int64_t read() { return now_.load(); }
    static inline std::atomic<int64_t> now_{0};
};

// A run that ends by itself |ms| after it started, with exit status 0.
inline ExecResult runFor(DeadlineClock& clock, int64_t ms) {
    clock.advance(ms);
    return ExecResult::exited(0);
}

// A child of the test that sleeps until it is killed, or the test process ends (it dies with
// its parent); -1 when it cannot be started.
inline pid_t startSleeper() {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() == parent) execlp("sleep", "sleep", "600", nullptr);
        _exit(127);
    }
    return pid;
}

// A run that never ends by itself: a child (sleep) that the watcher must kill once the clock is
// past the deadline. The result holds the child's wait status as waitpid gave it. A child still
// alive after a generous bound (a minute, times TAVRIN_TEST_TIME_FACTOR) is killed here, and the
// test fails.
inline ExecResult runUntilKilled(DeadlineClock& clock) {
    pid_t pid = startSleeper();
    if (pid < 0) {
        ADD_FAILURE() << "cannot start sleep";
        return ExecResult::notStarted();
    }
    clock.advance(int64_t{kRunDeadlineSeconds} * 1000);
    const char* factorText = getenv("TAVRIN_TEST_TIME_FACTOR");
    double factor = factorText != nullptr ? atof(factorText) : 1;
    int64_t polls = static_cast<int64_t>(60 * 100 * (factor >= 1 ? factor : 1));
    int status = 0;
    for (int64_t i = 0; waitpid(pid, &status, WNOHANG) == 0; ++i) {
        if (i == polls) {
            ADD_FAILURE() << "the watcher did not kill the run's child";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        struct timespec tick = {0, 10000000};
        nanosleep(&tick, nullptr);
    }
    return {0, status};
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
