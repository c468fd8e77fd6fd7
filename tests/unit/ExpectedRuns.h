/*
 * The expected iptables runs of a command, in the form of FakePlatform::execLines().
 */
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

namespace android {
namespace tavrin {
namespace testing {
// Its own namespace: the priority tests have helpers of these names for the event form.
namespace runs {

using Lines = std::vector<std::string>;

inline const std::string kIpt = "/system/bin/iptables-wrapper-1.0 -w ";
inline const std::string kIp6t = "/system/bin/ip6tables-wrapper-1.0 -w ";

inline Lines v4(const std::string& rule) {
    return {kIpt + rule};
}
inline Lines v6(const std::string& rule) {
    return {kIp6t + rule};
}
inline Lines v4v6(const std::string& rule) {
    return {kIpt + rule, kIp6t + rule};
}
inline Lines cat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

}  // namespace runs
}  // namespace testing
}  // namespace tavrin
}  // namespace android
