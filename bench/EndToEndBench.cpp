/*
 * The real daemon, with wrappers that exit at once, against the floor of what any such daemon
 * must pay on this machine: one spawn+wait of the same program per tool run (raw vfork+exec, the
 * cheapest way) and one bare socket round trip per command. A second floor gives each spawn a
 * pseudo-terminal for its output, as the device's spawn routine does, and reads it to its end.
 * All are measured in the same run, round after round, and only their ratios are meaningful:
 * absolute times here drift by tens of percent between runs.
 *
 *   tavrin_e2e_bench [--rounds N] [--scale X] [--only startup|throughput|client|memory]
 */
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "DaemonHarness.h"

// Runs up to four parts against a host root whose wrappers all point at one program that exits at
// once: start-up, throughput, client and memory. main reads the options, sets up the root and
// gives the start-up part daemons of its own, throughput and client a shared one, and memory a
// fresh one. Throughput and start-up time the daemon next to bare spawns, client compares two
// whole client processes, and memory reads the daemon's size before and after a load. Samples are
// reduced to medians and printed as Markdown tables. Any failed step ends the whole program
// through fail(), so a printed table holds only successful work.
extern char** environ;

namespace android {
namespace tavrin {
namespace {

using namespace harness;
using Clock = std::chrono::steady_clock;

struct Paths {
    std::string daemon, exitAtOnce, minClient, ctl;
};

// The programs are looked for beside the benchmark's own binary, through /proc/self/exe, so the
// result does not depend on the current directory.
Paths findPaths() {
    std::string dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return {dir + "/tavrin", dir + "/tavrin_exit_at_once", dir + "/tavrin_min_client",
            dir + "/tavrinctl"};
}

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

// Takes its own copy because it sorts. An even count averages the two middle values, so {1, 2, 3,
// 10} gives 2.5; an empty vector gives 0.
double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Picks a measured value rather than interpolating: the index p * (n - 1) is rounded to the
// nearest. With 400 samples and p = 0.99 that is 395.01, so v[395]; with 10 samples it is 8.91, so
// v[9], the slowest one. At p = 0.5 an even count gives one of the two middle values, not their
// average as median() does.
double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

[[noreturn]] void fail(const std::string& what) {
    fprintf(stderr, "tavrin_e2e_bench: %s\n", what.c_str());
    exit(1);
}

// The floor's spawn: raw vfork+execve+waitpid, nothing else.
void vforkWait(const char* path) {
    // Built before vfork, because the child borrows the parent's memory until it execs and should
    // write as little there as possible.
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = vfork();
    if (pid == 0) {
        execve(path, argv, environ);
        // _exit and not exit: the child still shares the parent's memory, and exit would run the
        // parent's exit handlers and flush its stdio buffers. The 127 reaches the parent as a
        // non-zero status, which fails the benchmark.
        _exit(127);
    }
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) fail("floor spawn failed");
}

// The terminal floor's spawn: a raw pseudo-terminal opened on /dev/ptmx, its slave opened by the
// child as stdout and stderr, the master read until no one holds the slave, then the wait.
void vforkTerminalWait(const char* path) {
    // Close-on-exec keeps the master out of the program being run, and O_NOCTTY keeps the terminal
    // from becoming this process's controlling one.
    int master = open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC);
    char slave[64];
    termios raw{};
    // The slave cannot be opened until unlockpt has run, so this must come before the child's
    // open.
    if (master < 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof(slave)) != 0 ||
        tcgetattr(master, &raw) != 0) {
        fail("cannot open a pseudo-terminal");
    }
    cfmakeraw(&raw);
    if (tcsetattr(master, TCSANOW, &raw) != 0) fail("cannot make the terminal raw");
    char* argv[] = {const_cast<char*>(path), nullptr};
    pid_t pid = vfork();
    if (pid == 0) {
        // Opened in the child only: the descriptor table is not shared across vfork, so the parent
        // never holds the slave and cannot keep its own read loop from ending.
        int tty = open(slave, O_RDWR | O_NOCTTY);
        if (tty < 0 || dup2(tty, 1) < 0 || dup2(tty, 2) < 0) _exit(127);
        execve(path, argv, environ);
        _exit(127);
    }
    char buf[256];
    // vfork holds the parent back until the exec, so the slave is already open at the first read.
    // When the program exits and its last slave descriptor closes, read returns an error on Linux,
    // and that is the normal end of the loop.
    while (pid > 0 && read(master, buf, sizeof(buf)) > 0) {
    }
    close(master);
    int status = -1;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) fail("floor spawn failed");
}

// A whole process, as a shell would start it: posix_spawn, stdout to /dev/null, waitpid.
double processMicros(const std::vector<std::string>& args, int expectedExit) {
    // The pointers borrow the strings of args, which outlive the spawn. The list must end with a
    // null pointer.
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // The clock starts after the file actions are built, so only the spawn, the program's run and
    // the wait are counted.
    auto t0 = Clock::now();
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) != pid) {
        fail("cannot run " + args[0]);
    }
    auto t1 = Clock::now();
    posix_spawn_file_actions_destroy(&actions);
    // A death by signal also counts as failure; WEXITSTATUS means something only after WIFEXITED
    // holds.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != expectedExit) {
        fail(args[0] + " exited with status " + std::to_string(status));
    }
    return micros(t1 - t0);
}

// A single-threaded SEQPACKET server in its own process: receive a request, answer with a reply
// of the daemon's reply size, until the caller closes.
class EchoServer {
public:
    // Listens before forking, so the parent's connect succeeds even if the child has not reached
    // accept yet. The parent connects after the fork, so the child holds no copy of the client
    // end, and closing fd_ is what ends its receive loop.
    explicit EchoServer(const std::string& path) : path_(path) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
        unlink(path.c_str());
        int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) ||
            listen(listener, 1)) {
            fail("echo server");
        }
        pid_ = fork();
        if (pid_ == 0) {
            int fd = accept(listener, nullptr, nullptr);
            char buffer[65536];
            // 16 bytes is the size of a call's reply: magic, transport status, exception and
            // value, four bytes each.
            char reply[16] = {};
            while (recv(fd, buffer, sizeof(buffer), 0) > 0) send(fd, reply, sizeof(reply), 0);
            // Leaves without flushing the stdio buffers copied from the parent, which would print
            // its pending output twice.
            _exit(0);
        }
        close(listener);
        fd_ = rawConnect(path);
        if (fd_ < 0) fail("echo connect");
    }
    ~EchoServer() {
        // The close must come before the wait: the child leaves its loop only when recv reports
        // the closed connection.
        close(fd_);
        waitpid(pid_, nullptr, 0);
        unlink(path_.c_str());
    }
    void roundTrip(const std::string& request) {
        char reply[64];
        if (send(fd_, request.data(), request.size(), 0) < 0 || recv(fd_, reply, 64, 0) <= 0) {
            fail("echo round trip");
        }
    }

private:
    std::string path_;
    pid_t pid_;
    int fd_;
};

struct Shape {
    const char* name;
    std::string line;
    // Spawns the floor makes per command. It must equal the tool runs the daemon makes for the
    // line, or the ratio compares unequal work.
    int runs;
    int count;  // commands per round, before --scale
};

struct Sample {
    double perSecond;
    double p50, p99;  // µs
};

// |clients| connections, each making its share of |count| calls of |line|.
Sample driveDaemon(const std::string& line, int count, int clients) {
    // One vector per client, so the threads record without a lock; they are merged only after the
    // joins.
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<bool> bad{false};
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            std::shared_ptr<ITavrins> service = connect();
            if (service == nullptr) {
                bad = true;
                return;
            }
            // The remainder goes to the first clients: 25 calls over 10 clients give the first
            // five 3 calls each and the others 2.
            int mine = count / clients + (c < count % clients ? 1 : 0);
            latencies[c].reserve(mine);
            for (int i = 0; i < mine; ++i) {
                auto s = Clock::now();
                CallResult r = call(service.get(), line);
                latencies[c].push_back(micros(Clock::now() - s));
                // Only noted here, so that fail() exits from the calling thread once all clients
                // have joined.
                if (!r.ok || !r.reply) bad = true;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    double elapsed = micros(Clock::now() - t0);
    if (bad) fail("a call of \"" + line + "\" failed");
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    // The elapsed time is in µs and covers starting the threads and connecting as well: 2000 calls
    // in 500000 µs give 4000 per second.
    return {count / elapsed * 1e6, percentile(all, 0.5), percentile(all, 0.99)};
}

// Each command is one round trip followed by its spawns, one after another on a single thread.
// With no runs the spawn function is never called, so both floors then measure the bare round
// trip.
Sample driveFloor(EchoServer& echo, const std::string& request, const std::string& program,
                  int runs, int count, void (*spawn)(const char*)) {
    std::vector<double> latencies;
    latencies.reserve(count);
    auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        auto s = Clock::now();
        echo.roundTrip(request);
        for (int r = 0; r < runs; ++r) spawn(program.c_str());
        latencies.push_back(micros(Clock::now() - s));
    }
    double elapsed = micros(Clock::now() - t0);
    return {count / elapsed * 1e6, percentile(latencies, 0.5), percentile(latencies, 0.99)};
}

// Each figure gets its own median, so the three may come from different rounds.
Sample medianOf(const std::vector<Sample>& samples) {
    std::vector<double> rate, p50, p99;
    for (const Sample& s : samples) {
        rate.push_back(s.perSecond);
        p50.push_back(s.p50);
        p99.push_back(s.p99);
    }
    return {median(rate), median(p50), median(p99)};
}

// The ratios divide commands per second, so above 1 means faster than that floor. Ten clients can
// get there, since the floor works serially.
void printSample(const char* shape, const char* who, const Sample& s, const Sample& floor,
                 const Sample& terminalFloor) {
    printf("| %-7s | %-20s | %9.0f | %8.0f | %8.0f | %5.2f | %5.2f |\n", shape, who, s.perSecond,
           s.p50, s.p99, s.perSecond / floor.perSecond, s.perSecond / terminalFloor.perSecond);
}

void throughput(const Paths& paths, const HostRoot& root, int rounds, double scale) {
    const Shape shapes[] = {
            {"0 runs", "tavrin throttle cat wlan0 rx", 0, 20000},
            {"2 runs", "tavrin firewall set_uid_fw_rule 100 mobile allow", 2, 2000},
            {"10 runs", "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2", 10, 400},
    };
    EchoServer echo(root.path() + "/floor.sock");
    printf("\n## End to end: commands/s, latency in µs, ratio to each floor's commands/s\n\n");
    printf("| command | driven by            | cmds/s    | p50 µs   | p99 µs   | ratio | to "
           "terminal floor |\n");
    printf("|---------|----------------------|-----------|----------|----------|-------|-------|"
           "\n");
    for (const Shape& shape : shapes) {
        // At least 10, so that each of the ten clients has a call to make: a scale of 0.01 would
        // otherwise leave 4 for the 10-run shape.
        int count = std::max(10, static_cast<int>(shape.count * scale));
        std::string request = requestFor(shape.line);
        std::vector<Sample> one, ten, floor, terminalFloor;
        // The four variants alternate within a round, so a slow drift of the machine touches them
        // all alike.
        for (int r = 0; r < rounds; ++r) {
            floor.push_back(
                    driveFloor(echo, request, paths.exitAtOnce, shape.runs, count, vforkWait));
            terminalFloor.push_back(driveFloor(echo, request, paths.exitAtOnce, shape.runs, count,
                                               vforkTerminalWait));
            one.push_back(driveDaemon(shape.line, count, 1));
            ten.push_back(driveDaemon(shape.line, count, 10));
        }
        Sample f = medianOf(floor), t = medianOf(terminalFloor);
        printSample(shape.name, "floor", f, f, t);
        printSample(shape.name, "floor, terminal", t, f, t);
        printSample(shape.name, "daemon, 1 client", medianOf(one), f, t);
        printSample(shape.name, "daemon, 10 clients", medianOf(ten), f, t);
        fflush(stdout);
    }
}

// The start-up's tool runs: the hook set-up's 10, then oem_data rebuilt in 6.
constexpr int kStartupRuns = 16;

// From exec to the first answered call, with the start-up's runs in between.
double startUpMicros(const Paths& paths, const HostRoot& root, Daemon* daemon) {
    auto t0 = Clock::now();
    if (!daemon->start(paths.daemon, root, root.path() + "/daemon.log")) fail("cannot start");
    // Polls until a call is answered, whatever its reply value. The pause between tries limits how
    // finely the moment is seen, and the alive check keeps a daemon that died from being polled
    // forever.
    for (;;) {
        std::shared_ptr<ITavrins> service = connect();
        if (service != nullptr && call(service.get(), "tavrin throttle cat wlan0 rx").ok) break;
        if (!daemon->alive()) fail("the daemon died at start");
        usleep(50);
    }
    return micros(Clock::now() - t0);
}

void startUp(const Paths& paths, const HostRoot& root, int rounds) {
    std::vector<double> daemon, spawns;
    for (int r = 0; r < rounds * 3; ++r) {
        Daemon d;
        daemon.push_back(startUpMicros(paths, root, &d));
        // Killed before the bare spawns are timed, so that it does not compete with them for the
        // CPU.
        d.kill();
        auto t0 = Clock::now();
        for (int i = 0; i < kStartupRuns; ++i) vforkWait(paths.exitAtOnce.c_str());
        spawns.push_back(micros(Clock::now() - t0));
    }
    double a = median(daemon), b = median(spawns);
    printf("\n## Start-up: exec to first answered call (medians of %d)\n\n", rounds * 3);
    printf("| measurement | µs | ratio |\n|---|---|---|\n");
    printf("| daemon start-up (%d runs) | %.0f | %.2f |\n", kStartupRuns, a, a / b);
    printf("| %d bare spawns (vfork+exec) | %.0f | 1.00 |\n", kStartupRuns, b);
}

void client(const Paths& paths, const HostRoot& root, int rounds) {
    const std::string line = "tavrin throttle cat wlan0 rx";
    std::vector<double> ctl, minimal;
    // tavrinctl is optional: without it the minimal client is still measured and the table says
    // "not built".
    bool haveCtl = access(paths.ctl.c_str(), X_OK) == 0;
    std::vector<std::string> ctlArgs = {paths.ctl, "tavrin", "throttle", "cat", "wlan0", "rx"};
    std::vector<std::string> minArgs = {paths.minClient, root.socketPath(), line};
    for (int i = 0; i < 100 * rounds; ++i) {
        minimal.push_back(processMicros(minArgs, 0));
        if (haveCtl) ctl.push_back(processMicros(ctlArgs, 0));
    }
    double m = median(minimal);
    printf("\n## Client: whole process for one call (medians of %d)\n\n", 100 * rounds);
    printf("| client | µs | ratio |\n|---|---|---|\n");
    printf("| minimal static C client | %.0f | 1.00 |\n", m);
    if (haveCtl) {
        printf("| tavrinctl | %.0f | %.2f |\n", median(ctl), median(ctl) / m);
    } else {
        printf("| tavrinctl | not built | |\n");
    }
}

void memory(Daemon& daemon, double scale) {
    Memory idle = daemon.memory();
    const std::string lines[] = {
            "tavrin throttle cat wlan0 rx",
            "tavrin throttle cat ccmni0 tx",
            "tavrin firewall set_uid_fw_rule 100 mobile allow",
            "tavrin throttle cat wlan0 rx",
            "shell firewall x",
            "tavrin throttle cat wlan0 rx",
            "tavrin firewall",
            "tavrin throttle cat wlan0 rx",
            "tavrin throttle cat rndis0 rx",
            "tavrin throttle cat wlan0 rx",
    };
    // With a scale of 1 this is 100000 commands: 10000 before the second reading and 90000 after
    // it. The growth is taken between the last two readings, so what the daemon allocates on first
    // use falls outside it.
    const int total = std::max(1000, static_cast<int>(100000 * scale));
    auto drive = [&](int count) {
        std::vector<std::thread> threads;
        std::atomic<bool> bad{false};
        for (int c = 0; c < 10; ++c) {
            threads.emplace_back([&, c] {
                std::shared_ptr<ITavrins> service = connect();
                if (service == nullptr) bad = true;
                // Starting at c and stepping by 10 keeps i % 10 equal to c, so each client repeats
                // one line of its own while the ten mix in the daemon. The step, the thread count
                // and the number of lines must stay equal.
                for (int i = c; service != nullptr && i < count; i += 10) {
                    // Only the transport result is checked, because some of the lines, such as
                    // "shell firewall x", are meant to be refused.
                    if (!call(service.get(), lines[i % 10]).ok) bad = true;
                }
            });
        }
        for (std::thread& t : threads) t.join();
        if (bad) fail("a call failed in the memory run");
    };
    drive(total / 10);
    Memory tenth = daemon.memory();
    drive(total - total / 10);
    Memory after = daemon.memory();
    printf("\n## Memory of the daemon (kB)\n\n");
    printf("| when | VmRSS | VmHWM (peak) |\n|---|---|---|\n");
    printf("| idle after start-up | %ld | %ld |\n", idle.rssKb, idle.peakKb);
    printf("| after %d commands | %ld | %ld |\n", total / 10, tenth.rssKb, tenth.peakKb);
    printf("| after %d commands | %ld | %ld |\n", total, after.rssKb, after.peakKb);
    printf("\nGrowth from %d to %d commands: %+ld kB RSS, %+ld kB peak.\n", total / 10, total,
           after.rssKb - tenth.rssKb, after.peakKb - tenth.peakKb);
}

}  // namespace
}  // namespace tavrin
}  // namespace android

int main(int argc, char** argv) {
    using namespace android::tavrin;
    int rounds = 3;
    double scale = 1.0;
    std::string only;
    // Options come in name and value pairs; the bound keeps argv[i + 1] in range, and a name
    // without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, atoi(argv[i + 1]));
        if (strcmp(argv[i], "--scale") == 0) scale = atof(argv[i + 1]);
        if (strcmp(argv[i], "--only") == 0) only = argv[i + 1];
    }
    auto wanted = [&only](const char* part) { return only.empty() || only == part; };
    // A send to a peer that has gone then returns an error that the callers can report, instead of
    // killing the benchmark silently.
    signal(SIGPIPE, SIG_IGN);
    Paths paths = findPaths();
    harness::HostRoot root;
    if (root.path().empty() || !root.installAllWrappers(paths.exitAtOnce)) fail("host root");
    harness::useHostRoot(root);
    printf("# tavrin end-to-end benchmark: %d rounds, scale %.2f, %u CPUs\n", rounds, scale,
           std::thread::hardware_concurrency());

    // Comes before the shared daemon is started, since each of its rounds starts and kills a
    // daemon in the same root.
    if (wanted("startup")) startUp(paths, root, rounds);
    if (wanted("throughput") || wanted("client")) {
        harness::Daemon daemon;
        if (!daemon.start(paths.daemon, root, root.path() + "/daemon.log") ||
            !daemon.waitServing(root)) {
            fail("the daemon does not serve");
        }
        if (wanted("throughput")) throughput(paths, root, rounds, scale);
        if (wanted("client")) client(paths, root, rounds);
    }
    if (!wanted("memory")) return 0;
    // A fresh daemon, so that its idle figure is the one after start-up.
    harness::Daemon daemon;
    if (!daemon.start(paths.daemon, root, root.path() + "/daemon.log") ||
        !daemon.waitServing(root)) {
        fail("the daemon does not serve");
    }
    memory(daemon, scale);
    return 0;
}
