/*
 * The daemon restarted again and again while callers keep sending commands, on a real kernel
 * firewall: each start must leave its hook chain hooked exactly once, whatever was in flight.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "Sandbox.h"

namespace android::tavrin {
namespace {

using Lines = std::vector<std::string>;

class RestartUnderLoadTest : public SandboxTest {};

TEST_F(RestartUnderLoadTest, HookChainIsHookedExactlyOnceAfterRestartsUnderLoad) {
    Sandbox sb;
    ASSERT_TRUE(sb.ok()) << sb.error();
    // Commands that write into the hook chain itself and into the filter table.
    const std::string lines[] = {
            "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2",
            "tavrin firewall set_uid_fw_rule 100 mobile allow",
            "tavrin network forward disable wlan0 ccmni0 10.1.0.0/16 100 2",
            "tavrin throttle cat wlan0 rx",
    };
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < 4; ++c) {
        callers.emplace_back([&, c] {
            for (int i = c; !stop; ++i) {
                // 2: no call could be made while the daemon was down.
                int code = sb.ctl(lines[i % 4]);
                if (code < 0 || code > 2) ++unexpected;
            }
        });
    }
    for (int restart = 0; restart < 5; ++restart) {
        usleep(300 * 1000);
        EXPECT_TRUE(sb.restart()) << sb.log();
    }
    usleep(300 * 1000);
    stop = true;
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(unexpected, 0);

    for (Family f : {Family::V4, Family::V6}) {
        SCOPED_TRACE(f == Family::V4 ? "IPv4" : "IPv6");
        auto prerouting = sb.chain(f, "mangle", "PREROUTING");
        ASSERT_NE(prerouting, std::nullopt);
        EXPECT_EQ(std::count(prerouting->begin(), prerouting->end(),
                             "-A PREROUTING -j oem_mangle_pre"),
                  1)
                << ::testing::PrintToString(*prerouting);
        EXPECT_NE(sb.chain(f, "mangle", "oem_mangle_pre"), std::nullopt);
    }
    // And the last start serves.
    EXPECT_EQ(sb.ctl("tavrin throttle cat wlan0 rx"), 0) << sb.log();
}

}  // namespace
}  // namespace android::tavrin
