/*
 * The real daemon under load, tool faults, callers that vanish and hostile lines. The wrappers
 * are programs of the test's own (a static program that exits at once, or small scripts), so
 * no network namespace is needed and each test can see exactly which runs were made.
 */
#include <gmock/gmock.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "Internal.h"
#include "TestTime.h"

namespace android {
namespace tavrin {
namespace {

using namespace harness;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using Lines = std::vector<std::string>;

const std::string kCat = "tavrin throttle cat wlan0 rx";
const std::string kUidRule = "tavrin firewall set_uid_fw_rule 100 mobile allow";
const std::string kForward = "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2";

// A line of |count| words whose first 26 would make a real run.
std::string manyWords(int count) {
    std::string line = kForward;
    for (int i = 9; i < count; ++i) line += " x";
    return line;
}

std::string tooManyWords() {
    return manyWords(27);
}

// Waits, in bounded steps (30 s, scaled), until |done| holds; false when it never did.
template <typename Predicate>
bool eventually(Predicate done) {
    const long polls = test::scaledPolls(std::chrono::seconds(30), std::chrono::milliseconds(10));
    for (long i = 0; i < polls; ++i) {
        if (done()) return true;
        usleep(10 * 1000);
    }
    return done();
}

// A sanitizer's shadow memory and quarantine grow with every call: RSS says nothing about the
// daemon's own memory there.
constexpr bool kRssIsTheDaemons = TAVRIN_SANITIZED == 0;

bool exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class RobustnessTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(root.path().empty());
        ASSERT_TRUE(root.installAllWrappers(TAVRIN_EXIT_AT_ONCE));
        useHostRoot(root);
    }

    void startDaemon() {
        ASSERT_TRUE(daemon.start(TAVRIN_DAEMON, root, logPath()));
        ASSERT_TRUE(daemon.waitServing(root)) << log();
    }

    // Every wrapper appends its argument vector to runs(), one line per run.
    void recordRuns() {
        for (const char* wrapper : kWrappers) {
            ASSERT_TRUE(root.installScript(wrapper, "echo \"$0 $*\" >> " + runsPath()));
        }
    }

    std::string logPath() const { return root.path() + "/daemon.log"; }
    std::string runsPath() const { return root.path() + "/runs"; }
    std::string log() const { return readFile(logPath()); }
    // A script sees its host path as $0: shown here as the device path the daemon ran.
    Lines runs() const {
        Lines lines = splitLines(readFile(runsPath()));
        for (std::string& line : lines) {
            if (line.compare(0, root.path().size(), root.path()) == 0) {
                line.erase(0, root.path().size());
            }
        }
        return lines;
    }
    void forgetRuns() const { unlink(runsPath().c_str()); }

    // One call on a fresh connection.
    CallResult callOnce(const std::string& line) {
        std::shared_ptr<ITavrins> service = connect();
        if (service == nullptr) return {false, -1, 0, false};
        return call(service.get(), line);
    }

    HostRoot root;
    Daemon daemon;
};

// ---- load ----

struct Expected {
    std::string line;
    bool reply;
};

TEST_F(RobustnessTest, TenClientsOfThousandsOfMixedLinesBesideHundredIdleConnections) {
    startDaemon();
    // A mix of 0.7 runs per line on average, with every kind of refusal.
    const std::vector<Expected> mix = {
            {kCat, true},
            {kUidRule, true},
            {"tavrin throttle cat ccmni0 tx", true},
            {"tavrin firewall", false},
            {kCat, true},
            {"shell firewall set_nsiot_firewall", false},
            {kUidRule, true},
            {kCat, true},
            {tooManyWords(), false},
            {kForward, true},
            {"tavrin firewall clear_fw_chain --table=nat", false},
            {kCat, true},
            {"tavrin nosuch x", false},
            {kUidRule, true},
            {"   ", false},
            {kCat, true},
            {"tavrin", false},
            {"tavrin throttle cat rndis0 tx", true},
            {"tavrin Firewall set_nsiot_firewall", false},
            {kCat, true},
    };
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) {
        int fd = rawConnect(root.socketPath());
        ASSERT_GE(fd, 0);
        idle.push_back(fd);
    }

    constexpr int kClients = 10;
    // Lines per client, a hundred times through the mix; sanitized builds ask for fewer
    // (TAVRIN_LOAD_LINES).
    const char* wanted = getenv("TAVRIN_LOAD_LINES");
    const int kLines = wanted != nullptr && atoi(wanted) > 0 ? atoi(wanted) : 2000;
    // What a leak of 10 bytes a call would add, and no less than a few pages of noise.
    const long kLeakLimitKb = std::max(64L, 10L * kClients * kLines / 1024);
    auto drive = [&](int client, int count, std::atomic<int>* wrong) {
        std::shared_ptr<ITavrins> service = connect();
        if (service == nullptr) {
            *wrong += count;
            return;
        }
        for (int i = 0; i < count; ++i) {
            const Expected& e = mix[(i + client) % mix.size()];
            CallResult r = call(service.get(), e.line);
            if (!r.ok || r.reply != e.reply) ++*wrong;
        }
    };
    // The first thousand lines settle the daemon's allocations; from there on RSS must stay.
    std::atomic<int> wrong{0};
    drive(0, 1000, &wrong);
    Memory settled = daemon.memory();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) clients.emplace_back(drive, c, kLines, &wrong);
    for (std::thread& t : clients) t.join();
    Memory after = daemon.memory();

    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(daemon.alive());
    if (kRssIsTheDaemons) {
        EXPECT_LT(after.rssKb - settled.rssKb, kLeakLimitKb)
                << "RSS " << settled.rssKb << " kB, then " << after.rssKb << " kB";
    }
    EXPECT_THAT(log(), Not(HasSubstr("exec() res=")));
    // A sanitized daemon reports what it finds on its log and may carry on.
    EXPECT_THAT(log(), Not(HasSubstr("Sanitizer")));
    // The idle connections were kept all along and still serve.
    for (int fd : idle) {
        std::string request = requestFor(kCat);
        ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(request.size()));
        char buffer[64];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        int status, exception;
        bool value;
        ASSERT_GT(n, 0);
        EXPECT_TRUE(decodeReply(std::string(buffer, static_cast<size_t>(n)), &status, &exception,
                                &value));
        EXPECT_TRUE(value);
        close(fd);
    }
}

// ---- tool faults ----

struct Fault {
    const char* name;
    // Breaks the iptables wrapper; ip6tables stays sound.
    std::function<bool(const HostRoot&)> install;
    bool reply;
    Lines logged;  // fragments of the daemon's log for the one call
};

TEST_F(RobustnessTest, BrokenWrapperFailsItsCommandAndTheDaemonServesOn) {
    const std::string iptables = "iptables-wrapper-1.0";
    const std::string device = "/system/bin/" + iptables;
    const std::vector<Fault> faults = {
            {"missing",
             [&](const HostRoot& r) { return unlink(r.wrapperPath(iptables).c_str()) == 0; },
             false,
             {"cannot execute " + device + ": No such file or directory",
              "exec() res=-1, status=0"}},
            {"not executable",
             [&](const HostRoot& r) { return chmod(r.wrapperPath(iptables).c_str(), 0644) == 0; },
             false,
             {"cannot execute " + device + ": Permission denied", "exec() res=-1, status=0"}},
            {"killed by a signal",
             [&](const HostRoot& r) { return r.installScript(iptables, "kill -KILL $$"); },
             false,
             {"exec() res=0, status=9"}},
            {"exits 3",
             [&](const HostRoot& r) { return r.installScript(iptables, "exit 3"); },
             false,
             {"exec() res=0, status=768"}},
            // 4 MB on each stream, read into the log line by line.
            {"writes megabytes",
             [&](const HostRoot& r) {
                 return r.installScript(iptables,
                                        "yes 0123456789abcdef | head -c 4000000 >&2 &"
                                        " yes fedcba9876543210 | head -c 4000000; wait");
             },
             true,
             {"0123456789abcdef", "fedcba9876543210"}},
    };
    startDaemon();
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        ASSERT_TRUE(root.installAllWrappers(TAVRIN_EXIT_AT_ONCE));
        ASSERT_TRUE(fault.install(root));
        size_t from = log().size();
        Memory before = daemon.memory();
        CallResult r = callOnce(kUidRule);
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.reply, fault.reply);
        std::string logged = log().substr(from);
        for (const std::string& fragment : fault.logged) EXPECT_THAT(logged, HasSubstr(fragment));
        // Output is logged as it comes, not held: 8 MB through the log leaves RSS where it was.
        if (kRssIsTheDaemons) {
            EXPECT_LT(daemon.memory().rssKb - before.rssKb, 2048);
        }

        ASSERT_TRUE(root.installAllWrappers(TAVRIN_EXIT_AT_ONCE));
        EXPECT_TRUE(callOnce(kUidRule).reply) << "the daemon does not serve after the fault";
        EXPECT_TRUE(daemon.alive());
    }
}

// ---- callers that vanish ----

TEST_F(RobustnessTest, CallerThatVanishesMidCallLeavesTheCommandDoneAndTheDaemonServing) {
    struct Leaving {
        const char* name;
        bool killClient;  // SIGKILL the calling process; otherwise close the socket at once
    };
    const Leaving ways[] = {{"client killed mid-call", true},
                            {"socket closed after sending", false}};
    startDaemon();
    const std::string started = root.path() + "/started";
    const std::string finished = root.path() + "/finished";
    for (const Leaving& way : ways) {
        SCOPED_TRACE(way.name);
        unlink(started.c_str());
        unlink(finished.c_str());
        // The one tool run of the call holds the command lock until it is told to end.
        const std::string release = root.path() + "/release";
        unlink(release.c_str());
        ASSERT_TRUE(root.installScript("ip6tables-wrapper-1.0",
                                       "touch " + started + "; while [ ! -e " + release +
                                               " ]; do sleep 0.01; done; touch " + finished));
        const std::string line = "tavrin firewall priority_set_uid 1000";  // ip6tables second
        if (way.killClient) {
            pid_t pid = fork();
            if (pid == 0) {
                std::shared_ptr<ITavrins> service = connect();
                if (service != nullptr) call(service.get(), line);
                _exit(0);
            }
            ASSERT_TRUE(eventually([&] { return exists(started); }));
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        } else {
            int fd = rawConnect(root.socketPath());
            ASSERT_GE(fd, 0);
            std::string request = requestFor(line);
            ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(request.size()));
            ASSERT_TRUE(eventually([&] { return exists(started); }));
            close(fd);
        }
        // A second caller waits for the lock meanwhile and is answered once the run ends.
        std::atomic<bool> answered{false};
        std::thread next([&] { answered = callOnce(kCat).reply; });
        std::ofstream(release).put('\n');
        next.join();
        EXPECT_TRUE(answered);
        EXPECT_TRUE(exists(finished));
        EXPECT_TRUE(daemon.alive());
        ASSERT_TRUE(root.installAllWrappers(TAVRIN_EXIT_AT_ONCE));
    }
}

// ---- hostile lines ----

struct Hostile {
    const char* name;
    std::string line;
    bool reply;
    Lines runs;  // the exact argument vectors the daemon ran
};

TEST_F(RobustnessTest, HostileLinesAreAnsweredAndRunOnlyWhatTheirWordsSay) {
    const std::vector<Hostile> cases = {
            {"27 words", tooManyWords(), false, {}},
            {"200 words", manyWords(200), false, {}},
            {"zero byte hides the rest",
             std::string("tavrin firewall\0 set_nsiot_firewall", 35),
             false,
             {}},
            // The words before a zero byte would make a whole command: it must not run.
            {"zero byte after a whole command",
             std::string("tavrin firewall clear_fw_chain oem_cta_all\0 --table=nat", 56),
             false,
             {}},
            {"double quote in a chain word",
             "tavrin firewall clear_fw_chain oem\"cta_all",
             false,
             {}},
            {"invalid UTF-8 in the command word", "tavrin \xc3\x28 x", false, {}},
            {"invalid UTF-8 in an interface name",
             "tavrin network forward enable wl\xff\xfe ccmni0 10.1.0.0/16 100 2",
             false,
             {}},
            {"tab inside a chain word", "tavrin firewall clear_fw_chain oem\tcta_all", false, {}},
    };
    recordRuns();
    startDaemon();
    for (const Hostile& c : cases) {
        SCOPED_TRACE(c.name);
        forgetRuns();
        // Straight onto the socket, past the client library (the service reads each line as a
        // device's library delivers it: "\xc3\x28" as "\xc3\xa8").
        int status = -1, exception = -1;
        bool reply = !c.reply;
        EXPECT_TRUE(decodeReply(rawCall(root.socketPath(), requestFor(c.line)), &status, &exception,
                                &reply));
        EXPECT_EQ(status, STATUS_OK);
        EXPECT_EQ(exception, EX_NONE);
        EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(runs(), c.runs);
    }
    EXPECT_TRUE(daemon.alive());
}

TEST_F(RobustnessTest, MegabyteLineIsRefusedBeforeTheDaemonAndChangesNothing) {
    recordRuns();
    startDaemon();
    forgetRuns();
    // As the real client sends it: the words of a 1 MiB line on standard input.
    std::string line = kUidRule;
    while (line.size() < (1u << 20)) line += " x";
    std::string input = root.path() + "/input";
    std::ofstream(input) << line << "\n" << kCat << "\n";
    std::string command = std::string("TAVRIN_HOST_ROOT=") + root.path() + " " + TAVRIN_CTL +
                          " < " + input + " > " + root.path() + "/out 2> " + root.path() + "/err";
    int status = system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_THAT(readFile(root.path() + "/err"), Not(IsEmpty()));
    EXPECT_THAT(runs(), IsEmpty());
    // Straight onto the socket, past any client: refused, and the connection still answers.
    int fd = rawConnect(root.socketPath());
    ASSERT_GE(fd, 0);
    std::string request = requestFor(std::string(1 << 20, 'x'));
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        char buffer[64];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        int transport, exception;
        bool value;
        ASSERT_GT(n, 0);
        ASSERT_TRUE(decodeReply(std::string(buffer, static_cast<size_t>(n)), &transport, &exception,
                                &value));
        EXPECT_NE(transport, 0);
    }
    close(fd);
    EXPECT_TRUE(callOnce(kCat).reply);
    EXPECT_THAT(runs(), IsEmpty());
}

// ---- the front door ----

size_t descriptorsOf(pid_t pid) {
    std::error_code ec;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", ec), end;
         !ec && it != end; it.increment(ec)) {
        ++count;
    }
    return count;
}

// In a child that has become uid 65534: connects again and again, sending a request each time
// and reading the refusal, and keeps its last 500 connections open, until it has made 500 and
// |stop| is readable.
// Writes the number of refusals it read to |report|; exits 1 when one did not come.
[[noreturn]] void floodAsNobody(const std::string& socketPath, int stop, int report) {
    constexpr uid_t kNobody = 65534;
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
    const std::string request = requestFor(kCat);
    std::vector<int> open(500, -1);
    int refused = 0;
    for (pollfd p{stop, POLLIN, 0}; refused < 500 || poll(&p, 1, 0) == 0; ++refused) {
        int& slot = open[refused % open.size()];
        if (slot >= 0) close(slot);
        slot = rawConnect(socketPath);
        timeval deadline{test::scaledSeconds(10), 0};
        setsockopt(slot, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
        char reply[256];
        int status, exception;
        bool value;
        send(slot, request.data(), request.size(), MSG_NOSIGNAL);
        ssize_t n = recv(slot, reply, sizeof(reply), 0);
        if (n <= 0 ||
            !decodeReply(std::string(reply, static_cast<size_t>(n)), &status, &exception, &value) ||
            exception != EX_SECURITY) {
            _exit(1);
        }
    }
    _exit(write(report, &refused, sizeof(refused)) == sizeof(refused) ? 0 : 2);
}

// Hundreds of connections from a refused user and from root at once: the daemon's descriptors
// stay at the bound, its log does not grow with the refusals, and root is answered throughout.
TEST_F(RobustnessTest, FloodsOfRefusedAndRootConnectionsLeaveRootServedAndDescriptorsBounded) {
    using android::binder_host::kLogBurst;
    using android::binder_host::kMaxConnections;
    using Clock = std::chrono::steady_clock;
    startDaemon();
    ASSERT_EQ(chown(root.socketPath().c_str(), 0, 65534), 0);
    const size_t base = descriptorsOf(daemon.pid());
    int stop[2], report[2];
    ASSERT_EQ(pipe(stop), 0);
    ASSERT_EQ(pipe(report), 0);
    pid_t flood = fork();
    if (flood == 0) {
        close(stop[1]);
        floodAsNobody(root.socketPath(), stop[0], report[1]);
    }
    ASSERT_GT(flood, 0);

    size_t most = 0;
    Clock::duration slowest{};
    auto sample = [&] {
        Clock::time_point start = Clock::now();
        EXPECT_TRUE(callOnce(kCat).reply);
        slowest = std::max(slowest, Clock::now() - start);
        most = std::max(most, descriptorsOf(daemon.pid()));
    };
    std::vector<int> idle;  // root's, all kept open
    for (int i = 0; i < 300; ++i) {
        idle.push_back(rawConnect(root.socketPath()));
        ASSERT_GE(idle.back(), 0);
        if (i % 10 == 0) sample();
    }
    close(stop[1]);
    int refused = 0;
    EXPECT_EQ(read(report[0], &refused, sizeof(refused)), static_cast<ssize_t>(sizeof(refused)));
    int status;
    ASSERT_EQ(waitpid(flood, &status, 0), flood);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_GE(refused, 500);
    sample();
    for (int fd : idle) close(fd);

    // A connection accepted an instant before another closes, and /proc read meanwhile.
    EXPECT_LE(most, base + kMaxConnections + 2);
    EXPECT_LT(slowest, test::scaled(std::chrono::seconds(1)));
    const Lines logged = splitLines(log());
    EXPECT_EQ(std::count_if(logged.begin(), logged.end(),
                            [](const std::string& line) {
                                return line.find("refusing calls from pid ") != std::string::npos;
                            }),
              kLogBurst);
    EXPECT_TRUE(daemon.alive());
}

// Runs no tool and writes no line: what the daemon logs around it is the front door's alone.
const std::string kSilent = "tavrin throttle cat modem rx";

// Front-door lines written since |from| bytes of |text|, shown when a test fails.
Lines linesSince(const std::string& text, size_t from) {
    return splitLines(text.substr(std::min(from, text.size())));
}

// In a thread of its own: |count| root connections, each keeping |depth| requests waiting. As a
// reply comes, another request goes; a connection the daemon closes is opened again and filled.
class Burst {
public:
    Burst(const std::string& socketPath, size_t count, int depth)
        : path_(socketPath), depth_(depth), fds_(count, -1) {
        thread_ = std::thread([this] { run(); });
    }
    ~Burst() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    long replies() const { return replies_; }
    long reopened() const { return reopened_; }

private:
    void fill(int* fd) {
        if (*fd >= 0) close(*fd);
        *fd = rawConnect(path_);
        for (int i = 0; *fd >= 0 && i < depth_; ++i) {
            send(*fd, request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }
    void run() {
        for (int& fd : fds_) fill(&fd);
        std::vector<pollfd> polled(fds_.size());
        char reply[256];
        while (!stop_) {
            for (size_t i = 0; i < fds_.size(); ++i) polled[i] = {fds_[i], POLLIN, 0};
            if (poll(polled.data(), polled.size(), 10) <= 0) continue;
            for (size_t i = 0; i < fds_.size(); ++i) {
                if (polled[i].revents == 0) continue;
                if (recv(fds_[i], reply, sizeof(reply), MSG_DONTWAIT) > 0) {
                    ++replies_;
                    send(fds_[i], request_.data(), request_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                } else {
                    ++reopened_;
                    fill(&fds_[i]);
                }
            }
        }
    }

    const std::string path_;
    const int depth_;
    const std::string request_ = requestFor(kSilent);
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> replies_{0};
    std::atomic<long> reopened_{0};
    std::thread thread_;
};

// In a thread of its own: new root connections one after another, none of them calling, its
// last |keep| kept open.
class ConnectLoop {
public:
    ConnectLoop(const std::string& socketPath, size_t keep) : fds_(keep, -1) {
        thread_ = std::thread([this, socketPath] {
            for (size_t i = 0; !stop_; ++i, ++made_) {
                int& slot = fds_[i % fds_.size()];
                if (slot >= 0) close(slot);
                slot = rawConnect(socketPath);
            }
        });
    }
    ~ConnectLoop() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) close(fd);
    }
    long made() const { return made_; }

private:
    std::vector<int> fds_;
    std::atomic<bool> stop_{false};
    std::atomic<long> made_{0};
    std::thread thread_;
};

// Answered at all within a second (scaled): a caller shut out waits for the burst to end, or is
// closed.
void expectAnsweredPromptly(const std::string& line) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point start = Clock::now();
    std::shared_ptr<ITavrins> service = connect();
    ASSERT_NE(service, nullptr);
    CallResult r = call(service.get(), line);
    EXPECT_TRUE(r.ok) << "status " << r.status << " exception " << r.exception;
    EXPECT_TRUE(r.reply);
    EXPECT_LT(Clock::now() - start, test::scaled(std::chrono::seconds(1)));
}

// Every connection open holding 20 requests, refilled as they are answered: a new root caller
// still takes a place and is answered in its turn, the burst is still served, and the closings
// it causes are written no more than the limit allows.
TEST_F(RobustnessTest, BurstQueuedOnEveryConnectionLeavesANewCallerServed) {
    using android::binder_host::kLogBurst;
    using android::binder_host::kMaxConnections;
    startDaemon();
    const size_t from = log().size();
    Burst burst(root.socketPath(), kMaxConnections, 20);
    ASSERT_TRUE(
            eventually([&] { return burst.replies() >= 20 * static_cast<long>(kMaxConnections); }));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        expectAnsweredPromptly(kSilent);
    }
    const long served = burst.replies();
    EXPECT_TRUE(eventually([&] { return burst.replies() > served + 1000; }));
    // The first new caller met every place taken by the burst, so one of its connections gave
    // way. Later ones may take the place of an earlier new caller's connection, closed by then
    // but not yet noticed by the service, so no count beyond one is certain.
    EXPECT_GE(burst.reopened(), 1);
    const Lines added = linesSince(log(), from);
    // Within the minute: kLogBurst closings; a minute turning over allows as many again.
    EXPECT_LE(added.size(), 2u * (kLogBurst + 1)) << ::testing::PrintToString(added);
    EXPECT_TRUE(daemon.alive());
}

// New connections in a loop, none calling, beside a caller that pauses 10 ms between calls on
// one connection: the loop closes its own connections, and the caller keeps its place.
TEST_F(RobustnessTest, ConnectLoopLeavesACallerThatPausesBetweenCallsServed) {
    using android::binder_host::kLogBurst;
    using android::binder_host::kMaxConnections;
    startDaemon();
    const size_t from = log().size();
    ConnectLoop loop(root.socketPath(), 2 * kMaxConnections);
    ASSERT_TRUE(eventually([&] { return loop.made() > static_cast<long>(kMaxConnections); }));
    std::shared_ptr<ITavrins> paused = connect();
    ASSERT_NE(paused, nullptr);
    int failed = 0;
    for (int i = 0; i < 50; ++i) {
        CallResult r = call(paused.get(), kSilent);
        if (!r.ok || !r.reply) ++failed;
        usleep(10 * 1000);
    }
    EXPECT_EQ(failed, 0) << "of 50 calls";
    expectAnsweredPromptly(kSilent);
    // The loop went past the bound many times over meanwhile.
    EXPECT_GT(loop.made(), 4 * static_cast<long>(kMaxConnections));
    const Lines added = linesSince(log(), from);
    EXPECT_LE(added.size(), 2u * (kLogBurst + 1)) << ::testing::PrintToString(added);
    EXPECT_TRUE(daemon.alive());
}

}  // namespace
}  // namespace tavrin
}  // namespace android
