#include <android/binder_parcel_utils.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "Internal.h"
#include "PlatformTestSupport.h"
#include "TestService.h"
#include "TestTime.h"

namespace android {
namespace tavrin {
namespace platform_test {
namespace {

using TavrinctlTest = ServedTest;

// How long the client may take to connect, ask or send: 10 s, scaled.
int patienceMs() {
    return test::scaledSeconds(10) * 1000;
}

TEST_F(TavrinctlTest, PrintsResultsAndExitsByThem) {
    std::string hashFile = readFile(TAVRIN_AIDL_HASH_FILE);
    std::string hash = hashFile.substr(hashFile.rfind('\n', hashFile.size() - 2) + 1);
    const std::string tooLong(70000, 'a');
    struct Case {
        std::vector<std::string> args;
        std::string input;
        std::string out;
        int exitCode;
        std::vector<std::string> calls;
        std::string err;
    } cases[] = {
            {{"t", "1", "1"}, "", "true\n", 0, {"t 1 1"}, ""},
            {{"t", "1", "2"}, "", "false\n", 1, {"t 1 2"}, ""},
            // Options end at the first word or at --.
            {{"t", "1", "--version"}, "", "false\n", 1, {"t 1 --version"}, ""},
            {{"--", "-1", "x"}, "", "false\n", 1, {"-1 x"}, ""},
            {{}, "t 1 1\nt 2 2\n", "true\ntrue\n", 0, {"t 1 1", "t 2 2"}, ""},
            {{}, "t 1 1\nt 1 2\nt 3 3", "true\nfalse\ntrue\n", 1, {"t 1 1", "t 1 2", "t 3 3"}, ""},
            // A line too large to send is skipped alone; the lines after it still go.
            {{},
             "t 1 1\n" + tooLong + "\nt 1 2\nt 3 3\n",
             "true\nfalse\ntrue\n",
             2,
             {"t 1 1", "t 1 2", "t 3 3"},
             "tavrinctl: line 2: the command is too large\n"},
            // Every byte of a line goes as it is: the daemon decides what it accepts.
            {{},
             "t 1 1\r\n\n  \nt\t1 1\n" + std::string("t \0 1\x01\xc3\xa9\n", 9) + "t 1 1",
             "true\nfalse\nfalse\ntrue\nfalse\ntrue\n",
             1,
             {"t 1 1\r", "", "  ", "t\t1 1", std::string("t \0 1\x01\xc3\xa9", 8), "t 1 1"},
             ""},
            {{"t", "1\t1", "\r", "\x01\xc3\xa9"}, "", "true\n", 0, {"t 1\t1 \r \x01\xc3\xa9"}, ""},
            // Binder carries any line but one cut inside a UTF-8 sequence (0xff leads four bytes,
            // and three are left), which is skipped alone.
            {{},
             "t 1 1\nt \xff 1\nt 2 2\n",
             "true\ntrue\n",
             2,
             {"t 1 1", "t 2 2"},
             "tavrinctl: line 2: the command ends inside a UTF-8 sequence\n"},
            // Any other goes, and arrives as the platform decodes it: an overlong '/' as '/'.
            {{"t", "\xc0\xaf"}, "", "false\n", 1, {"t /"}, ""},
            {{"--version", "--hash"}, "t 1 1\n", "1\n" + hash, 0, {}, ""},
            // A usage error is one line, and nothing is called.
            {{"--bogus", "t"},
             "",
             "",
             2,
             {},
             "tavrinctl: unknown option '--bogus' (tavrinctl --help)\n"},
            // The words after --dump are its own: -h and its sections, in the order given.
            {{"--dump"}, "t 1 1\n", "dump\n", 0, {}, ""},
            {{"--dump", "tools", "-h", "state", "--help", "service", "commands", "recent"},
             "",
             "dump [tools] [-h] [state] [--help] [service] [commands] [recent]\n",
             0,
             {},
             ""},
            {{"--version", "--dump", "--hash"},
             "",
             "",
             2,
             {},
             "tavrinctl: unknown dump option '--hash', not one of -h service commands recent state "
             "tools (tavrinctl --help)\n"},
            {{"--dump", "state", "bogus"},
             "",
             "",
             2,
             {},
             "tavrinctl: unknown dump section 'bogus', not one of -h service commands recent state "
             "tools (tavrinctl --help)\n"},
            {{"--dump", "state", ""}, "", "", 2, {}, "tavrinctl: unknown dump section ''"},
            // The service's answer to a reader too slow for it.
            {{"--dump", "tools", "tools"},
             "",
             "dump [tools] [tools]\n",
             2,
             {},
             "tavrinctl: the dump was cut: it was not read in the service's time\n"},
    };
    for (const auto& c : cases) {
        service->clearCalls();
        std::vector<std::string> argv{TAVRINCTL_PATH};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        RunResult result = run(argv, c.input);
        std::string what = ::testing::PrintToString(c.args) + " " + c.input.substr(0, 40);
        EXPECT_EQ(result.exitCode, c.exitCode) << what;
        EXPECT_EQ(result.out, c.out) << what;
        EXPECT_EQ(service->calls(), c.calls) << what;
        EXPECT_EQ(result.err.substr(0, c.err.size()), c.err) << what;
        if (c.exitCode != 2) {
            EXPECT_EQ(result.err, "") << what;
        }
    }
    // A refused dump asked nothing of the service: only the three above reached it.
    EXPECT_EQ(service->locked(service->dumps), 3);
}

TEST(TavrinctlNoServiceTest, NamesTheSocketItTried) {
    TempRoot root;
    for (const char* word : {"tavrin", "--dump"}) {
        RunResult result = run({TAVRINCTL_PATH, word, "state"});
        EXPECT_EQ(result.exitCode, 2) << word;
        EXPECT_EQ(result.out, "") << word;
        EXPECT_EQ(result.err, "tavrinctl: no service at " +
                                      root / ("dev/socket/" + instanceName()) +
                                      ": No such file or directory (to look elsewhere, set "
                                      "TAVRIN_HOST_ROOT to the daemon's root)\n")
                << word;
    }
}

// Help needs no service.
TEST(TavrinctlNoServiceTest, HelpPrintsUsage) {
    TempRoot root;
    for (const char* option : {"-h", "--help"}) {
        RunResult result = run({TAVRINCTL_PATH, option});
        EXPECT_EQ(result.exitCode, 0) << option;
        EXPECT_EQ(result.out.rfind("Usage: tavrinctl ", 0), 0u) << option << result.out;
        EXPECT_NE(result.out.find("Exit status:"), std::string::npos) << option;
        EXPECT_NE(result.out.find("--dump [-h] [SECTION...]"), std::string::npos) << option;
        EXPECT_EQ(result.err, "") << option;
    }
}

// A service of raw sockets that closes tavrinctl's connection where the test says: before a
// request was sent, the line goes again on a new connection; after, it is never sent again.
class TavrinctlReconnectTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string path = root / ("dev/socket/" + instanceName());
        // Creates the parents one by one, neither the root nor the socket itself: dev, then
        // dev/socket, then the directory named by the descriptor.
        for (size_t slash = root.path().size() + 1; (slash = path.find('/', slash)) != path.npos;
             ++slash) {
            ASSERT_EQ(mkdir(path.substr(0, slash).c_str(), 0755), 0);
        }
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        // Listening starts before the fork, so the child can connect at once. Non-blocking lets
        // the test's last accept report that nobody came instead of waiting; SOCK_SEQPACKET makes
        // one recv return one whole message.
        listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
        ASSERT_EQ(listen(listener, 4), 0);
        int in[2], out[2], err[2];
        // Close-on-exec drops the child's original pipe ends, while the copies made by dup2 stay
        // open. Otherwise the child would hold the writing end of its own input and never see it
        // end.
        ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        child = fork();
        if (child == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            // Without arguments tavrinctl takes its commands from standard input, one a line.
            execl(TAVRINCTL_PATH, TAVRINCTL_PATH, nullptr);
            _exit(127);
        }
        // With its own copies of the writing ends open, the test would never read the end of the
        // output after the child exits.
        close(in[0]);
        close(out[1]);
        close(err[1]);
        input = in[1];
        output = out[0];
        errors = err[0];
    }
    void TearDown() override {
        // The guard matters: kill with -1 would signal every process it may reach.
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        for (int fd : {listener, input, output, errors}) close(fd);
    }

    // The next connection, within a generous deadline, once it has asked which interface it
    // reached, as the client library does first, and been answered |descriptor|; -1 when none
    // came.
    int acceptOne(const std::string& descriptor = ITavrins::descriptor) {
        int fd = acceptAsked();
        if (fd < 0) return -1;
        std::string reply;
        android::binder_host::putHeader(&reply, android::binder_host::kReplyMagic, 0);
        AParcel answer;
        ndk::AParcel_writeData(&answer, descriptor);
        reply += answer.data;
        if (send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) !=
            static_cast<ssize_t>(reply.size())) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // The client's end: it exits with |code|, and TearDown has nothing left to kill.
    void expectExit(int code) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        child = -1;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == code) << status;
    }
    // The next connection once it has asked its question, unanswered; -1 when none came.
    int acceptAsked() {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, patienceMs()) != 1) return -1;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        pollfd q{fd, POLLIN, 0};
        char question[512];
        uint32_t code = 0;
        ssize_t n = fd >= 0 && poll(&q, 1, patienceMs()) == 1
                            ? recv(fd, question, sizeof(question), 0)
                            : -1;
        if (n < 0 ||
            !android::binder_host::getHeader(question, static_cast<size_t>(n),
                                             android::binder_host::kRequestMagic, &code) ||
            code != android::binder_host::kInterfaceTransaction) {
            if (fd >= 0) close(fd);
            return -1;
        }
        return fd;
    }
    // The command line of the next request on |fd|.
    std::string command(int fd) {
        pollfd p{fd, POLLIN, 0};
        char buffer[512];
        ssize_t n = poll(&p, 1, patienceMs()) == 1 ? recv(fd, buffer, sizeof(buffer), 0) : -1;
        AParcel in;
        in.data.assign(buffer, n > 8 ? static_cast<size_t>(n) : 8);
        in.pos = 8;
        std::string token, line;
        if (n <= 8 || ndk::AParcel_readData(&in, &token) != STATUS_OK ||
            ndk::AParcel_readData(&in, &line) != STATUS_OK) {
            return "(no request)";
        }
        return line;
    }
    void answer(int fd, bool value) {
        std::string reply;
        android::binder_host::putHeader(&reply, android::binder_host::kReplyMagic, 0);
        int32_t words[2] = {EX_NONE, value ? 1 : 0};
        reply.append(reinterpret_cast<const char*>(words), sizeof(words));
        ASSERT_EQ(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL),
                  static_cast<ssize_t>(reply.size()));
    }
    void type(const std::string& line) {
        ASSERT_EQ(write(input, (line + "\n").data(), line.size() + 1),
                  static_cast<ssize_t>(line.size() + 1));
    }
    std::string readLine(int fd) {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') line += c;
        return line;
    }
    static void hangUp(int fd) {
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }

    TempRoot root;
    int listener = -1;
    pid_t child = -1;
    int input = -1, output = -1, errors = -1;
};

TEST_F(TavrinctlReconnectTest, SendsALineAgainOnlyWhenItNeverWentOut) {
    int first = acceptOne();
    ASSERT_GE(first, 0);
    type("t 1 1");
    EXPECT_EQ(command(first), "t 1 1");
    answer(first, true);
    EXPECT_EQ(readLine(output), "true");
    // Closed while tavrinctl waits for its next line: that line goes on a new connection.
    hangUp(first);
    type("t 2 2");
    int second = acceptOne();
    ASSERT_GE(second, 0);
    EXPECT_EQ(command(second), "t 2 2");
    answer(second, false);
    EXPECT_EQ(readLine(output), "false");
    // Closed after the request arrived: the reply is lost, and the line is not sent again.
    type("t 3 3");
    EXPECT_EQ(command(second), "t 3 3");
    hangUp(second);
    EXPECT_EQ(readLine(errors), "tavrinctl: line 3: the service closed the connection");
    expectExit(2);
    EXPECT_EQ(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC), -1) << "a third connection";
}

// A connection closed before its question was answered (to make room, say) is asked once more
// on a new one, and then said to be closed: it is no service of another interface.
TEST_F(TavrinctlReconnectTest, AConnectionClosedBeforeTheQuestionIsNoOtherInterface) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        int fd = acceptAsked();
        ASSERT_GE(fd, 0) << attempt;
        hangUp(fd);
    }
    EXPECT_EQ(readLine(errors), "tavrinctl: the service closed the connection");
    expectExit(2);
}

// Another interface answers the question, and its connection is still open (it answers a ping).
TEST_F(TavrinctlReconnectTest, AnotherInterfaceIsSaidToBeOne) {
    int fd = acceptOne("other.Interface");
    ASSERT_GE(fd, 0);
    pollfd p{fd, POLLIN, 0};
    char ping[64];
    uint32_t code = 0;
    ASSERT_EQ(poll(&p, 1, patienceMs()), 1);
    ssize_t n = recv(fd, ping, sizeof(ping), 0);
    ASSERT_TRUE(android::binder_host::getHeader(ping, n > 0 ? static_cast<size_t>(n) : 0,
                                                android::binder_host::kRequestMagic, &code));
    EXPECT_EQ(code, android::binder_host::kPingTransaction);
    std::string reply;
    android::binder_host::putHeader(&reply, android::binder_host::kReplyMagic, 0);
    ASSERT_EQ(send(fd, reply.data(), reply.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(reply.size()));
    EXPECT_EQ(readLine(errors), "tavrinctl: the service does not speak this interface");
    expectExit(2);
    close(fd);
}

}  // namespace
}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
