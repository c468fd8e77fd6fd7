/*
 * Runs one program and waits for it.
 *
 * The child is made with vfork(): it borrows the parent's memory, stack included, until it has
 * exec'd, which costs no page-table copy however large the daemon is, and the parent thread
 * waits meanwhile. Sharing memory means no handler of the parent may ever run in the child, so
 * the parent blocks every signal around the clone, and the child resets each handled signal to
 * its default before it restores the mask and execs. The child only makes raw system calls and
 * never returns.
 *
 * The child's stdout and stderr are one pseudo-terminal, as the device library gives it: the
 * caller opens /dev/ptmx, the child opens the slave before it execs, and the caller reads the
 * master. The terminal is raw, so the log holds the program's bytes as written (no "\r" added
 * before each newline). The caller returns once the child is reaped and what it wrote is read: a
 * process it left behind holding the terminal keeps no caller waiting.
 *
 * Host mapping: a program path beginning with "/system/bin/" is executed from
 * $TAVRIN_HOST_ROOT/system/bin/; argv[0] and the log keep the device path.
 *
 * A program that cannot be executed (missing, not executable) is a failure to start: the
 * result is -1 with errno set, and nothing is stored in the status.
 */
#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <forkexecwrap/forkexecwrap.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "HostRoot.h"

extern char** environ;

namespace {

constexpr const char* kTag = "forkexecwrap";
constexpr const char kDeviceBin[] = "/system/bin/";
// Longer lines are logged in pieces of this size.
constexpr size_t kMaxLogLine = 1024;
constexpr long kKernelSigsetSize = sizeof(uint64_t);
// How often the child's exit is looked for when no pidfd tells it (descriptors ran out).
constexpr int kExitCheckMs = 50;
// The most a terminal holds of its output (the kernel's buffers are smaller), and so of what a
// child that has exited can have left unread.
constexpr size_t kDrainLimit = 256 * 1024;

struct ChildArgs {
    const char* path;
    char** argv;
    int stdinFd;           // >= 3
    const char* terminal;  // the slave's path: the child's stdout and stderr
    const sigset_t* mask;
    int errorFd;  // close-on-exec: the child writes its errno here when it cannot exec
    // The signals with a handler (bit n-1 for signal n), or ~0 when unknown: then the child asks
    // the kernel about each signal.
    uint64_t caught;
};

// The kernel's own layout, so the child needs no library wrapper.
struct KernelSigaction {
    uintptr_t handler;
    unsigned long flags;
    uintptr_t restorer;
    uint64_t mask;
};

__attribute__((noreturn, no_sanitize("address", "thread", "undefined"))) void childFail(
        const ChildArgs* args) {
    int err = errno;
    syscall(SYS_write, args->errorFd, &err, sizeof(err));
    for (;;) syscall(SYS_exit_group, 127);
}

__attribute__((noreturn, no_sanitize("address", "thread", "undefined"))) void childMain(
        const ChildArgs* args) {
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sig == SIGKILL || sig == SIGSTOP) continue;
        if ((args->caught & (uint64_t{1} << (sig - 1))) == 0) continue;
        if (args->caught == ~uint64_t{0}) {
            KernelSigaction old;
            if (syscall(SYS_rt_sigaction, sig, nullptr, &old, kKernelSigsetSize) != 0) continue;
            if (old.handler == reinterpret_cast<uintptr_t>(SIG_DFL) ||
                old.handler == reinterpret_cast<uintptr_t>(SIG_IGN)) {
                continue;
            }
        }
        KernelSigaction dfl{reinterpret_cast<uintptr_t>(SIG_DFL), 0, 0, 0};
        syscall(SYS_rt_sigaction, sig, &dfl, nullptr, kKernelSigsetSize);
    }
    // Opened here, as the device library does: the slave is the child's alone.
    long tty = syscall(SYS_openat, AT_FDCWD, args->terminal, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0 && tty < 3) tty = syscall(SYS_fcntl, tty, F_DUPFD_CLOEXEC, 3);
    if (tty < 0) childFail(args);
    const long targets[3] = {args->stdinFd, tty, tty};
    for (int fd = 0; fd < 3; ++fd) {
        if (syscall(SYS_dup3, targets[fd], fd, 0) < 0) childFail(args);
    }
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, args->mask, nullptr, kKernelSigsetSize);
    syscall(SYS_execve, args->path, args->argv, environ);
    childFail(args);
}

// The process's caught signals, from the kernel's own summary: three system calls instead of a
// question per signal in the child. ~0 when it cannot be read.
uint64_t caughtSignals() {
    uint64_t caught = ~uint64_t{0};
    int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return caught;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof(buf) - 1);
    close(fd);
    if (n <= 0) return caught;
    buf[n] = '\0';
    const char* line = strstr(buf, "\nSigCgt:");
    if (line == nullptr) return caught;
    char* end = nullptr;
    errno = 0;
    unsigned long long mask = strtoull(line + sizeof("\nSigCgt:") - 1, &end, 16);
    if (errno == 0 && end != line + sizeof("\nSigCgt:") - 1) caught = mask;
    return caught;
}

// The file to execute: the host copy of a device path, or a name looked up in PATH.
std::string resolve(const char* program) {
    if (strncmp(program, kDeviceBin, sizeof(kDeviceBin) - 1) == 0) {
        return android::host::hostPath(program);
    }
    if (strchr(program, '/') != nullptr) return program;
    const char* path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string candidate = dirs.substr(start, end - start);
        candidate = (candidate.empty() ? "." : candidate) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return program;
}

// Moves |fd| above the standard descriptors, so the child's dup3 calls cannot clobber it.
int highFd(int fd) {
    if (fd < 0 || fd >= 3) return fd;
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    close(fd);
    return moved;
}

// One line of output, or one piece of a long one, written as it is: a formatted message would be
// cut at 1023 characters, and a zero byte would end it, so a zero byte shows as "\0".
void logOutput(const char* tag, const char* data, size_t size) {
    std::string text;
    text.reserve(size);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\0') {
            text += "\\0";
        } else {
            text += data[i];
        }
    }
    __android_log_write(ANDROID_LOG_INFO, tag, text.c_str());
}

// The child's output cut into log lines. A line longer than kMaxLogLine is logged in pieces of
// that size; a piece is split off only once more of its line has come, so how the writes fell
// never changes the lines. Without a tag the output is discarded.
class LineLog {
public:
    explicit LineLog(const char* tag) : tag_(tag) {}

    void add(const char* data, size_t size) {
        if (tag_ == nullptr) return;
        pending_.append(data, size);
        size_t start = 0;
        for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
            for (; nl - start > kMaxLogLine; start += kMaxLogLine) {
                logOutput(tag_, pending_.data() + start, kMaxLogLine);
            }
            logOutput(tag_, pending_.data() + start, nl - start);
        }
        for (; pending_.size() - start > kMaxLogLine; start += kMaxLogLine) {
            logOutput(tag_, pending_.data() + start, kMaxLogLine);
        }
        pending_.erase(0, start);
    }

    // The last, unterminated line.
    void finish() {
        if (!pending_.empty()) logOutput(tag_, pending_.data(), pending_.size());
        pending_.clear();
    }

private:
    const char* tag_;
    std::string pending_;
};

// Whether the child has exited; it stays waitable.
bool childExited(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid;
}

// One read of the terminal into |log|: the count read, 0 or -1 at its end (EIO once no process
// holds the slave), on an error, or with nothing waiting on a non-blocking descriptor.
ssize_t readInto(int master, LineLog* log) {
    char chunk[4096];
    ssize_t n;
    do {
        n = read(master, chunk, sizeof(chunk));
    } while (n < 0 && errno == EINTR);
    if (n > 0) log->add(chunk, static_cast<size_t>(n));
    return n;
}

// Copies what the child writes on |master| into |log| until the child has exited and its output
// is read. The terminal's end comes when the last process holding the slave closes it; one the
// child left behind may hold it for ever, so once the child has exited the rest is read without
// waiting (the kernel hands over what the child wrote before it exited) and the copy ends.
void copyOutput(int master, pid_t pid, LineLog* log) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    pollfd pfds[2] = {{master, POLLIN, 0}, {pidfd, POLLIN, 0}};
    for (bool open = true; open;) {
        int ready = poll(pfds, 2, pidfd >= 0 ? -1 : kExitCheckMs);
        if (ready < 0 && errno != EINTR) break;
        if (ready >= 0 && (pfds[1].revents != 0 || ready == 0) && childExited(pid)) {
            fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
            // Bounded: what is left behind may go on writing.
            for (size_t drained = 0; drained < kDrainLimit;) {
                ssize_t n = readInto(master, log);
                if (n <= 0) break;
                drained += static_cast<size_t>(n);
            }
            break;
        }
        if (ready > 0 && pfds[0].revents != 0) open = readInto(master, log) > 0;
    }
    log->finish();
    if (pidfd >= 0) close(pidfd);
}

// The child's terminal: the master, raw, with |slave| set to the slave's path; -1 with errno.
int openTerminal(char* slave, size_t size) {
    int master = highFd(open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (master < 0) return -1;
    termios raw{};
    bool ok = unlockpt(master) == 0 && ptsname_r(master, slave, size) == 0 &&
              tcgetattr(master, &raw) == 0;
    if (ok) {
        cfmakeraw(&raw);
        ok = tcsetattr(master, TCSANOW, &raw) == 0;
    }
    if (!ok) {
        int err = errno;
        close(master);
        errno = err;
        return -1;
    }
    return master;
}

// Starts the child; |*execErrno| is set when it could not execute. The error pipe is closed by
// a successful exec, so reading it returns once the child has exec'd or failed.
pid_t spawn(ChildArgs* args, int* execErrno) {
    int errorPipe[2];
    if (pipe2(errorPipe, O_CLOEXEC) != 0) return -1;
    errorPipe[0] = highFd(errorPipe[0]);
    errorPipe[1] = highFd(errorPipe[1]);
    args->errorFd = errorPipe[1];
    sigset_t all, old;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &old);
    args->mask = &old;
    pid_t pid = errorPipe[0] >= 0 && errorPipe[1] >= 0 ? vfork() : -1;
    if (pid == 0) childMain(args);
    int err = errno;
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    if (errorPipe[1] >= 0) close(errorPipe[1]);
    *execErrno = 0;
    if (pid > 0) {
        ssize_t n;
        do {
            n = read(errorPipe[0], execErrno, sizeof(*execErrno));
        } while (n < 0 && errno == EINTR);
        if (n != sizeof(*execErrno)) *execErrno = 0;
    }
    if (errorPipe[0] >= 0) close(errorPipe[0]);
    errno = err;
    return pid;
}

int waitFor(pid_t pid, int* status) {
    pid_t r;
    do {
        r = waitpid(pid, status, 0);
    } while (r < 0 && errno == EINTR);
    return r == pid ? 0 : -1;
}

}  // namespace

int android_fork_execvp_ext(int /*argc*/, char* argv[], int* status, bool ignore_int_quit,
                            int log_target, bool /*abbreviated*/, char* /*file_path*/,
                            void* /*opts*/, int /*opts_len*/) {
    if (argv == nullptr || argv[0] == nullptr) {
        errno = EINVAL;
        return -1;
    }
    std::string path = resolve(argv[0]);
    const char* tag = strrchr(argv[0], '/') != nullptr ? strrchr(argv[0], '/') + 1 : argv[0];

    char slave[64];
    int master = openTerminal(slave, sizeof(slave));
    int devNull = master >= 0 ? highFd(open("/dev/null", O_RDONLY | O_CLOEXEC)) : -1;
    ChildArgs args{path.c_str(), argv, devNull, slave, nullptr, -1, caughtSignals()};
    int execErrno = 0;
    pid_t pid = devNull >= 0 ? spawn(&args, &execErrno) : -1;
    int err = errno;
    if (devNull >= 0) close(devNull);
    if (pid < 0) {
        if (master >= 0) close(master);
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot start %s: %s", argv[0], strerror(err));
        errno = err;
        return -1;
    }

    struct sigaction ignore {
    }, oldInt{}, oldQuit{};
    if (ignore_int_quit) {
        ignore.sa_handler = SIG_IGN;
        sigaction(SIGINT, &ignore, &oldInt);
        sigaction(SIGQUIT, &ignore, &oldQuit);
    }
    // Read whatever the target: a child whose output nobody read would block on a full terminal.
    LineLog log(log_target == LOG_ALOG ? tag : nullptr);
    copyOutput(master, pid, &log);
    close(master);
    int waitStatus = 0;
    int waited = waitFor(pid, &waitStatus);
    err = errno;
    if (ignore_int_quit) {
        sigaction(SIGINT, &oldInt, nullptr);
        sigaction(SIGQUIT, &oldQuit, nullptr);
    }
    if (execErrno != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "cannot execute %s: %s", argv[0],
                            strerror(execErrno));
        errno = execErrno;
        return -1;
    }
    if (waited != 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "waitpid %s: %s", argv[0], strerror(err));
        errno = err;
        return -1;
    }
    if (status != nullptr) {
        *status = waitStatus;
        return 0;
    }
    return waitStatus;
}
