/*
 * Start-up: the controller's hook set-up and its two lines. The registration is tested on the
 * host's binder stand-in (StartupHostTest.cpp).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CommandController.h"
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

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
