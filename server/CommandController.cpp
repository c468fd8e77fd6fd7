/*
 * The controller holder: built once at start-up, it installs the daemon's mangle hook chain and
 * closes the test-mode filters that an earlier process may have left.
 */
#include "CommandController.h"

#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>

#include <chrono>

#include "TavrinUtils.h"

namespace android {
namespace tavrin {

CommandController* gCommandController = nullptr;

namespace {

// Child chains of mangle PREROUTING, recreated empty at every start.
const char* MANGLE_PREROUTING_CHILDREN[] = {LOCAL_MANGLE_PREROUTING, nullptr};

}  // namespace

std::string missingWordsUsage(const char* command, const char* subcommand) {
    char* text = nullptr;
    if (asprintf(&text, kMissingWordsUsage, command, subcommand) < 0) return "";
    std::string usage(text);
    free(text);
    return usage;
}

CommandController::CommandController() {
    auto t0 = std::chrono::steady_clock::now();
    createChildChains(V4V6, "mangle", "-I", "PREROUTING", MANGLE_PREROUTING_CHILDREN);
    __android_log_print(ANDROID_LOG_INFO, "TavrinFirewall",
                        "setupIptablesHooks done in oem_iptables_init\n");
    auto t1 = std::chrono::steady_clock::now();
    float ms = static_cast<float>(std::chrono::nanoseconds(t1 - t0).count()) / 1000000;
    __android_log_print(ANDROID_LOG_INFO, "TavrinController", "Initializing iptables: %.1fms", ms);
    // A failed run is logged by the runner; start-up goes on.
    firewallController.closeTestModeFirewalls();
}

}  // namespace tavrin
}  // namespace android
