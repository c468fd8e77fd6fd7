/*
 * What the daemon holds in memory between commands: the test-mode firewall flags, the priority
 * and booster counters, the modem rates. It lives in process-wide variables that rely on the
 * dispatcher's lock; after a restart all of it is back at its start values, whatever the kernel
 * still holds.
 */
#pragma once

#include "CommandController.h"
#include "FirewallController.h"

namespace android {
namespace tavrin {

struct ServerState {
    bool nsiotOpen;
    bool volteNsiotOpen;
    PriorityCounts priority;
    // As last given to the modem throttle, undivided; -1 until then.
    int modemRxKbps;
    int modemTxKbps;
};

// Read with the dispatcher's lock held, or where no command can run.
inline ServerState readServerState(const CommandController& controller) {
    return {FirewallController::isNsiotFirewallOpen(),
            FirewallController::isVolteNsiotFirewallOpen(), FirewallController::priorityCounts(),
            controller.throttleController.modemRxKbps, controller.throttleController.modemTxKbps};
}

// The state has no reset of its own: these bring it back to its start values through the
// daemon's own operations, so that the unit tests and the fuzz targets can start each case from
// a fresh process's state. The runs they make are the caller's to forget.
namespace testing {

inline void resetNsiotFlags(FirewallController& fc) {
    fc.clearNsiotFirewall();
    fc.clearVolteNsiotFirewall("x");
}

// The clear-alls bring all ten counters back to 0.
inline void resetPriorityCounters(FirewallController& fc) {
    fc.clearpriorityuidall();
    fc.clearprioritytoupall();
    for (int g = 1; g <= kBoosterGroups; ++g) {
        fc.boosterConfigByUid(g, false, "-1");
        fc.boosterConfigByFTup(g, false, nullptr, nullptr, nullptr, nullptr, nullptr);
    }
}

inline void resetServerState(FirewallController& fc) {
    resetNsiotFlags(fc);
    resetPriorityCounters(fc);
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
