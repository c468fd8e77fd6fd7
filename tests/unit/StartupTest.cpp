/*
 * Start-up: the controller's hook set-up and its two lines, and the registration check.
 */
#include <android/binder_host.h>
#include <android/log.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "FakePlatform.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

class StartupTest : public FakePlatformTest {};

TEST_F(StartupTest, ControllerRecreatesTheMangleHookChainAndLogsTheTime) {
    for (bool failing : {false, true}) {
        SCOPED_TRACE(failing ? "every run failing" : "every run succeeding");
        fake().reset();
        if (failing) {
            fake().execHandler = [](const std::vector<std::string>&) {
                return ExecResult{0, exitStatus(1)};
            };
        }
        CommandController controller;
        const std::string v4 = "/system/bin/iptables-wrapper-1.0 -w -t mangle ";
        const std::string v6 = "/system/bin/ip6tables-wrapper-1.0 -w -t mangle ";
        EXPECT_THAT(fake().execLines(),
                    ElementsAre(v4 + "-D PREROUTING -j oem_mangle_pre",
                                v6 + "-D PREROUTING -j oem_mangle_pre", v4 + "-F oem_mangle_pre",
                                v6 + "-F oem_mangle_pre", v4 + "-X oem_mangle_pre",
                                v6 + "-X oem_mangle_pre", v4 + "-N oem_mangle_pre",
                                v6 + "-N oem_mangle_pre", v4 + "-I PREROUTING -j oem_mangle_pre",
                                v6 + "-I PREROUTING -j oem_mangle_pre"));
        std::vector<std::string> lines = fake().logLines();
        // Failures of the four logged runs come first; the two start-up lines are always last.
        ASSERT_EQ(failing ? 6u : 2u, lines.size());
        for (size_t i = 0; i + 2 < lines.size(); ++i) {
            EXPECT_EQ("6 TavrinIptables exec() res=0, status=256", lines[i]) << i;
        }
        EXPECT_EQ("4 TavrinFirewall setupIptablesHooks done in oem_iptables_init\n",
                  lines[lines.size() - 2]);
        EXPECT_THAT(lines.back(),
                    MatchesRegex("4 TavrinController Initializing iptables: [0-9]+\\.[0-9]ms"));
        // The modem rates start unset.
        EXPECT_EQ(-1, controller.throttleController.modemRxKbps);
        EXPECT_EQ(-1, controller.throttleController.modemTxKbps);
    }
}

TEST_F(StartupTest, RegistersUnderTheDescriptorAndNamesTheServiceOnlyInTheExitLine) {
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
