// How long a test may wait for something that is only slow, not wrong: a bound that holds on an
// idle workstation, multiplied by TAVRIN_TEST_TIME_FACTOR (tools/test sets it from the processors
// and the load; unset or below 1, it is 1). Every fixed wait of a test goes through here, so that
// a loaded two-processor machine fails no test that is merely slower there.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdlib>

namespace android::tavrin::test {

inline double timeFactor() {
    static const double factor = [] {
        const char* text = getenv("TAVRIN_TEST_TIME_FACTOR");
        double value = text != nullptr ? strtod(text, nullptr) : 1;
        return std::isfinite(value) && value > 1 ? value : 1.0;
    }();
    return factor;
}

inline int scaledSeconds(int seconds) {
    return static_cast<int>(std::ceil(seconds * timeFactor()));
}

template <typename Rep, typename Period>
std::chrono::milliseconds scaled(std::chrono::duration<Rep, Period> bound) {
    auto ms = std::chrono::duration_cast<std::chrono::duration<double, std::milli>>(bound);
    return std::chrono::milliseconds(static_cast<long long>(std::ceil(ms.count() * timeFactor())));
}

// A count of |step|-long polls that together last |bound|, scaled.
template <typename Bound, typename Step>
long scaledPolls(Bound bound, Step step) {
    return static_cast<long>(scaled(bound) /
                             std::chrono::duration_cast<std::chrono::milliseconds>(step)) +
           1;
}

}  // namespace android::tavrin::test
