/*
 * Shared by the priority and booster tests: the expected runs and switch calls, in the form of
 * FakePlatform::events (the way back to the counters' start state is in server/ServerState.h).
 */
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "FirewallController.h"
#include "ServerState.h"

namespace android {
namespace tavrin {
namespace testing {

using Events = std::vector<std::string>;

inline const std::string kIptRun = "exec /system/bin/iptables-wrapper-1.0 -w ";
inline const std::string kIp6tRun = "exec /system/bin/ip6tables-wrapper-1.0 -w ";

inline Events v4(const std::string& rule) {
    return {kIptRun + rule};
}
inline Events v6(const std::string& rule) {
    return {kIp6tRun + rule};
}
inline Events v4v6(const std::string& rule) {
    return {kIptRun + rule, kIp6tRun + rule};
}
inline Events ack(int on) {
    return {"ack_prio " + std::to_string(on)};
}
inline Events cat(std::initializer_list<Events> parts) {
    Events all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// A group chain created and linked from its parent, and torn down again.
inline Events openChain(const std::string& parent, const std::string& cname) {
    return cat({v4v6("-t filter -N " + cname), v4v6("-t filter -A " + parent + " -j " + cname)});
}
inline Events dropChain(const std::string& parent, const std::string& cname) {
    return cat({v4v6("-t filter -F " + cname), v4v6("-t filter -D " + parent + " -j " + cname),
                v4v6("-t filter -X " + cname)});
}
inline std::string uidRule(const std::string& op, const std::string& chain, const std::string& uid,
                           const std::string& mark) {
    return "-t filter " + op + " " + chain + " -m owner --uid-owner " + uid +
           " -j MARK --or-mark " + mark;
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
