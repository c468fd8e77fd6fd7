/*
 * Drives the external sandbox tool for the end-to-end tests and turns its exit status and output
 * into values a test can check. Static and member calls alike end in spawn(), which starts one
 * child, collects its output and waits for it, so each call blocks until the command is done. The
 * constructor brings a sandbox up under a name of its own and later calls pass that name back,
 * which is how the tool knows the sandbox meant. Little state is kept here: the name, the root
 * path, the result of the start and whether the teardown succeeded.
 */
#include "Sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>

#include "Watchdog.h"

extern char** environ;

namespace android::tavrin {
namespace {

// A variable that is set but empty counts as unset, so the built-in path is used.
std::string pathFromEnv(const char* variable, const char* builtIn) {
    const char* value = getenv(variable);
    return value != nullptr && value[0] != '\0' ? value : builtIn;
}

// The words of |args| for the watchdog, each long one (a script) cut to its start.
std::string commandLine(const std::vector<std::string>& args) {
    std::string line;
    for (const std::string& arg : args) {
        // A word of 80 characters stays whole; one of 81 becomes its first 60 and three dots, 63
        // in all.
        std::string word = arg.size() > 80 ? arg.substr(0, 60) + "..." : arg;
        for (char& c : word) {
            if (c == '\n') c = ' ';
        }
        line += (line.empty() ? "" : " ") + word;
    }
    return line;
}

// Besides the child's own status, exitCode is 127 when no child could be started, with the reason
// in err, and 128 plus the signal number when a signal ended it.
struct Output {
    int exitCode;
    std::string out;
    std::string err;
};

// Runs argv with `input` (a few lines at most: it is written before any output is read) on
// stdin and collects stdout (and stderr, when asked) until the child ends. Reading both pipes
// together keeps a chatty child from blocking on a full one.
Output spawn(const std::vector<std::string>& args, bool captureErr, const std::string& input) {
    test::holdIfEnding();
    test::noteStep(commandLine(args));
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    int inPipe[2];
    int outPipe[2];
    int errPipe[2] = {-1, -1};
    // Close-on-exec keeps these ends out of children started by other threads at the same moment:
    // a stray copy of a write end would hold back the end of file awaited below. The dup2 actions
    // clear the flag on the child's descriptors 0 to 2.
    if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
        (captureErr && pipe2(errPipe, O_CLOEXEC) != 0)) {
        return {127, "", "pipe failed"};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    if (captureErr) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    pid_t pid;
    int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its copies of the child's ends, or the reads below would never see end
    // of file.
    close(inPipe[0]);
    close(outPipe[1]);
    if (captureErr) close(errPipe[1]);
    if (spawned == 0 && !input.empty()) {
        ssize_t written = write(inPipe[1], input.data(), input.size());
        (void)written;  // a child that stops reading early simply sees less
    }
    // Closing gives the child end of file on stdin, at once when there is no input.
    close(inPipe[1]);

    Output result{0, "", ""};
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open = captureErr ? 2 : 1;
    // This runs until each captured pipe reaches end of file, not until the child exits. A
    // background process that inherited stdout therefore keeps the call waiting, so a command that
    // leaves one behind has to redirect its output.
    while (spawned == 0 && open > 0) {
        if (poll(fds, captureErr ? 2 : 1, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // A hang-up without data also sets revents; the read then returns 0 and closes the
            // pipe. A descriptor of -1 marks a pipe that is finished or was not asked for.
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n > 0) {
                sinks[i]->append(buf, n);
            } else if (n == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
            }
        }
    }
    for (const pollfd& fd : fds) {
        if (fd.fd >= 0) close(fd.fd);
    }
    if (spawned != 0) {
        // posix_spawn returns the error number itself instead of setting errno.
        return {127, "", std::string("cannot run ") + argv[0] + ": " + strerror(spawned)};
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by SIGKILL (9) gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// Unique among the tests running now, and unlike a sandbox left behind by a crashed run.
std::string uniqueName() {
    // The process id separates test binaries running at once, the counter the sandboxes within
    // one, and the random digits a leftover whose process id has come round again. A name looks
    // like "e1234-1-0a3f".
    static std::atomic<int> counter{0};
    std::random_device random;
    char name[32];
    snprintf(name, sizeof(name), "e%d-%d-%04x", static_cast<int>(getpid()), ++counter,
             random() & 0xffff);
    return name;
}

std::string chomp(std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

const char* toolOf(Family family) {
    return family == Family::V4 ? "iptables" : "ip6tables";
}

}  // namespace

std::string Sandbox::toolPath() {
    return pathFromEnv("TAVRIN_SANDBOX", TAVRIN_E2E_SANDBOX);
}

// The order matters to callers: the terminal tests take the daemon's path from index 1.
std::vector<std::string> Sandbox::programs() {
    return {"--daemon", pathFromEnv("TAVRIN_DAEMON", TAVRIN_E2E_DAEMON), "--ctl",
            pathFromEnv("TAVRIN_CTL", TAVRIN_E2E_CTL)};
}

// After a failed start the root stays empty but the name is set, so the destructor still asks for
// a teardown. The registered teardown holds a copy of the name and does not depend on this object.
Sandbox::Sandbox(SandboxOptions options) : name_(uniqueName()) {
    std::vector<std::string> args = {toolPath(), "up", "--name", name_};
    std::vector<std::string> built = programs();
    args.insert(args.end(), built.begin(), built.end());
    // A later --daemon wins.
    if (!options.daemon.empty()) args.insert(args.end(), {"--daemon", options.daemon});
    if (!options.backend.empty()) {
        args.insert(args.end(), {"--backend", options.backend});
    }
    if (options.failTools) args.push_back("--fail-tools");
    if (!options.wrappers.empty()) args.insert(args.end(), {"--wrappers", options.wrappers});
    // Half up or whole, a sandbox of a binary that is ended goes with it.
    teardown_ = test::onEnd([name = name_] { tool({"down", name}); });
    Output up = spawn(args, true, "");
    ok_ = up.exitCode == 0;
    if (!ok_) {
        error_ = "tools/sandbox up failed (" + std::to_string(up.exitCode) + "): " + up.err;
        return;
    }
    // Warnings such as a missing client still go to the test's output.
    fputs(up.err.c_str(), stderr);
    root_ = chomp(tool({"root", name_}).out);
}

Sandbox::~Sandbox() {
    down();
    // Left to the sweep after the run (tests/CMakeLists.txt) when it did not come down.
    test::forgetTeardown(teardown_);
}

RunResult Sandbox::tool(const std::vector<std::string>& args, const std::string& input) {
    std::vector<std::string> argv = {toolPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Output output = spawn(argv, false, input);
    return {output.exitCode, output.out};
}

// Here `where` is the tool's subcommand, "exec" or "client". Listing a chain, for instance,
// becomes `exec <name> -- iptables -w -t filter -S oem_priou`.
RunResult Sandbox::exec(const char* where, const std::vector<std::string>& argv) const {
    std::vector<std::string> args = {where, name_, "--"};
    args.insert(args.end(), argv.begin(), argv.end());
    return tool(args);
}

RunResult Sandbox::run(const std::string& cmdline) const {
    return exec("exec", {"bash", "-c", cmdline});
}

RunResult Sandbox::client(const std::string& cmdline) const {
    return exec("client", {"bash", "-c", cmdline});
}

// Splitting is on white space alone, with no shell and no quoting: quotes reach the client as
// typed, and an empty word or one holding a blank cannot be passed.
int Sandbox::ctl(const std::string& words) const {
    std::vector<std::string> argv = {"tavrinctl"};
    std::istringstream in(words);
    for (std::string word; in >> word;) argv.push_back(word);
    return exec("exec", argv).exitCode;
}

std::string Sandbox::save(Family family, const std::string& table) const {
    RunResult saved = exec("exec", {std::string(toolOf(family)) + "-save", "-t", table});
    std::istringstream in(saved.out);
    std::string rules;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == ':') {
            // Counters move with traffic, so two saves of unchanged rules could differ: ":INPUT
            // ACCEPT [12:3400]" becomes ":INPUT ACCEPT".
            size_t counters = line.rfind(" [");
            if (counters != std::string::npos) line.erase(counters);
        }
        rules += line + "\n";
    }
    return rules;
}

std::optional<std::vector<std::string>> Sandbox::chain(Family family, const std::string& table,
                                                       const std::string& chain) const {
    RunResult listed = exec("exec", {toolOf(family), "-w", "-t", table, "-S", chain});
    if (listed.exitCode != 0) return std::nullopt;
    std::vector<std::string> rules;
    std::istringstream in(listed.out);
    for (std::string line; std::getline(in, line);) {
        // With -S the tool first prints the chain itself, as "-N oem_priou" or "-P INPUT ACCEPT".
        // Skipping that line makes an existing chain without rules an empty vector, distinct from
        // nullopt.
        if (line.rfind("-A ", 0) == 0) rules.push_back(line);
    }
    return rules;
}

bool Sandbox::restart(std::string* err) {
    if (err == nullptr) return tool({"restart", name_}).exitCode == 0;
    Output out = spawn({toolPath(), "restart", name_}, true, "");
    *err = out.err;
    return out.exitCode == 0;
}

bool Sandbox::stop() {
    return tool({"stop", name_}).exitCode == 0;
}

// A failed teardown leaves down_ false, so a later call, the destructor's included, tries again.
bool Sandbox::down() {
    if (down_) return true;
    down_ = tool({"down", name_}).exitCode == 0;
    return down_;
}

std::string Sandbox::log() const {
    return tool({"log", name_}).out;
}

// The caller owns the returned descriptor and must close it. Zero seconds would mean no time limit
// at all. The limits are set before connect() because on Linux the send timeout also bounds a
// connect that waits on a full backlog.
int dialService(const std::string& path, int seconds) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    timeval deadline{seconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// GTEST_SKIP returns from this function only: a derived SetUp that calls it carries on with its
// next line, while the test body is not run and TearDown still is.
void SandboxTest::SetUp() {
    if (geteuid() != 0) {
        GTEST_SKIP() << "end-to-end tests need root (network namespaces)";
    }
}

}  // namespace android::tavrin
