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

struct ChildArgs {
    const char* path;
    char** argv;
    int fds[3];  // stdin, stdout, stderr of the child, all >= 3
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
    for (int fd = 0; fd < 3; ++fd) {
        if (syscall(SYS_dup3, args->fds[fd], fd, 0) < 0) childFail(args);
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

void closeAll(const int* fds, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (fds[i] >= 0) close(fds[i]);
    }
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

// Copies what the child writes on |fds| into the log, a line at a time, until both are closed.
// Both pipes are read as data arrives, so a child that fills one never blocks on it. A line
// longer than kMaxLogLine is logged in pieces of that size; a piece is split off only once more
// of its line has come, so how the writes fell never changes the lines.
void copyToLog(int fds[2], const char* tag) {
    std::string pending[2];
    char chunk[4096];
    pollfd pfds[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    while (pfds[0].fd >= 0 || pfds[1].fd >= 0) {
        if (poll(pfds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            ssize_t n = read(pfds[i].fd, chunk, sizeof(chunk));
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            std::string& line = pending[i];
            if (n > 0) line.append(chunk, static_cast<size_t>(n));
            size_t start = 0;
            for (size_t nl; (nl = line.find('\n', start)) != std::string::npos; start = nl + 1) {
                for (; nl - start > kMaxLogLine; start += kMaxLogLine) {
                    logOutput(tag, line.data() + start, kMaxLogLine);
                }
                logOutput(tag, line.data() + start, nl - start);
            }
            for (; line.size() - start > kMaxLogLine; start += kMaxLogLine) {
                logOutput(tag, line.data() + start, kMaxLogLine);
            }
            line.erase(0, start);
            if (n <= 0) {  // end of file: the last, unterminated line
                if (!line.empty()) logOutput(tag, line.data(), line.size());
                pfds[i].fd = -1;
            }
        }
    }
    closeAll(fds, 2);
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
    bool capture = log_target == LOG_ALOG;

    // fds[0..2] for the child; out[0..1] the parent's ends of its stdout and stderr.
    int fds[3] = {-1, -1, -1};
    int out[2] = {-1, -1};
    bool ok = (fds[0] = highFd(open("/dev/null", O_RDONLY | O_CLOEXEC))) >= 0;
    for (int i = 0; ok && i < 2; ++i) {
        int pipeFds[2];
        if (!capture) {
            ok = (fds[1 + i] = highFd(open("/dev/null", O_WRONLY | O_CLOEXEC))) >= 0;
        } else if ((ok = pipe2(pipeFds, O_CLOEXEC) == 0)) {
            out[i] = highFd(pipeFds[0]);
            fds[1 + i] = highFd(pipeFds[1]);
            ok = out[i] >= 0 && fds[1 + i] >= 0;
        }
    }
    ChildArgs args{path.c_str(), argv, {fds[0], fds[1], fds[2]}, nullptr, -1, caughtSignals()};
    int execErrno = 0;
    pid_t pid = ok ? spawn(&args, &execErrno) : -1;
    int err = errno;
    closeAll(fds, 3);
    if (pid < 0) {
        closeAll(out, 2);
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
    if (capture) copyToLog(out, tag);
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
