/*
 * What the dispatcher does with a line before any handler, written on its own for the fuzz
 * targets to check the daemon against: how it splits the line, and which of its refusals a
 * line meets first.
 */
#pragma once

#include <string.h>

#include <string>
#include <vector>

namespace android {
namespace tavrin {
namespace fuzzing {

constexpr int kMaxWords = 26;

// The words as the dispatcher splits them; none when there are too many.
inline std::vector<std::string> split(const std::string& line, bool* tooMany) {
    std::vector<std::string> words;
    *tooMany = false;
    size_t end = strnlen(line.c_str(), line.size());
    for (size_t i = 0; i < end;) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        size_t next = line.find(' ', i);
        if (next == std::string::npos || next > end) next = end;
        if (words.size() == kMaxWords) {
            *tooMany = true;
            return {};
        }
        words.push_back(line.substr(i, next - i));
        i = next;
    }
    return words;
}

// Every byte of the line counts, a zero byte included.
inline bool hasControlCharacter(const std::string& line) {
    for (char c : line) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// The dispatcher's own line for a line that reaches no handler, in the order its checks come;
// empty for a line that reaches the handler registry.
inline std::string refusal(const std::string& line) {
    bool tooMany;
    std::vector<std::string> words = split(line, &tooMany);
    if (tooMany) return "Command contains too many parameters\n";
    if (hasControlCharacter(line)) return "Command contains a control character\n";
    if (line.find('"') != std::string::npos) return "Command contains a double quote\n";
    if (words.empty()) return "Command is empty\n";
    if (words[0] != "tavrin") return "unknown command " + words[0] + "\n";
    if (words.size() == 1) return "Missing command tavrin\n";
    return "";
}

// What the dispatcher writes of a line past its checks: nothing for success, else one line
// naming a command word that matched no handler or the handler that failed.
inline bool isOutcome(const std::vector<std::string>& serviceLines, bool reply) {
    if (reply) return serviceLines.empty();
    if (serviceLines.size() != 1) return false;
    const std::string& l = serviceLines[0];
    const std::string run = "run command ";
    const std::string failed = " failed\n";
    return l == "unknown command tavrin\n" ||
           (l.size() > run.size() + failed.size() && l.compare(0, run.size(), run) == 0 &&
            l.compare(l.size() - failed.size(), failed.size(), failed) == 0);
}

}  // namespace fuzzing
}  // namespace tavrin
}  // namespace android
