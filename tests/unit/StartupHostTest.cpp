/*
 * Start-up on the host's binder stand-in: the service registers under the descriptor, names
 * itself only in the exit line, and a failed registration aborts. Host only: it reaches the
 * stand-in's sockets and stops its pool with ABinderProcess_hostStop, which a device lacks.
 */
#include <android/binder_host.h>
#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CommandService.h"
#include "FakePlatform.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;

class StartupHostTest : public FakePlatformTest {};

TEST_F(StartupHostTest, RegistersUnderTheDescriptorAndNamesTheServiceOnlyInTheExitLine) {
    char root[] = "/tmp/tavrin-startup-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(root));
    setenv("TAVRIN_HOST_ROOT", root, 1);
    auto service = ::ndk::SharedRefBase::make<CommandService>(10, "other");
    std::thread listener([&] { service->runListener(); });
    // Whatever name it is registered under, its socket appears somewhere below the root (the
    // host binds it under a temporary ".new" name first).
    std::string socket;
    while (socket.empty()) {
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root, ec)) {
            if (entry.is_socket(ec) && entry.path().extension() != ".new") socket = entry.path();
        }
        std::this_thread::yield();
    }
    // The pool lets the listener go: runListener returns after its exit line.
    ABinderProcess_hostStop();
    listener.join();
    unsetenv("TAVRIN_HOST_ROOT");
    std::filesystem::remove_all(root);
    EXPECT_EQ(std::string(root) + "/dev/socket/vendor.ombrel.hardware.tavrin.ITavrins/default",
              socket);

    std::vector<std::string> lines;
    for (const LogLine& l : fake().logs) {
        if (l.tag == "TavrinService") lines.push_back(std::to_string(l.priority) + " " + l.text);
    }
    EXPECT_THAT(lines, ElementsAre("3 vendor.ombrel.hardware.tavrin.ITavrins/default register "
                                   "service",
                                   "6 register other EXIT\n"));
}

TEST(StartupDeathTest, FailedRegistrationAborts) {
    // No socket can be made under a root that is a plain file.
    char root[] = "/tmp/tavrin-startup-XXXXXX";
    int fd = mkstemp(root);
    ASSERT_GE(fd, 0);
    setenv("TAVRIN_HOST_ROOT", root, 1);
    // Made as the daemon makes it: its binder object holds a reference to it.
    auto service = ::ndk::SharedRefBase::make<CommandService>(10, "default");
    // The message must reach stderr, whatever logger an earlier test left installed.
    EXPECT_DEATH(
            {
                __android_log_set_logger(__android_log_stderr_logger);
                service->runListener();
            },
            "Check failed: status == STATUS_OK");
    unsetenv("TAVRIN_HOST_ROOT");
    unlink(root);
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
