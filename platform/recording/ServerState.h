/*
 * The daemon's process-wide state (the test-mode firewall flags, the priority and booster
 * counters) has no reset of its own: these bring it back to its start values through the
 * daemon's own operations. Shared by the unit tests and the dispatch fuzz target, and kept
 * beside the recording platform that both link so that the device build finds it too. The
 * runs they make are the caller's to forget.
 */
#pragma once

#include "FirewallController.h"

namespace android {
namespace tavrin {
namespace testing {

inline void resetNsiotFlags(FirewallController& fc) {
    fc.clearNsiotFirewall();
    fc.clearVolteNsiotFirewall("x");
}

// The clear-alls bring all ten counters back to 0.
inline void resetPriorityCounters(FirewallController& fc) {
    fc.clearpriorityuidall();
    fc.clearprioritytoupall();
    for (int g = 1; g <= 4; ++g) {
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
