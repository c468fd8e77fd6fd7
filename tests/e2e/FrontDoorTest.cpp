// One process floods the real daemon's front door; another process's single calls and a
// long-lived client reading stdin are all served beside it, whatever the flood's shape.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <future>
#include <set>
#include <sstream>
#include <string>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using ::testing::HasSubstr;

class FrontDoorTest : public SandboxTest {};

enum class Flood {
    kPing,   // connect, one ping, read its reply, keep the connection
    kIdle,   // connect and keep the connection, nothing sent
    kQueue,  // connect, send pings and read none of their replies
    kMix,    // each of the three in turn
};

// The flood's connections kept open at a time: above the daemon's bound of 128.
constexpr size_t kKept = 200;

// A ping request: the header "TVRQ", the code "_PNG", no parcel.
constexpr uint32_t kPing[2] = {0x51525654, 0x5f504e47};

// The flood, in a child process, until |stop| is readable (its other end closed).
void flood(const std::string& path, Flood shape, int stop) {
    std::deque<int> kept;
    struct pollfd p = {stop, POLLIN, 0};
    for (int turn = 0; poll(&p, 1, 0) == 0; ++turn) {
        int fd = dialService(path, 2);
        if (fd < 0) continue;
        Flood now = shape == Flood::kMix ? static_cast<Flood>(turn % 3) : shape;
        char reply[64];
        if (now == Flood::kPing && send(fd, kPing, sizeof(kPing), MSG_NOSIGNAL) > 0) {
            recv(fd, reply, sizeof(reply), 0);
        }
        for (int i = 0; now == Flood::kQueue && i < 20; ++i) {
            send(fd, kPing, sizeof(kPing), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        kept.push_back(fd);
        if (kept.size() > kKept) {
            close(kept.front());
            kept.pop_front();
        }
    }
}

TEST_F(FrontDoorTest, AFloodFromOneProcessHoldsUpNoOtherProcess) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    const std::string path =
            sb.root() + "/dev/socket/vendor.ombrel.hardware.tavrin.ITavrins/default";
    constexpr int kLines = 8;
    constexpr int kSingleCalls = 10;
    const std::string stdinClient = "for i in $(seq " + std::to_string(kLines) +
                                    "); do echo 'tavrin throttle cat modem rx'; sleep 0.5; done "
                                    "| timeout 60 tavrinctl";
    const std::string single = "timeout 60 tavrinctl tavrin throttle cat modem rx";
    std::set<pid_t> flooders;
    for (Flood shape : {Flood::kPing, Flood::kIdle, Flood::kQueue, Flood::kMix}) {
        const int which = static_cast<int>(shape);
        int stop[2];
        ASSERT_EQ(pipe(stop), 0);
        pid_t flooder = fork();
        if (flooder == 0) {
            close(stop[1]);
            flood(path, shape, stop[0]);
            _exit(0);
        }
        flooders.insert(flooder);
        close(stop[0]);
        // The flood fills the places first.
        usleep(500000);
        std::future<RunResult> lines =
                std::async(std::launch::async, [&] { return sb.run(stdinClient); });
        int answered = 0;
        for (int i = 0; i < kSingleCalls; ++i) {
            answered += sb.run(single).exitCode == 0;
            usleep(200000);
        }
        RunResult r = lines.get();
        close(stop[1]);
        int status = 0;
        ASSERT_EQ(waitpid(flooder, &status, 0), flooder);
        EXPECT_EQ(answered, kSingleCalls) << "flood " << which;
        // One connection from the first line to the last.
        EXPECT_EQ(r.exitCode, 0) << "flood " << which << ": " << r.out;
        std::string all;
        for (int i = 0; i < kLines; ++i) all += "true\n";
        EXPECT_EQ(r.out, all) << "flood " << which;
        // The flood's own connections gave way: it had more than the bound open.
        if (shape != Flood::kQueue) {
            EXPECT_THAT(sb.log(), HasSubstr("connections open: closing one of the "))
                    << "flood " << which;
        }
    }
    // Only the floods gave way: no connection of the callers beside them was closed.
    std::istringstream log(sb.log());
    for (std::string line; std::getline(log, line);) {
        const size_t closing = line.find(": closing one of the ");
        if (closing == std::string::npos) continue;
        const size_t of = line.find(" of pid ", closing);
        ASSERT_NE(of, std::string::npos) << line;
        EXPECT_EQ(1u, flooders.count(atoi(line.c_str() + of + strlen(" of pid ")))) << line;
    }
}

}  // namespace
}  // namespace android::tavrin
