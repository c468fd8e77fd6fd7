#include <android/log.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../unit/BlockedThread.h"
#include "Internal.h"
#include "PlatformTestSupport.h"
#include "TestService.h"
#include "TestTime.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

using android::binder_host::kMaxMessage;
using android::binder_host::kReplyMagic;
using android::binder_host::kRequestMagic;

// A connection whose sends and receives give up after a generous deadline, so that a call the
// service never answers fails the test instead of hanging it; -1 when it cannot be made. Safe in
// a forked child.
int dial(const std::string& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    timeval deadline{test::scaledSeconds(10), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &deadline, sizeof(deadline));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &deadline, sizeof(deadline));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int connectRaw(const std::string& path) {
    int fd = dial(path);
    EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
    return fd;
}

std::string header(uint32_t magic, uint32_t word) {
    std::string h;
    android::binder_host::putHeader(&h, magic, word);
    return h;
}

std::string str(const std::string& s) {
    AParcel p;
    AParcel_writeString(&p, s.data(), static_cast<int32_t>(s.size()));
    return p.data;
}

std::string i32(int32_t v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof(v));
}

std::string request(const std::string& cmd, uint32_t code = 1) {
    return header(kRequestMagic, code) + str(ITavrins::descriptor) + str(cmd);
}

struct RawReply {
    bool received;
    int32_t status;
    std::string parcel;
};

RawReply readReply(int fd) {
    std::string buffer(kMaxMessage, '\0');
    ssize_t n = recv(fd, &buffer[0], buffer.size(), 0);
    uint32_t status;
    if (n <= 0 || !android::binder_host::getHeader(buffer.data(), n, kReplyMagic, &status)) {
        return {false, 0, ""};
    }
    return {true, static_cast<int32_t>(status), buffer.substr(8, n - 8)};
}

RawReply roundTrip(int fd, const std::string& message) {
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) != (ssize_t)message.size()) {
        return {false, 0, ""};
    }
    return readReply(fd);
}

// OK, no exception, and the bool answer.
std::string okReply(bool value) {
    return i32(EX_NONE) + i32(value ? 1 : 0);
}

using TransportTest = ServedTest;

TEST_F(TransportTest, RoundTripsCallsAndMetaQueries) {
    struct stat st;
    ASSERT_EQ(stat(socketPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0660u);

    std::shared_ptr<ITavrins> client = connect();
    ASSERT_NE(client, nullptr);
    for (auto [cmd, expected] : {std::pair{"t 1 1", true}, {"t 1 2", false}}) {
        bool reply = !expected;
        ndk::ScopedAStatus status = client->dispatchTavrinCmd(cmd, &reply);
        EXPECT_TRUE(status.isOk()) << status.getStatus();
        EXPECT_EQ(reply, expected) << cmd;
    }
    int32_t version = 0;
    ASSERT_TRUE(client->getInterfaceVersion(&version).isOk());
    EXPECT_EQ(version, 1);
    std::string hash;
    ASSERT_TRUE(client->getInterfaceHash(&hash).isOk());
    std::string hashFile = readFile(TAVRIN_AIDL_HASH_FILE);
    EXPECT_EQ(hash + "\n", hashFile.substr(hashFile.rfind('\n', hashFile.size() - 2) + 1));
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"t 1 1", "t 1 2"}));

    // The proxy asked each once: with the service gone, it answers from what it kept.
    ABinderProcess_hostStop();
    bool reply;
    EXPECT_EQ(client->dispatchTavrinCmd("t 1 1", &reply).getStatus(), STATUS_DEAD_OBJECT);
    int32_t keptVersion = 0;
    ASSERT_TRUE(client->getInterfaceVersion(&keptVersion).isOk());
    EXPECT_EQ(keptVersion, version);
    std::string keptHash;
    ASSERT_TRUE(client->getInterfaceHash(&keptHash).isOk());
    EXPECT_EQ(keptHash, hash);
}

// Whatever bytes a client puts on the socket, the service reads a string as a device delivers
// it: decoded into UTF-16 the platform's way, and that back into UTF-8. And the questions a
// proxy's library asks are answered by the library, never by the service.
TEST_F(TransportTest, ARawClientsStringsArriveAsADeviceDeliversThem) {
    auto raw = [](const std::string& bytes) {
        return header(kRequestMagic, 1) + str(ITavrins::descriptor) + i32(bytes.size()) + bytes +
               std::string((4 - bytes.size() % 4) % 4, '\0');
    };
    int fd = connectRaw(socketPath());
    struct Case {
        std::string sent;
        std::string delivered;
        bool reply;
    } cases[] = {
            {"t 1\xc0\xa0"
             "1",
             "t 1 1", true},
            {"t 1 1\xc3\x28", "t 1 1\xc3\xa8", true},
            {"t 1 2\x80", "t 1 2\xc2\x80", false},
            {"t 1 2\xf4\x90\x80\x80", "t 1 2\xed\xb0\x80\xed\xb0\x80", false},
    };
    std::vector<std::string> delivered;
    for (const Case& c : cases) {
        EXPECT_EQ(roundTrip(fd, raw(c.sent)).parcel, okReply(c.reply)) << c.sent;
        delivered.push_back(c.delivered);
    }
    EXPECT_EQ(service->calls(), delivered);

    RawReply ping = roundTrip(fd, header(kRequestMagic, android::binder_host::kPingTransaction));
    EXPECT_EQ(ping.status, STATUS_OK);
    EXPECT_EQ(ping.parcel, "");
    RawReply descriptor =
            roundTrip(fd, header(kRequestMagic, android::binder_host::kInterfaceTransaction));
    EXPECT_EQ(descriptor.status, STATUS_OK);
    EXPECT_EQ(descriptor.parcel, str(ITavrins::descriptor));
    EXPECT_EQ(service->calls().size(), std::size(cases));
    close(fd);
}

TEST_F(TransportTest, PassesBytesAfterANulOnUnchanged) {
    std::shared_ptr<ITavrins> client = connect();
    ASSERT_NE(client, nullptr);
    const std::string cmd("t 1 1\0 and more", 15);
    bool reply = false;
    ASSERT_TRUE(client->dispatchTavrinCmd(cmd, &reply).isOk());
    EXPECT_EQ(service->calls(), std::vector<std::string>{cmd});
}

// A request is measured as received (MSG_TRUNC): the limit holds whatever the read buffer.
TEST_F(TransportTest, RefusesOversizeRequestsAndKeepsServing) {
    int fd = connectRaw(socketPath());
    std::string atLimit = request(std::string(kMaxMessage - 56, 'x'));
    ASSERT_EQ(atLimit.size(), kMaxMessage);
    RawReply r = roundTrip(fd, atLimit);
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.status, STATUS_OK);
    EXPECT_EQ(r.parcel, okReply(false));

    for (size_t size : {kMaxMessage + 1, 2 * kMaxMessage}) {
        std::string over = atLimit + std::string(size - atLimit.size(), 'y');
        r = roundTrip(fd, over);
        ASSERT_TRUE(r.received) << size;
        EXPECT_EQ(r.status, STATUS_FAILED_TRANSACTION) << size;
        EXPECT_EQ(r.parcel, "") << size;
    }
    r = roundTrip(fd, request("t 2 2"));
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.parcel, okReply(true));
    close(fd);
    EXPECT_EQ(service->calls().size(), 2u);
    std::vector<std::string> warnings;
    for (const auto& line : log.lines()) {
        if (line.priority == ANDROID_LOG_WARN) warnings.push_back(line.text);
    }
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0], "refusing a request of 65537 bytes from pid " +
                                   std::to_string(getpid()) + ": the limit is 65536");

    // The proxy refuses before sending.
    std::shared_ptr<ITavrins> client = connect();
    bool reply;
    ndk::ScopedAStatus status = client->dispatchTavrinCmd(std::string(kMaxMessage, 'z'), &reply);
    EXPECT_EQ(status.getStatus(), STATUS_FAILED_TRANSACTION);
    EXPECT_EQ(service->calls().size(), 2u);
}

TEST_F(TransportTest, AnswersMalformedRequestsWithAnError) {
    const std::string token = header(kRequestMagic, 1) + str(ITavrins::descriptor);
    struct Case {
        const char* what;
        std::string message;
        int32_t status;
    } cases[] = {
            {"short header", "abc", STATUS_BAD_VALUE},
            {"wrong magic", header(0x12345678, 1) + str("x"), STATUS_BAD_VALUE},
            {"no token", header(kRequestMagic, 1), STATUS_BAD_TYPE},
            {"other interface", header(kRequestMagic, 1) + str("a.IOther") + str("t 1 1"),
             STATUS_BAD_TYPE},
            // Where no string is, a null one is read, which the command cannot take.
            {"no argument", token, STATUS_UNEXPECTED_NULL},
            {"length past the end", token + i32(1000) + "abcd", STATUS_UNEXPECTED_NULL},
            {"negative length", token + i32(-5), STATUS_UNEXPECTED_NULL},
            {"null string", token + i32(-1), STATUS_UNEXPECTED_NULL},
            // No library writes it: a string cut inside a UTF-8 sequence.
            {"a cut sequence", token + i32(3) + std::string("t \xe2\0", 4), STATUS_BAD_VALUE},
            {"unknown code", request("t 1 1", 77), STATUS_UNKNOWN_TRANSACTION},
    };
    int fd = connectRaw(socketPath());
    for (const auto& c : cases) {
        RawReply r = roundTrip(fd, c.message);
        ASSERT_TRUE(r.received) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.parcel, "") << c.what;
    }
    RawReply r = roundTrip(fd, request("t 3 5"));
    EXPECT_EQ(r.parcel, okReply(true));
    EXPECT_EQ(service->calls(), std::vector<std::string>{"t 3 5"});
    close(fd);
}

// The socket lets the caller's group in; the credential check still keeps it out.
TEST_F(TransportTest, RefusesCallersOtherThanRootAndItsOwnUser) {
    constexpr uid_t kNobody = 65534;
    ASSERT_EQ(chown(socketPath().c_str(), 0, kNobody), 0);
    std::string client = root / "tavrinctl";
    writeFile(client, readFile(TAVRINCTL_PATH), 0755);

    RunResult result = run({client, "t", "1", "1"}, "", kNobody);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err,
              "tavrinctl: refused by the service: caller is neither root nor the service's "
              "own user\n");
    EXPECT_TRUE(service->calls().empty());
    std::vector<std::string> refusals;
    for (const auto& text : log.texts("binder")) {
        if (text.rfind("refusing calls from pid ", 0) == 0) refusals.push_back(text);
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_NE(refusals[0].find(" uid 65534 to " + socketPath() +
                               ": caller is neither root nor uid 0"),
              std::string::npos)
            << refusals[0];

    // Nor does it get a dump: the service never reads its request, nor the descriptor with it.
    result = run({client, "--dump"}, "", kNobody);
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.out, "");
    EXPECT_EQ(result.err, "tavrinctl: refused by the service\n");
    EXPECT_EQ(service->locked(service->dumps), 0);

    // Root is still served.
    result = run({client, "t", "1", "1"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(service->calls(), std::vector<std::string>{"t 1 1"});
    result = run({client, "--dump", "state"});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.out, "dump [state]\n");
}

// Sends |message| with |passed| as its descriptor and reads the reply.
RawReply roundTripWith(int fd, const std::string& message, int passed) {
    if (android::binder_host::sendMessage(fd, message, passed) !=
        static_cast<ssize_t>(message.size())) {
        return {false, 0, ""};
    }
    return readReply(fd);
}

// What the service wrote into the pipe, once every writer has closed its end.
std::string drain(int readEnd) {
    std::string text;
    char chunk[256];
    ssize_t n;
    while ((n = read(readEnd, chunk, sizeof(chunk))) > 0) text.append(chunk, n);
    close(readEnd);
    return text;
}

// Through the C functions alone: the descriptor travels with the request and the service
// writes into it; the arguments arrive as given.
TEST_F(TransportTest, ADumpIsWrittenIntoTheCallersDescriptor) {
    ndk::SpAIBinder remote(AServiceManager_hostConnect(instanceName().c_str()));
    ASSERT_NE(remote.get(), nullptr);
    struct Case {
        AIBinder* binder;
        std::vector<const char*> args;
        std::string text;
    } cases[] = {
            {remote.get(), {}, "dump\n"},
            {remote.get(), {"-h", "", "a b", "\xc3\xa9"}, "dump [-h] [] [a b] [\xc3\xa9]\n"},
            // A local object runs its dump directly.
            {service->asBinder().get(), {"x"}, "dump [x]\n"},
    };
    for (const Case& c : cases) {
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        EXPECT_EQ(AIBinder_dump(c.binder, pipeFds[1], const_cast<const char**>(c.args.data()),
                                static_cast<uint32_t>(c.args.size())),
                  STATUS_OK)
                << c.text;
        close(pipeFds[1]);
        EXPECT_EQ(drain(pipeFds[0]), c.text);
    }
    EXPECT_EQ(AIBinder_dump(nullptr, 1, nullptr, 0), STATUS_UNEXPECTED_NULL);
    // Only an open descriptor can go with the request, and no argument cut inside a UTF-8
    // sequence.
    EXPECT_EQ(AIBinder_dump(remote.get(), -1, nullptr, 0), STATUS_BAD_VALUE);
    const char* notUtf8[] = {"\xff"};
    EXPECT_EQ(AIBinder_dump(remote.get(), 1, notUtf8, 1), STATUS_BAD_VALUE);
    EXPECT_EQ(service->locked(service->dumps), 3);
    // The connection still serves calls.
    std::shared_ptr<ITavrins> client = ITavrins::fromBinder(remote);
    bool reply = false;
    ASSERT_TRUE(client->dispatchTavrinCmd("t 1 1", &reply).isOk());
    EXPECT_TRUE(reply);
}

// A dump request without a descriptor, or lying about its arguments, is refused; a descriptor
// sent with any other request is closed unused.
TEST_F(TransportTest, DumpRequestsAreCheckedAndStrayDescriptorsClosed) {
    const std::string dump = header(kRequestMagic, android::binder_host::kDumpTransaction);
    int fd = connectRaw(socketPath());
    RawReply r = roundTrip(fd, dump + i32(0));
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.status, STATUS_BAD_VALUE);
    struct Case {
        const char* what;
        std::string message;
        int32_t status;
        std::string text;
    } cases[] = {
            {"a dump", dump + i32(1) + str("a"), STATUS_OK, "dump [a]\n"},
            {"more arguments than the request holds", dump + i32(1000000), STATUS_BAD_VALUE, ""},
            {"a null argument", dump + i32(1) + i32(-1), STATUS_UNEXPECTED_NULL, ""},
            {"a call", request("t 1 1"), STATUS_OK, ""},
            {"a malformed request", "abc", STATUS_BAD_VALUE, ""},
    };
    for (const Case& c : cases) {
        int pipeFds[2];
        ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
        r = roundTripWith(fd, c.message, pipeFds[1]);
        close(pipeFds[1]);
        ASSERT_TRUE(r.received) << c.what;
        EXPECT_EQ(r.status, c.status) << c.what;
        // Reads the end of the pipe only once the service has closed its copy too.
        EXPECT_EQ(drain(pipeFds[0]), c.text) << c.what;
    }
    EXPECT_EQ(service->locked(service->dumps), 1);
    close(fd);
}

// The daemon's set-up: a pool maximum of 10, never started. Every call is served by the one
// joining thread, as on a device.
TEST_F(TransportTest, ServesTenConcurrentCallersOnTheJoiningThreadAlone) {
    constexpr int kCallers = 10;
    constexpr int kCalls = 1000;
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            std::shared_ptr<ITavrins> client = connect();
            if (client == nullptr) {
                ++failed;
                return;
            }
            for (int i = 0; i < kCalls; ++i) {
                bool reply = false;
                std::string cmd = "t " + std::to_string(c) + " " + std::to_string(i);
                if (!client->dispatchTavrinCmd(cmd, &reply).isOk()) ++failed;
                if (reply != expectedReply(c, i)) ++wrong;
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(service->calls().size(), static_cast<size_t>(kCallers * kCalls));
    EXPECT_EQ(service->locked(service->threads), std::set<std::thread::id>{pool.get_id()});
    EXPECT_EQ(service->locked(service->maxBusy), 1);
}

TEST_F(TransportTest, ServesTwoConcurrentCallsOneAfterTheOther) {
    std::shared_ptr<ITavrins> first = connect();
    std::shared_ptr<ITavrins> second = connect();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    std::thread blocking([&] {
        bool reply = false;
        EXPECT_TRUE(first->dispatchTavrinCmd("block", &reply).isOk());
    });
    ASSERT_TRUE(service->waitBlocked(1));
    std::atomic<bool> answered{false};
    std::thread waiting([&] {
        bool reply = false;
        EXPECT_TRUE(second->dispatchTavrinCmd("t 1 1", &reply).isOk());
        answered = reply;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a second thread
    EXPECT_FALSE(answered);
    EXPECT_EQ(service->calls(), std::vector<std::string>{"block"});
    service->release();
    blocking.join();
    waiting.join();
    EXPECT_TRUE(answered);
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"block", "t 1 1"}));
    EXPECT_EQ(service->locked(service->maxBusy), 1);
    EXPECT_EQ(service->locked(service->threads), std::set<std::thread::id>{pool.get_id()});
}

// Connections that never send, and one whose caller has sent nothing yet, hold the one thread
// no longer than it takes to see that.
TEST_F(TransportTest, IdleConnectionsDoNotDelayACall) {
    std::vector<int> idle;
    for (int i = 0; i < 100; ++i) idle.push_back(connectRaw(socketPath()));
    int fd = connectRaw(socketPath());
    RawReply r = roundTrip(fd, request("t 4 4"));
    ASSERT_TRUE(r.received);
    EXPECT_EQ(r.parcel, okReply(true));
    close(fd);
    for (int fd : idle) close(fd);
}

// Its replies pile up until the service's sends would block; then it is disconnected, and the
// others are served on.
TEST_F(TransportTest, ACallerThatDoesNotReadItsRepliesLosesItsConnection) {
    int fd = connectRaw(socketPath());
    const std::string message = request("t 1 1");
    constexpr int kEnough = 100000;
    int sent = 0;
    while (sent < kEnough && send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
                                     static_cast<ssize_t>(message.size())) {
        ++sent;
    }
    EXPECT_LT(sent, kEnough);
    EXPECT_EQ(errno, EPIPE);
    close(fd);
    int other = connectRaw(socketPath());
    RawReply r = roundTrip(other, request("t 2 2"));
    EXPECT_EQ(r.parcel, okReply(true));
    close(other);
}

TEST_F(TransportTest, SurvivesACallerKilledMidCall) {
    pid_t caller = start({TAVRINCTL_PATH, "block"});
    ASSERT_TRUE(service->waitBlocked(1));
    ASSERT_EQ(kill(caller, SIGKILL), 0);
    int status;
    ASSERT_EQ(waitpid(caller, &status, 0), caller);
    EXPECT_TRUE(WIFSIGNALED(status));
    // The reply now goes to a closed connection.
    service->release();

    RunResult result = run({TAVRINCTL_PATH, "t", "5", "7"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "true\n");
    EXPECT_EQ(service->calls(), (std::vector<std::string>{"block", "t 5 7"}));
}

class StartedPoolTest : public ServedTest {
protected:
    uint32_t poolThreads() const override { return 3; }
    bool startsPool() const override { return true; }
};

// Six callers block in the service: the joining thread and the pool's three get in, the rest
// wait for a thread.
TEST_F(StartedPoolTest, ServesOnTheJoiningThreadAndUpToTheMaximumMore) {
    std::vector<pid_t> callers;
    for (int i = 0; i < 6; ++i) callers.push_back(start({TAVRINCTL_PATH, "block"}));
    ASSERT_TRUE(service->waitBlocked(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // room for a 5th, if any
    EXPECT_EQ(service->locked(service->busy), 4);
    service->release();
    for (pid_t pid : callers) {
        int status;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(service->calls().size(), 6u);
    EXPECT_EQ(service->locked(service->maxBusy), 4);
    EXPECT_LE(service->locked(service->threads).size(), 4u);
}

struct Counted : TestService {
    explicit Counted(std::atomic<int>* destroyed) : destroyed(destroyed) {}
    ~Counted() override { ++*destroyed; }
    std::atomic<int>* destroyed;
};

class RegistrationTest : public ::testing::Test {
protected:
    void TearDown() override { ABinderProcess_hostStop(); }
    TempRoot root;
    LogCapture log;
};

// The service manager's rule: 1 to 127 of letters, digits, '.', '_', '-' and '/'.
TEST_F(RegistrationTest, RefusesInvalidInstanceNames) {
    auto service = ndk::SharedRefBase::make<TestService>();
    ndk::SpAIBinder binder = service->asBinder();
    for (const std::string& name : {std::string(""), std::string("bad name"), std::string("a%b"),
                                    std::string("a\\b"), std::string(128, 'n')}) {
        EXPECT_EQ(AServiceManager_addService(binder.get(), name.c_str()), EX_ILLEGAL_ARGUMENT)
                << name;
        errno = 0;
        EXPECT_EQ(AServiceManager_checkService(name.c_str()), nullptr) << name;
        EXPECT_EQ(errno, EINVAL) << name;
    }
    EXPECT_EQ(AServiceManager_addService(nullptr, "x"), EX_ILLEGAL_ARGUMENT);
    EXPECT_EQ(access((root / "dev").c_str(), F_OK), -1);
}

// Every valid name is a service of its own, with its socket inside the socket directory: an
// empty, "." or ".." part of it is written "%", "%." or "%..", which no name holds.
TEST_F(RegistrationTest, EveryValidNameHasASocketOfItsOwn) {
    struct Case {
        std::string name;
        std::string socket;
    } cases[] = {
            {"a/b", "a/b"},  {"a//b", "a/%/b"},     {"x/", "x/%"}, {"/abs", "%/abs"},
            {"./a", "%./a"}, {"a/../b", "a/%../b"}, {"..", "%.."},
    };
    auto service = ndk::SharedRefBase::make<TestService>();
    ndk::SpAIBinder binder = service->asBinder();
    for (const Case& c : cases) {
        ASSERT_EQ(AServiceManager_addService(binder.get(), c.name.c_str()), EX_NONE) << c.name;
        EXPECT_EQ(android::binder_host::socketPath(c.name.c_str()),
                  root / ("dev/socket/" + c.socket));
        struct stat st;
        ASSERT_EQ(lstat((root / ("dev/socket/" + c.socket)).c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISSOCK(st.st_mode)) << c.name;
    }
    std::thread pool([] { ABinderProcess_joinThreadPool(); });
    for (const Case& c : cases) {
        ndk::SpAIBinder remote(AServiceManager_hostConnect(c.name.c_str()));
        std::shared_ptr<ITavrins> client = ITavrins::fromBinder(remote);
        ASSERT_NE(client, nullptr) << c.name;
        bool reply = false;
        EXPECT_TRUE(client->dispatchTavrinCmd("t 1 1", &reply).isOk()) << c.name;
    }
    ABinderProcess_hostStop();
    pool.join();
    EXPECT_EQ(service->calls().size(), std::size(cases));
}

// As the service manager does, a name this process registers again gets the new object; a
// caller that had the old one keeps it. Another process's live socket, or a file, is left alone.
TEST_F(RegistrationTest, RegisteringANameAgainReplacesTheObject) {
    std::atomic<int> destroyed{0};
    auto first = ndk::SharedRefBase::make<Counted>(&destroyed);
    auto second = ndk::SharedRefBase::make<TestService>();
    ASSERT_EQ(AServiceManager_addService(first->asBinder().get(), "twice/default"), EX_NONE);
    std::thread pool([] { ABinderProcess_joinThreadPool(); });
    std::shared_ptr<ITavrins> before =
            ITavrins::fromBinder(ndk::SpAIBinder(AServiceManager_hostConnect("twice/default")));
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(AServiceManager_addService(second->asBinder().get(), "twice/default"), EX_NONE);
    std::shared_ptr<ITavrins> after =
            ITavrins::fromBinder(ndk::SpAIBinder(AServiceManager_hostConnect("twice/default")));
    ASSERT_NE(after, nullptr);
    bool reply;
    ASSERT_TRUE(before->dispatchTavrinCmd("t 1 1", &reply).isOk());
    ASSERT_TRUE(after->dispatchTavrinCmd("t 2 2", &reply).isOk());
    EXPECT_EQ(first->calls(), std::vector<std::string>{"t 1 1"});
    EXPECT_EQ(second->calls(), std::vector<std::string>{"t 2 2"});
    ndk::SpAIBinder local(AServiceManager_checkService("twice/default"));
    EXPECT_EQ(local.get(), second->asBinder().get());

    // The old object goes with the last connection that had it.
    first.reset();
    EXPECT_EQ(destroyed, 0);
    before.reset();
    const long polls = test::scaledPolls(std::chrono::seconds(1), std::chrono::milliseconds(1));
    for (long i = 0; i < polls && destroyed == 0; ++i) usleep(1000);
    EXPECT_EQ(destroyed, 1);

    // A socket some other process listens on: refused, and left serving.
    const std::string live = root / "dev/socket/live";
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", live.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    ASSERT_EQ(listen(fd, 1), 0);
    EXPECT_EQ(AServiceManager_addService(second->asBinder().get(), "live"), EX_ILLEGAL_STATE);
    int client = connectRaw(live);
    int accepted = accept(fd, nullptr, nullptr);
    EXPECT_GE(accepted, 0);
    close(accepted);
    close(client);
    close(fd);
    ABinderProcess_hostStop();
    pool.join();
}

// Whether the host's lock was held while the object below was destroyed: its destructor asks
// for the lock on another thread and sees it taken or given.
std::atomic<int> gProbed{0};  // 1: the lock was free, 2: it was held
std::thread gProbe;

struct ProbesTheLock : TestService {
    ~ProbesTheLock() override {
        static std::atomic<bool> done;
        static std::atomic<pid_t> tid;
        done = false;
        tid = 0;
        gProbe = std::thread([] {
            tid = testing::threadId();
            ABinderProcess_setThreadPoolMaxThreadCount(10);  // under the host's lock
            done = true;
        });
        while (!done && (tid == 0 || !testing::sleepsOnLock(tid))) std::this_thread::yield();
        gProbed = done ? 1 : 2;
    }
};

// A connection's reference is the last to an object replaced since: the object's destructor
// runs when the connection closes, and not under the host's lock, so it may call into the host.
TEST_F(RegistrationTest, AReplacedObjectIsDestroyedOutsideTheHostsLock) {
    auto first = ndk::SharedRefBase::make<ProbesTheLock>();
    auto second = ndk::SharedRefBase::make<TestService>();
    ASSERT_EQ(AServiceManager_addService(first->asBinder().get(), "probe/default"), EX_NONE);
    std::thread pool([] { ABinderProcess_joinThreadPool(); });
    int fd = connectRaw(root / "dev/socket/probe/default");
    ASSERT_TRUE(
            roundTrip(fd, header(kRequestMagic, android::binder_host::kPingTransaction)).received);
    ASSERT_EQ(AServiceManager_addService(second->asBinder().get(), "probe/default"), EX_NONE);
    first.reset();
    EXPECT_EQ(gProbed, 0);
    close(fd);
    for (int i = 0; i < 30000 && gProbed == 0; ++i) usleep(1000);
    ASSERT_NE(gProbed, 0) << "not destroyed";
    gProbe.join();
    EXPECT_EQ(gProbed, 1) << "destroyed under the host's lock";
    ABinderProcess_hostStop();
    pool.join();
}

TEST_F(RegistrationTest, ReplacesAStaleSocketButNotAFile) {
    auto service = ndk::SharedRefBase::make<TestService>();
    ndk::SpAIBinder binder = service->asBinder();
    ASSERT_EQ(AServiceManager_addService(binder.get(), "stale/default"), EX_NONE);

    // Left behind by a process that ended: a socket nobody listens on.
    int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", (root / "dev/socket/old").c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    close(fd);
    EXPECT_EQ(AServiceManager_addService(binder.get(), "old"), EX_NONE);
    int client = connectRaw(root / "dev/socket/old");
    close(client);

    writeFile(root / "dev/socket/file", "keep");
    EXPECT_EQ(AServiceManager_addService(binder.get(), "file"), EX_ILLEGAL_STATE);
    EXPECT_EQ(readFile(root / "dev/socket/file"), "keep");

    // Stopping removes the service's own sockets only.
    ABinderProcess_hostStop();
    EXPECT_EQ(access((root / "dev/socket/old").c_str(), F_OK), -1);
    EXPECT_EQ(access((root / "dev/socket/stale/default").c_str(), F_OK), -1);
    EXPECT_EQ(readFile(root / "dev/socket/file"), "keep");
}

TEST_F(RegistrationTest, FailsWhenTheSocketCannotBeMade) {
    auto service = ndk::SharedRefBase::make<TestService>();
    ndk::SpAIBinder binder = service->asBinder();
    writeFile(root / "dev", "not a directory");
    EXPECT_EQ(AServiceManager_addService(binder.get(), "x/default"), EX_ILLEGAL_STATE);
    // Valid, but too long for a socket address under this root.
    EXPECT_EQ(AServiceManager_addService(binder.get(), std::string(100, 'n').c_str()),
              EX_ILLEGAL_STATE);
}

// The binder object holds the service; the service holds its object only weakly, so the two
// go away together once the last outside reference is dropped.
TEST_F(RegistrationTest, ServiceAndItsBinderDoNotKeepEachOtherAlive) {
    std::atomic<int> destroyed{0};
    auto service = ndk::SharedRefBase::make<Counted>(&destroyed);
    ndk::SpAIBinder binder = service->asBinder();
    EXPECT_EQ(service->asBinder().get(), binder.get());
    ASSERT_EQ(AServiceManager_addService(binder.get(), "counted"), EX_NONE);
    binder.set(nullptr);
    service.reset();
    EXPECT_EQ(destroyed, 0);  // the registration still holds it
    ABinderProcess_hostStop();
    EXPECT_EQ(destroyed, 1);
}

// ---- the front door ----

constexpr uid_t kNobody = 65534;

// Runs |body| in a child process that has become uid and gid 65534; its result is the child's
// exit status. |body| must not use the test framework.
template <typename Body>
pid_t startAsNobody(Body body) {
    pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) _exit(100);
        _exit(body());
    }
    return pid;
}

int exitStatus(pid_t pid) {
    int status;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Whether the next message on |fd| is the refusal, and the connection ends after it.
bool refusedThenClosed(int fd) {
    char buffer[256];
    ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    uint32_t status;
    int32_t exception;
    if (n < 12 || !android::binder_host::getHeader(buffer, n, kReplyMagic, &status) ||
        status != STATUS_OK) {
        return false;
    }
    memcpy(&exception, buffer + 8, sizeof(exception));
    return exception == EX_SECURITY && recv(fd, buffer, sizeof(buffer), 0) == 0;
}

size_t openDescriptors() {
    size_t count = 0;
    DIR* dir = opendir("/proc/self/fd");
    while (dir != nullptr && readdir(dir) != nullptr) ++count;
    if (dir != nullptr) closedir(dir);
    return count;
}

std::vector<std::string> linesStartingWith(const LogCapture& log, const std::string& prefix) {
    std::vector<std::string> lines;
    for (const auto& text : log.texts("binder")) {
        if (text.rfind(prefix, 0) == 0) lines.push_back(text);
    }
    return lines;
}

class FrontDoorTest : public ServedTest {
protected:
    void SetUp() override {
        ServedTest::SetUp();
        // The socket lets the group in; only the credential check keeps its callers out.
        ASSERT_EQ(chown(socketPath().c_str(), 0, kNobody), 0);
    }
};

// It need not send anything: the refusal comes unasked, then the end of the connection, and the
// service keeps no descriptor of it.
TEST_F(FrontDoorTest, RefusedCallerIsSentItsRefusalAndDisconnectedAtOnce) {
    int counted[2], hold[2];
    ASSERT_EQ(pipe(counted), 0);
    ASSERT_EQ(pipe(hold), 0);
    const size_t before = openDescriptors();
    const std::string path = socketPath();
    pid_t caller = startAsNobody([&] {
        close(hold[1]);
        for (int i = 0; i < 3; ++i) {
            int fd = dial(path);  // kept open until the parent has counted
            if (fd < 0 || !refusedThenClosed(fd)) return 1;
        }
        char byte = 0;
        if (write(counted[1], &byte, 1) != 1 || read(hold[0], &byte, 1) != 0) return 2;
        return 0;
    });
    close(hold[0]);
    char byte;
    EXPECT_EQ(read(counted[0], &byte, 1), 1);
    // The service shuts a connection just before it closes it.
    const long polls = test::scaledPolls(std::chrono::seconds(1), std::chrono::milliseconds(1));
    for (long i = 0; i < polls && openDescriptors() != before - 1; ++i) usleep(1000);
    EXPECT_EQ(openDescriptors(), before - 1);  // the closed end of |hold|
    close(hold[1]);
    EXPECT_EQ(exitStatus(caller), 0);
    close(counted[0]);
    close(counted[1]);
    EXPECT_TRUE(service->calls().empty());
    EXPECT_EQ(linesStartingWith(log,
                                "refusing calls from pid " + std::to_string(caller) + " uid 65534 ")
                      .size(),
              3u);
}

TEST_F(FrontDoorTest, AFloodOfRefusedCallersWritesABoundedNumberOfLines) {
    constexpr int kCallers = 200;
    const std::string path = socketPath();
    pid_t flood = startAsNobody([&] {
        for (int i = 0; i < kCallers; ++i) {
            int fd = dial(path);
            if (fd < 0 || !refusedThenClosed(fd)) return 1;
            close(fd);
        }
        return 0;
    });
    ASSERT_EQ(exitStatus(flood), 0);
    std::shared_ptr<ITavrins> client = connect();
    bool reply = false;
    ASSERT_TRUE(client->dispatchTavrinCmd("t 1 1", &reply).isOk());
    EXPECT_TRUE(reply);
    EXPECT_EQ(linesStartingWith(log, "refusing calls from ").size(),
              static_cast<size_t>(android::binder_host::kLogBurst));
    // The count of the rest comes with a later minute's first refusal, or with the stop.
    ABinderProcess_hostStop();
    EXPECT_EQ(linesStartingWith(log, std::to_string(kCallers - android::binder_host::kLogBurst) +
                                             " more callers refused, not logged one by one (5 a "
                                             "minute)"),
              std::vector<std::string>{"195 more callers refused, not logged one by one (5 a "
                                       "minute)"});
    EXPECT_EQ(log.texts("binder").size(), 1u + android::binder_host::kLogBurst + 1u)
            << "the serving line, the refusals and their count";
}

// The bound reached, each new caller is served in the place of the oldest connection that has not
// called: the first and the last connection, used, stay; the next ten go.
TEST_F(FrontDoorTest, OpenConnectionsAreBoundedAndANewCallerTakesTheOldestUnusedPlace) {
    using android::binder_host::kMaxConnections;
    const size_t before = openDescriptors();
    std::vector<int> fds;
    for (size_t i = 0; i < kMaxConnections; ++i) fds.push_back(connectRaw(socketPath()));
    for (int used : {fds.front(), fds.back()}) {
        EXPECT_EQ(roundTrip(used, request("t 1 1")).parcel, okReply(true));
    }
    constexpr size_t kNew = 10;
    for (size_t i = 0; i < kNew; ++i) {
        fds.push_back(connectRaw(socketPath()));
        EXPECT_EQ(roundTrip(fds.back(), request("t 2 2")).parcel, okReply(true)) << i;
    }
    // Ours are all open; the service's stay at the bound.
    EXPECT_LE(openDescriptors() - before, fds.size() + kMaxConnections);
    char byte;
    for (size_t i = 1; i <= kNew; ++i) {
        EXPECT_EQ(recv(fds[i], &byte, 1, MSG_DONTWAIT), 0) << "connection " << i << " is open";
    }
    for (size_t i : {size_t{0}, kNew + 1, fds.size() - 1}) {
        EXPECT_EQ(roundTrip(fds[i], request("t 3 3")).parcel, okReply(true)) << i;
    }
    for (int fd : fds) close(fd);
    ABinderProcess_hostStop();
    std::vector<std::string> closings = linesStartingWith(log, "128 connections open: ");
    ASSERT_EQ(closings.size(), static_cast<size_t>(android::binder_host::kLogBurst));
    EXPECT_EQ(closings[0], "128 connections open: closing one of the 128 of pid " +
                                   std::to_string(getpid()) + ", unused since it connected");
    EXPECT_EQ(linesStartingWith(log, "5 more connections closed to make room"),
              std::vector<std::string>{"5 more connections closed to make room, not logged "
                                       "one by one (5 a minute)"});
}

// Every connection has requests waiting while the one thread is held in a call: the new caller
// takes the place of the one holding the most, and every other keeps its requests answered.
TEST_F(FrontDoorTest, WithEveryConnectionQueueingANewCallerTakesThePlaceOfTheFullest) {
    using android::binder_host::kMaxConnections;
    std::vector<int> fds;
    for (size_t i = 0; i < kMaxConnections; ++i) {
        fds.push_back(connectRaw(socketPath()));
        ASSERT_EQ(roundTrip(fds.back(), request("t 1 1")).parcel, okReply(true)) << i;
    }
    const std::string queued = request("t 2 2");
    auto queue = [&](int fd, int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(send(fd, queued.data(), queued.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(queued.size()));
        }
    };
    const std::string block = request("block");
    ASSERT_EQ(send(fds[0], block.data(), block.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(block.size()));
    ASSERT_TRUE(service->waitBlocked(1));
    constexpr size_t kFullest = 50;
    for (size_t i = 0; i < fds.size(); ++i) queue(fds[i], i == kFullest ? 6 : 2);
    int newcomer = connectRaw(socketPath());
    queue(newcomer, 1);
    service->release();

    // Replies as they come, up to |most|, until the connection ends.
    auto replies = [](int fd, int most) {
        std::vector<std::string> got;
        char buffer[64];
        ssize_t n;
        while (static_cast<int>(got.size()) < most &&
               (n = recv(fd, buffer, sizeof(buffer), 0)) > 0) {
            got.emplace_back(buffer + 8, static_cast<size_t>(n) - 8);
        }
        return got;
    };
    EXPECT_EQ(replies(newcomer, 1), std::vector<std::string>{okReply(true)});
    for (size_t i = 0; i < fds.size(); ++i) {
        if (i == kFullest) continue;
        size_t expected = i == 0 ? 3 : 2;  // the blocked call's reply first
        EXPECT_EQ(replies(fds[i], static_cast<int>(expected)).size(), expected) << i;
    }
    // Closed with its requests unread: fewer replies than requests, then the end.
    EXPECT_LT(replies(fds[kFullest], 6).size(), 6u);
    for (int fd : fds) close(fd);
    close(newcomer);
    EXPECT_EQ(linesStartingWith(log, "128 connections open: "),
              std::vector<std::string>{"128 connections open: closing one of the 128 of pid " +
                                       std::to_string(getpid()) + ", holding the most requests"});
}

// Runs |body| in a child process; its result is the child's exit status. |body| must not use the
// test framework.
template <typename Body>
pid_t startChild(Body body) {
    pid_t pid = fork();
    if (pid == 0) _exit(body());
    return pid;
}

// A pinged connection of a child process, held until |hold| closes; the child reports each one
// made with a byte on |made|.
int holdPinged(const std::string& path, int count, int made, int hold) {
    const std::string ping = header(kRequestMagic, android::binder_host::kPingTransaction);
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = dial(path);
        if (fd < 0 || !roundTrip(fd, ping).received) return 1;
        fds.push_back(fd);
        char byte = 0;
        if (write(made, &byte, 1) != 1) return 2;
    }
    char byte;
    return read(hold, &byte, 1) == 0 ? 0 : 3;
}

// One process holds every place but one, pinged; another process's connections each take the
// place of one of the first's, and stay: the process holding the most gives way, never another.
TEST_F(FrontDoorTest, AProcessHoldingTheMostConnectionsGivesWayFirst) {
    using android::binder_host::kMaxConnections;
    const std::string path = socketPath();
    int made[2], hold[2];
    ASSERT_EQ(pipe(made), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t flood = startChild([&] {
        close(hold[1]);
        return holdPinged(path, kMaxConnections - 1, made[1], hold[0]);
    });
    close(hold[0]);
    char byte;
    for (size_t i = 0; i + 1 < kMaxConnections; ++i) ASSERT_EQ(read(made[0], &byte, 1), 1) << i;
    // Ours: pinged, idle and unused, each one a place the old order would have closed first.
    std::vector<int> ours;
    for (int i = 0; i < 20; ++i) {
        ours.push_back(connectRaw(path));
        if (i % 2 == 0) {
            EXPECT_EQ(roundTrip(ours.back(), request("t 1 1")).parcel, okReply(true));
        }
    }
    for (size_t i = 0; i < ours.size(); ++i) {
        EXPECT_EQ(roundTrip(ours[i], request("t 2 2")).parcel, okReply(true)) << i;
    }
    for (int fd : ours) close(fd);
    close(hold[1]);
    EXPECT_EQ(exitStatus(flood), 0);
    close(made[0]);
    close(made[1]);
    std::vector<std::string> closings = linesStartingWith(log, "128 connections open: ");
    ASSERT_FALSE(closings.empty());
    EXPECT_EQ(closings[0], "128 connections open: closing one of the 127 of pid " +
                                   std::to_string(flood) + ", idle the longest");
}

// Turns go round the processes: one holding thirty connections with a request each gets one
// turn in a round, and another process's request is served after one of them, not all thirty.
TEST_F(FrontDoorTest, TurnsGoRoundTheProcessesNotTheConnections) {
    constexpr int kFlood = 30;
    const std::string path = socketPath();
    int made[2], go[2], hold[2];
    ASSERT_EQ(pipe(made), 0);
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(hold), 0);
    pid_t flood = startChild([&] {
        close(go[1]);
        close(hold[1]);
        std::vector<int> fds;
        const std::string ping = header(kRequestMagic, android::binder_host::kPingTransaction);
        for (int i = 0; i < kFlood; ++i) {
            fds.push_back(dial(path));
            if (fds.back() < 0 || !roundTrip(fds.back(), ping).received) return 1;
        }
        char byte = 0;
        if (write(made[1], &byte, 1) != 1 || read(go[0], &byte, 1) != 1) return 2;
        const std::string call = request("t 1 1");
        for (int fd : fds) {
            if (send(fd, call.data(), call.size(), MSG_NOSIGNAL) < 0) return 3;
        }
        if (write(made[1], &byte, 1) != 1) return 4;
        return read(hold[0], &byte, 1) == 0 ? 0 : 5;
    });
    close(go[0]);
    close(hold[0]);
    int blocked = connectRaw(path);
    int ours = connectRaw(path);
    char byte = 0;
    ASSERT_EQ(read(made[0], &byte, 1), 1);
    const std::string block = request("block");
    ASSERT_EQ(send(blocked, block.data(), block.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(block.size()));
    ASSERT_TRUE(service->waitBlocked(1));
    ASSERT_EQ(write(go[1], &byte, 1), 1);
    ASSERT_EQ(read(made[0], &byte, 1), 1);
    // Sent after every one of the flood's.
    const std::string call = request("t 2 2");
    ASSERT_EQ(send(ours, call.data(), call.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(call.size()));
    service->release();
    EXPECT_EQ(readReply(ours).parcel, okReply(true));
    std::vector<std::string> calls = service->calls();
    auto at = std::find(calls.begin(), calls.end(), "t 2 2");
    ASSERT_NE(at, calls.end());
    // The block, at most one of the flood's, then ours.
    EXPECT_LE(at - calls.begin(), 2) << calls.size() << " calls";
    close(hold[1]);
    close(go[1]);
    EXPECT_EQ(exitStatus(flood), 0);
    for (int fd : {blocked, ours, made[0], made[1]}) close(fd);
}

// Below the bound, accept runs out of descriptors: a connection of the process holding the most
// gives its descriptor to the new caller, instead of the new caller waiting for good.
// The smallest descriptor limit that leaves |free| numbers unused below it.
rlim_t limitLeaving(int free) {
    rlim_t limit = 0;
    for (int unused = 0; unused < free; ++limit)
        unused += fcntl(static_cast<int>(limit), F_GETFD) < 0;
    return limit;
}

TEST_F(FrontDoorTest, OutOfDescriptorsTheProcessHoldingTheMostGivesWay) {
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const std::string path = socketPath();
    int made[2], hold[2];
    ASSERT_EQ(pipe(made), 0);
    ASSERT_EQ(pipe(hold), 0);
    // Enough open that the bound, a quarter of the limit, stays above the four connections.
    std::vector<int> ballast;
    for (int i = 0; i < 24; ++i) ballast.push_back(open("/dev/null", O_RDONLY | O_CLOEXEC));
    rlimit low = saved;
    low.rlim_cur = limitLeaving(4);
    ASSERT_GT(low.rlim_cur / 4, 5u);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    // Given back on every way out: the fixture's stop needs its descriptors.
    struct Restore {
        rlimit saved;
        std::vector<int>& ballast;
        ~Restore() {
            setrlimit(RLIMIT_NOFILE, &saved);
            for (int fd : ballast) close(fd);
        }
    } restore{saved, ballast};
    // The children take their own descriptors from the limit they are given back.
    auto raised = [saved] { return setrlimit(RLIMIT_NOFILE, &saved) == 0; };
    pid_t flood = startChild([&] {
        close(hold[1]);
        return raised() ? holdPinged(path, 4, made[1], hold[0]) : 9;
    });
    char byte;
    for (int i = 0; i < 4; ++i) ASSERT_EQ(read(made[0], &byte, 1), 1) << i;
    // Pings: the service answers them itself, with no descriptor to spare for the sanitizers'
    // own checks of a call into the service object.
    pid_t caller = startChild([&] {
        if (!raised()) return 9;
        const std::string ping = header(kRequestMagic, android::binder_host::kPingTransaction);
        for (int i = 0; i < 3; ++i) {
            int fd = dial(path);
            RawReply r = fd >= 0 ? roundTrip(fd, ping) : RawReply{false, 0, ""};
            if (!r.received || r.status != STATUS_OK) return 1 + i;
            close(fd);
        }
        return 0;
    });
    EXPECT_EQ(exitStatus(caller), 0);
    close(hold[1]);
    EXPECT_EQ(exitStatus(flood), 0);
    close(hold[0]);
    close(made[0]);
    close(made[1]);
    std::vector<std::string> closings =
            linesStartingWith(log, "accept: Too many open files: closing one of the ");
    ASSERT_FALSE(closings.empty());
    EXPECT_EQ(closings[0], "accept: Too many open files: closing one of the 4 of pid " +
                                   std::to_string(flood) + ", idle the longest");
}

// With no connection open, accept finds the descriptors used up and none to spare: the listener
// rests and tries again, so the caller waiting is served once descriptors are back. Its pause is
// logged once, though the minute's lines of closings are spent and it tried many times.
TEST_F(FrontDoorTest, OutOfDescriptorsWithNoneToSpareTheListenerTriesAgain) {
    using android::binder_host::kLogBurst;
    using android::binder_host::kMaxConnections;
    const std::string path = socketPath();
    const std::string closing = std::to_string(kMaxConnections) + " connections open: closing ";
    const size_t before = openDescriptors();
    std::vector<int> fds;
    for (size_t i = 0; i < kMaxConnections + kLogBurst; ++i) fds.push_back(connectRaw(path));
    for (int i = 0; i < 30000 && linesStartingWith(log, closing).size() < kLogBurst; ++i) {
        usleep(1000);
    }
    ASSERT_EQ(linesStartingWith(log, closing).size(), static_cast<size_t>(kLogBurst));
    for (int fd : fds) close(fd);
    for (int i = 0; i < 30000 && openDescriptors() != before; ++i) usleep(1000);
    ASSERT_EQ(openDescriptors(), before);

    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    int made[2];
    ASSERT_EQ(pipe(made), 0);
    rlimit low = saved;
    low.rlim_cur = limitLeaving(1) - 1;  // no number free
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit saved;
        ~Restore() { setrlimit(RLIMIT_NOFILE, &saved); }
    } restore{saved};
    pid_t caller = startChild([&] {
        if (setrlimit(RLIMIT_NOFILE, &saved) != 0) return 9;
        int fd = dial(path);
        char byte = 0;
        if (fd < 0 || write(made[1], &byte, 1) != 1) return 1;
        RawReply r = roundTrip(fd, header(kRequestMagic, android::binder_host::kPingTransaction));
        return r.received && r.status == STATUS_OK ? 0 : 2;
    });
    char byte;
    ASSERT_EQ(read(made[0], &byte, 1), 1);
    const std::string paused = "accept: Too many open files; waiting for a connection to close";
    for (int i = 0; i < 30000 && linesStartingWith(log, paused).empty(); ++i) usleep(1000);
    // Long enough for it to try again a few times, in vain.
    usleep(1000000);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(exitStatus(caller), 0) << "the caller's ping was not answered";
    close(made[0]);
    close(made[1]);
    EXPECT_EQ(linesStartingWith(log, paused), std::vector<std::string>{paused + ", or 200 ms"});
}

// While the one thread is held, this process queues a dump that the service cuts and two more
// behind it on connections of its own, and another process queues one: the two behind the cut
// one are answered STATUS_TIMED_OUT without reaching the service, the other process's is served,
// and so is a dump this process asks after the cut one.
TEST_F(FrontDoorTest, DumpsWaitingBehindACutOneOfTheirProcessAreRefused) {
    const std::string dump = header(kRequestMagic, android::binder_host::kDumpTransaction);
    const std::string cut = dump + i32(2) + str("tools") + str("tools");
    const std::string plain = dump + i32(0);
    const std::string path = socketPath();
    const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    const int blocked = connectRaw(path);
    std::vector<int> ours;
    for (int i = 0; i < 3; ++i) ours.push_back(connectRaw(path));
    const std::string block = request("block");
    ASSERT_EQ(send(blocked, block.data(), block.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(block.size()));
    ASSERT_TRUE(service->waitBlocked(1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(android::binder_host::sendMessage(ours[i], i == 0 ? cut : plain, sink),
                  static_cast<ssize_t>((i == 0 ? cut : plain).size()));
    }
    int sent[2];
    ASSERT_EQ(pipe(sent), 0);
    pid_t other = startChild([&] {
        int fd = dial(path);
        char byte = 0;
        if (fd < 0 || android::binder_host::sendMessage(fd, plain, sink) < 0 ||
            write(sent[1], &byte, 1) != 1) {
            return 1;
        }
        RawReply r = readReply(fd);
        return r.received && r.status == STATUS_OK ? 0 : 2;
    });
    char byte;
    ASSERT_EQ(read(sent[0], &byte, 1), 1);
    service->release();
    EXPECT_TRUE(readReply(blocked).received);
    for (int i = 0; i < 3; ++i) {
        RawReply r = readReply(ours[i]);
        ASSERT_TRUE(r.received) << i;
        EXPECT_EQ(r.status, STATUS_TIMED_OUT) << i;
    }
    EXPECT_EQ(exitStatus(other), 0) << "the other process's dump";
    EXPECT_EQ(service->locked(service->dumps), 2);
    RawReply again = roundTripWith(ours[1], plain, sink);
    ASSERT_TRUE(again.received);
    EXPECT_EQ(again.status, STATUS_OK);
    EXPECT_EQ(service->locked(service->dumps), 3);
    const std::string refused = "refusing a dump from pid " + std::to_string(getpid()) +
                                ": it was waiting behind one of its process's that was cut";
    EXPECT_EQ(linesStartingWith(log, refused), std::vector<std::string>(2, refused));
    for (int fd : ours) close(fd);
    for (int fd : {blocked, sink, sent[0], sent[1]}) close(fd);
}

// A caller sending malformed or oversize requests is answered each time; its lines are counted.
TEST_F(FrontDoorTest, RefusedRequestsWriteABoundedNumberOfLines) {
    int fd = connectRaw(socketPath());
    for (int i = 0; i < 20; ++i) {
        RawReply r = roundTrip(
                fd, i % 2 == 0 ? std::string("abc") : request(std::string(kMaxMessage, 'x')));
        ASSERT_TRUE(r.received) << i;
        EXPECT_EQ(r.status, i % 2 == 0 ? STATUS_BAD_VALUE : STATUS_FAILED_TRANSACTION) << i;
    }
    close(fd);
    ABinderProcess_hostStop();
    std::vector<std::string> texts = log.texts("binder");
    EXPECT_EQ(texts.size(), 1u + android::binder_host::kLogBurst + 1u)
            << "the serving line, the first refusals and their count";
    EXPECT_EQ(texts.back(),
              "15 more requests refused as too large or malformed, not logged one by one (5 a "
              "minute)");
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
