/*
 * Start-up: the controller's hook set-up and its two lines, then the test-mode filters closed.
 * The registration is tested on the host's binder stand-in (StartupHostTest.cpp).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "CommandController.h"
#include "ExpectedRuns.h"
#include "FakePlatform.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using namespace runs;

class StartupTest : public FakePlatformTest {};

const Lines kHookRuns = cat({
        v4v6("-t mangle -D PREROUTING -j oem_mangle_pre"),
        v4v6("-t mangle -F oem_mangle_pre"),
        v4v6("-t mangle -X oem_mangle_pre"),
        v4v6("-t mangle -N oem_mangle_pre"),
        v4v6("-t mangle -I PREROUTING -j oem_mangle_pre"),
});
// oem_data as an open NSIOT clear leaves it: whatever an earlier process left there is gone.
const Lines kDataChainRuns = cat({
        v4v6("-t filter -F oem_data"),
        v4v6("-t filter -A oem_data -j oem_priou"),
        v4v6("-t filter -A oem_data -j oem_priot"),
});
const std::string kHooksLine = "4 TavrinFirewall setupIptablesHooks done in oem_iptables_init\n";
const std::string kTimingLine = "4 TavrinController Initializing iptables: [0-9]+\\.[0-9]ms";
const std::string kFailed = "6 TavrinIptables exec() res=0, status=256";

TEST_F(StartupTest, ControllerSetsUpTheHookChainThenClosesTheTestModeFilters) {
    const struct {
        const char* name;
        std::vector<size_t> failing;  // indexes of the runs that exit with status 1
        std::string buildType;
        Lines logs;  // the timing line stands as a pattern
    } cases[] = {
            {"every run succeeding", {}, "user", {kHooksLine, kTimingLine}},
            // Only the hook chain's creation and its jump log; its removal is silent.
            {"every run failing",
             {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
             "user",
             {kFailed, kFailed, kFailed, kFailed, kHooksLine, kTimingLine, kFailed, kFailed,
              kFailed, kFailed, kFailed, kFailed}},
            {"the IPv4 flush of oem_data failing: its jumps still go",
             {10},
             "userdebug",
             {kHooksLine, kTimingLine,
              kFailed + " for /system/bin/iptables-wrapper-1.0 -w -t filter -F oem_data "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake().reset();
        fake().properties["ro.build.type"] = c.buildType;
        fake().execHandler = [failing = c.failing, n = size_t{0}](const Lines&) mutable {
            bool fails = std::find(failing.begin(), failing.end(), n++) != failing.end();
            return fails ? ExecResult::exited(1) : ExecResult::exited(0);
        };
        CommandController controller;
        EXPECT_EQ(cat({kHookRuns, kDataChainRuns}), fake().execLines());
        Lines logs = fake().logLines();
        ASSERT_EQ(c.logs.size(), logs.size()) << ::testing::PrintToString(logs);
        for (size_t i = 0; i < logs.size(); ++i) {
            if (c.logs[i] == kTimingLine) {
                EXPECT_THAT(logs[i], ::testing::MatchesRegex(kTimingLine)) << i;
            } else {
                EXPECT_EQ(c.logs[i], logs[i]) << i;
            }
        }
        // The modem rates start unset.
        EXPECT_EQ(-1, controller.throttleController.modemRxKbps);
        EXPECT_EQ(-1, controller.throttleController.modemTxKbps);
    }
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
