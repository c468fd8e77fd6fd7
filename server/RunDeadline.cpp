/*
 * The deadline of a tool run: one watcher thread for the whole process.
 */
#define LOG_TAG "TavrinIptables"

#include "RunDeadline.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <log/log.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "ServiceStats.h"

namespace android {
namespace tavrin {

namespace {

constexpr int64_t kDeadlineNs = int64_t{kRunDeadlineSeconds} * 1000000000;
constexpr int64_t kNever = INT64_MAX;

class RunWatcher {
public:
    RunWatcher() {
        pthread_condattr_t attr;
        pthread_condattr_init(&attr);
        pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
        pthread_cond_init(&wake_, &attr);
        pthread_condattr_destroy(&attr);
        // Blocks every signal, as the thread's mask starts from its creator's: no handler of
        // the process, nor a signal meant for a serving thread, ever lands here.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &old);
        pthread_t thread;
        int err = pthread_create(&thread, nullptr, loop, this);
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        if (err != 0) {
            ALOGE("Run deadline not kept, no watcher thread: %s", strerror(err));
            return;
        }
        pthread_detach(thread);
    }

    void arm() {
        pthread_mutex_lock(&mutex_);
        startNs_ = now_();
        armed_ = true;
        killed_ = false;
        // Deadlines only grow, so a watcher asleep until an earlier one looks again in time.
        if (wakeAtNs_ > startNs_ + kDeadlineNs) pthread_cond_signal(&wake_);
        pthread_mutex_unlock(&mutex_);
    }

    bool disarm() {
        pthread_mutex_lock(&mutex_);
        armed_ = false;
        bool late = now_() - startNs_ >= kDeadlineNs;
        pthread_mutex_unlock(&mutex_);
        return late;
    }

    void setClock(int64_t (*now)()) {
        pthread_mutex_lock(&mutex_);
        now_ = now != nullptr ? now : steadyNowNs;
        // Its planned wake was of the other clock.
        pthread_cond_signal(&wake_);
        pthread_mutex_unlock(&mutex_);
    }

    void wake() {
        pthread_mutex_lock(&mutex_);
        pthread_cond_signal(&wake_);
        pthread_mutex_unlock(&mutex_);
    }

private:
    static void* loop(void* self) {
        static_cast<RunWatcher*>(self)->serve();
        return nullptr;
    }

    // The kill is made with the lock held: the run's own thread cannot disarm and start the
    // next run meanwhile, so the only child in sight is the late run's.
    void serve() {
        pthread_mutex_lock(&mutex_);
        for (;;) {
            int64_t t = now_();
            if (armed_ && !killed_ && t - startNs_ >= kDeadlineNs) {
                killed_ = true;
                killChildrenOf(getpid());
                continue;
            }
            wakeAtNs_ = armed_ && !killed_ ? startNs_ + kDeadlineNs : kNever;
            if (wakeAtNs_ == kNever) {
                pthread_cond_wait(&wake_, &mutex_);
                continue;
            }
            // The wait is on the monotonic clock, whatever clock the deadline is measured by.
            int64_t at = steadyNowNs() + (wakeAtNs_ - t);
            struct timespec ts = {static_cast<time_t>(at / 1000000000),
                                  static_cast<long>(at % 1000000000)};
            pthread_cond_timedwait(&wake_, &mutex_, &ts);
        }
    }

    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake_;
    int64_t (*now_)() = steadyNowNs;
    bool armed_ = false;
    bool killed_ = false;
    int64_t startNs_ = 0;
    int64_t wakeAtNs_ = kNever;  // when the watcher next looks by itself
};

// Made with the first run and never destroyed: its thread serves until the process ends.
RunWatcher& watcher() {
    static RunWatcher* w = new RunWatcher();
    return *w;
}

// The parent pid of |pid| as /proc/PID/stat gives it, or -1.
int parentOf(int pid) {
    char path[32];
    snprintf(path, sizeof(path), "/proc/%d/stat", pid);
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    // The name in parentheses may hold anything, blanks and ')' included: the fields follow
    // the last ')'.
    const char* rest = strrchr(buf, ')');
    int ppid = -1;
    if (rest == nullptr || sscanf(rest + 1, " %*c %d", &ppid) != 1) return -1;
    return ppid;
}

}  // namespace

void runDeadlineArm() {
    watcher().arm();
}

bool runDeadlineDisarm() {
    return watcher().disarm();
}

int killChildrenOf(int parent) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return 0;
    int killed = 0;
    while (struct dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || parentOf(static_cast<int>(pid)) != parent) continue;
        int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pidfd < 0) {
            // A kernel without pidfds: the pid is signalled as it was found.
            if (errno == ENOSYS && kill(static_cast<pid_t>(pid), SIGKILL) == 0) ++killed;
            continue;
        }
        if (parentOf(static_cast<int>(pid)) == parent &&
            syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0) {
            ++killed;
        }
        close(pidfd);
    }
    closedir(proc);
    return killed;
}

namespace testing {

void setRunClock(int64_t (*now)()) {
    watcher().setClock(now);
}

void wakeRunWatcher() {
    watcher().wake();
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
