/*
 * Shared by the dump's unit and end-to-end tests: its lines with what changes from run to run
 * (clock readings, durations) masked, so that the rest can be compared exactly.
 */
#pragma once

#include <ctype.h>

#include <string>

namespace android {
namespace tavrin {
namespace testing {

// "12-18 22:03:48.123" at |i| of |s|.
inline bool isClockReading(const std::string& s, size_t i) {
    static const char kShape[] = "dd-dd dd:dd:dd.ddd";
    if (i + sizeof(kShape) - 1 > s.size()) return false;
    for (size_t k = 0; kShape[k] != '\0'; ++k) {
        char c = s[i + k];
        if (kShape[k] == 'd' ? !isdigit(static_cast<unsigned char>(c)) : c != kShape[k]) {
            return false;
        }
    }
    return true;
}

// Blanks, digits, '.', three digits and "ms" from |i| of |s|: where they end, or 0.
inline size_t durationEnd(const std::string& s, size_t i) {
    size_t j = i;
    while (j < s.size() && s[j] == ' ') ++j;
    size_t digits = j;
    while (j < s.size() && isdigit(static_cast<unsigned char>(s[j]))) ++j;
    if (j == digits || j == i || s.compare(j, 1, ".") != 0) return 0;
    for (int k = 1; k <= 3; ++k) {
        if (j + k >= s.size() || !isdigit(static_cast<unsigned char>(s[j + k]))) return 0;
    }
    return s.compare(j + 4, 2, "ms") == 0 ? j + 6 : 0;
}

// Each clock reading as "TIME", each duration with the blanks before it as " T".
inline std::string maskedDumpLine(const std::string& line) {
    std::string out;
    for (size_t i = 0; i < line.size();) {
        size_t end;
        if (isClockReading(line, i)) {
            out += "TIME";
            i += 18;
        } else if (line[i] == ' ' && (end = durationEnd(line, i)) != 0) {
            out += " T";
            i = end;
        } else {
            out += line[i++];
        }
    }
    return out;
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
