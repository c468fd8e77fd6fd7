/*
 * Gives the platform tests a temporary host root, a capture of log output, and helpers to run
 * programs and handle files. A TempRoot names its directory in TAVRIN_HOST_ROOT, which programs
 * started later inherit through environ. A LogCapture makes captureLog the process's logger;
 * messages from any thread gather in one list shared under gLogMutex, and its methods return
 * copies. run() waits for its program and collects the output, while start() returns at once and
 * leaves the process to the caller.
 */
#include "PlatformTestSupport.h"

#include <android/log.h>
#include <fcntl.h>
#include <ftw.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace android {
namespace tavrin {
namespace platform_test {

namespace {

std::mutex gLogMutex;
// Null when nothing is being captured; there is one list for the process, so two captures cannot
// be active side by side.
std::vector<LogLine>* gLogLines = nullptr;

void captureLog(const struct __android_logger_data* data, const char* message) {
    std::lock_guard<std::mutex> lock(gLogMutex);
    // A message from another thread can still arrive after the capture ended.
    if (gLogLines == nullptr) return;
    gLogLines->push_back({data->priority, data->tag != nullptr ? data->tag : "", message});
}

int removeEntry(const char* path, const struct stat*, int, struct FTW*) {
    return remove(path);
}

// The pointers lead into |args|, which must outlive the result.
std::vector<char*> toArgv(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    return argv;
}

}  // namespace

TempRoot::TempRoot() {
    char dir[] = "/tmp/tavrin-platform-XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    path_ = dir;
    chmod(dir, 0755);  // other users' callers must reach the socket directory
    setenv("TAVRIN_HOST_ROOT", dir, 1);
}

TempRoot::~TempRoot() {
    unsetenv("TAVRIN_HOST_ROOT");
    // Depth first, so that directories are empty when removed; symbolic links are removed
    // themselves, not followed out of the tree.
    nftw(path_.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// liblog calls the logger under its own lock, so gLogMutex is never held while calling liblog.
LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> lock(gLogMutex);
        delete gLogLines;
        gLogLines = new std::vector<LogLine>();
    }
    __android_log_set_logger(captureLog);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

LogCapture::~LogCapture() {
    // The logger is put back before the list goes, so new messages no longer head for it.
    __android_log_set_logger(__android_log_stderr_logger);
    std::lock_guard<std::mutex> lock(gLogMutex);
    delete gLogLines;
    gLogLines = nullptr;
}

std::vector<LogLine> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return *gLogLines;
}

std::vector<std::string> LogCapture::texts(const std::string& tag) const {
    std::vector<std::string> texts;
    for (const auto& line : lines()) {
        if (line.tag == tag) texts.push_back(line.text);
    }
    return texts;
}

RunResult run(const std::vector<std::string>& args, const std::string& input, uid_t uid) {
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe";
        return {-1, "", ""};
    }
    // Built before the fork, because allocating is not allowed in the child.
    std::vector<char*> argv = toArgv(args);
    pid_t pid = fork();
    if (pid == 0) {
        // Only async-signal-safe calls: the parent has other threads.
        if (uid != 0 && (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            // 126 means the change of user failed, 127 below that the program could not be run.
            // The user id goes last, since without root the groups could not be changed.
            _exit(126);
        }
        // The copies made by dup2 stay open across execve; the originals are close-on-exec.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    // With the child's ends still open here, the reads below would never see the end of the
    // output.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    if (!input.empty() && write(in[1], input.data(), input.size()) < 0) ADD_FAILURE() << "write";
    close(in[1]);
    RunResult result{-1, "", ""};
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        poll(fds, 2, -1);
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips negative descriptors, and the loop ends when both are -1.
                fds[i].fd = -1;
            }
        }
    }
    int status;
    waitpid(pid, &status, 0);
    // A program killed by a signal keeps exitCode -1.
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    return result;
}

pid_t start(const std::vector<std::string>& args) {
    std::vector<char*> argv = toArgv(args);
    int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    close(devnull);
    // The caller has to wait for this process; -1 if the fork failed.
    return pid;
}

std::string readFile(const std::string& path) {
    std::string content;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A file that cannot be opened reads as empty.
    if (fd < 0) return content;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0) content.append(buf, static_cast<size_t>(n));
    close(fd);
    return content;
}

void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
    // open() applies the umask and ignores the mode of an existing file, so the mode is set again.
    chmod(path.c_str(), mode);
}

}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
