/*
 * What the dispatcher does with a line before any handler, written on its own for the fuzz
 * targets to check the daemon against: how it splits the line, and which of its refusals a
 * line meets first; and which word of a line past the dispatcher the daemon must refuse.
 */
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>

#include <initializer_list>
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

// Every byte of the line counts, a zero byte included: C0 controls and DEL.
inline bool hasControlCharacter(const std::string& line) {
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

inline bool hasNonAscii(const std::string& line) {
    for (unsigned char c : line) {
        if (c > 0x7f) return true;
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
    if (hasNonAscii(line)) return "Command contains a non-ASCII character";
    if (line.find('"') != std::string::npos) return "Command contains a double quote\n";
    if (words.empty()) return "Command is empty\n";
    if (words[0] != "tavrin") return "unknown command " + words[0] + "\n";
    if (words.size() == 1) return "Missing command tavrin\n";
    return "";
}

// A word check of a handler or controller that refused the line: no run, no switch call, no
// property write, no state change, a false reply (400 in the reply form), and |line| (tag, then
// text) as the one ERROR line of the word checks; |line| is empty where the refusal has no line
// (a network interface name).
struct WordRefusal {
    bool refused = false;
    std::string line;
};

// Decimal digits, no leading zero, at most |max|.
inline bool plainNumber(const std::string& word, uint64_t max) {
    if (word.empty() || word.size() > 10 || (word.size() > 1 && word[0] == '0')) return false;
    uint64_t value = 0;
    for (char c : word) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return value <= max;
}

constexpr uint64_t kMaxInt = 2147483647;

// 1 to 15 characters: an ASCII letter or digit, then letters, digits, '-', ':' and '_'.
inline bool interfaceName(const std::string& word) {
    static const std::string kAlnum =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (word.empty() || word.size() > 15 || kAlnum.find(word[0]) == std::string::npos) {
        return false;
    }
    return word.find_first_not_of(kAlnum + "-:_") == std::string::npos;
}

// An interface name that ip and tc do not read as an index ("if" and digits only).
inline bool deviceName(const std::string& word) {
    bool index = word.size() > 2 && word.compare(0, 2, "if") == 0 &&
                 word.find_first_not_of("0123456789", 2) == std::string::npos;
    return interfaceName(word) && !index;
}

// A numeric address with an optional prefix length of its family (IPv6 when it holds a ':');
// |family| 2 or 10 requires that family, 0 takes either.
inline bool numericAddress(const std::string& word, int family = 0) {
    size_t slash = word.find('/');
    std::string address = word.substr(0, slash);
    bool v6 = address.find(':') != std::string::npos;
    if (family != 0 && family != (v6 ? 10 : 2)) return false;
    unsigned char buf[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), buf) != 1) return false;
    return slash == std::string::npos || plainNumber(word.substr(slash + 1), v6 ? 128 : 32);
}

inline bool addressWord(const std::string& word) {
    return word == "none" || numericAddress(word);
}

inline bool portWord(const std::string& word) {
    return word == "none" || plainNumber(word, 65535);
}

inline bool rateWord(const std::string& word) {
    return word == "-1" || plainNumber(word, kMaxInt);
}

inline bool startsWith(const std::string& word, const std::string& prefix) {
    return word.compare(0, prefix.size(), prefix) == 0;
}

// A booster form's word carries a group: something after its first '.'.
inline bool hasGroup(const std::string& word) {
    size_t dot = word.find('.');
    return dot != std::string::npos && dot + 1 < word.size();
}

// The text after a booster word's first '.'.
inline std::string groupText(const std::string& word) {
    return word.substr(word.find('.') + 1);
}

// The first of |words| at |places| that |ok| refuses, with its line in |tag|.
template <typename Ok>
WordRefusal firstRefused(const std::vector<std::string>& words,
                         std::initializer_list<size_t> places, Ok ok, const char* what,
                         const char* tag = "TavrinFirewall") {
    for (size_t i : places) {
        if (!ok(words[i])) return {true, std::string(tag) + " " + what + words[i]};
    }
    return {};
}

// A five-tuple's words in the order of the line: addresses, then ports.
inline WordRefusal tupleRefusal(const std::vector<std::string>& words) {
    for (size_t i : {3, 4, 5, 6}) {
        bool address = i == 3 || i == 5;
        if (address && !addressWord(words[i])) {
            return {true, "TavrinFirewall not a numeric address: " + words[i]};
        }
        if (!address && !portWord(words[i])) {
            return {true, "TavrinFirewall not a number: " + words[i]};
        }
    }
    return {};
}

// The interface and rates of "throttle set" and the interface of "throttle cat", left to right.
inline WordRefusal throttleRefusal(const std::vector<std::string>& words) {
    const size_t n = words.size();
    const std::string& sub = words[2];
    bool cat = sub == "cat" && n == 5 && (words[4] == "rx" || words[4] == "tx");
    if (!cat && !(sub == "set" && n == 6)) return {};
    if (words[3] != "modem" && !deviceName(words[3])) {
        return {true, "TavrinThrottle not an interface name: " + words[3]};
    }
    if (cat) return {};
    return firstRefused(words, {4, 5}, rateWord, "not a number: ", "TavrinThrottle");
}

// network forward: the family (in the grammar), then the interfaces (no line), the table and the
// destination of that family.
inline WordRefusal networkRefusal(const std::vector<std::string>& words) {
    if (words[2] != "forward" || words.size() < 9) return {};
    const std::string& family = words[8];
    if (family != "2" && family != "10") return {true, "TavrinNetwork not a number: " + family};
    if (!interfaceName(words[4]) || !deviceName(words[5])) return {true, ""};
    const std::string& table = words[7];
    bool kernels = table == "0" || table == "253" || table == "254" || table == "255";
    if (!plainNumber(table, 4294967295) || kernels) {
        return {true, "TavrinNetwork not a route table: " + table};
    }
    const std::string& destination = words[6];
    if (destination != "default" && !numericAddress(destination, family == "2" ? 2 : 10)) {
        return {true, "TavrinNetwork not a route destination: " + destination};
    }
    return {};
}

// Which word of a line that reached its handler the daemon must refuse, from the words alone:
// uids, numbers, five-tuple addresses and ports, the interfaces of tethering, VoLTE and
// throttling, the words of network forward. Words count from "tavrin" on.
inline WordRefusal wordRefusal(const std::vector<std::string>& words) {
    constexpr uint64_t kIntUid = 2147483647;
    constexpr uint64_t kToolUid = 4294967294;
    const size_t n = words.size();
    if (n < 3) return {};
    const std::string& sub = words[2];
    auto uid = [](uint64_t max) {
        return [max](const std::string& w) { return plainNumber(w, max); };
    };
    if (words[1] == "throttle") return throttleRefusal(words);
    if (words[1] == "network") return networkRefusal(words);
    if (words[1] != "firewall") return {};
    if ((sub == "set_uid_fw_rule" && n == 6) || (sub == "set_nfqueue_fw_rule" && n == 5) ||
        ((sub == "priority_set_uid" || sub == "priority_clear_uid") && n == 4)) {
        return firstRefused(words, {3}, uid(kIntUid), "not a uid: ");
    }
    if (sub == "set_plmn_iface_rule" && n == 6) {
        return firstRefused(words, {4}, uid(kMaxInt), "not a number: ");
    }
    // The booster rows, in the grammar's order: the group is read before any other word.
    bool uidSet = n == 4 && startsWith(sub, "priority_set_uid");
    bool uidClear = n == 4 && startsWith(sub, "priority_clear_uid") && sub.size() == 20;
    bool uidClearAll = n == 3 && startsWith(sub, "priority_clear_uid_all") && sub.size() == 24;
    bool tupleSet = n == 8 && startsWith(sub, "priority_set_toup");
    bool tupleClear = n == 8 && startsWith(sub, "priority_clear_toup") && sub.size() == 21;
    bool tupleClearAll = n == 3 && startsWith(sub, "priority_clear_toup_all") && sub.size() == 25;
    bool booster = uidSet || uidClear || uidClearAll || tupleSet || tupleClear || tupleClearAll;
    if (booster && hasGroup(sub) && !plainNumber(groupText(sub), kMaxInt)) {
        return {true, "TavrinFirewall not a number: " + groupText(sub)};
    }
    if (uidSet && hasGroup(sub)) return firstRefused(words, {3}, uid(kToolUid), "not a uid: ");
    if (uidClear && hasGroup(sub)) {
        if (words[3] == "-1") return {};
        return firstRefused(words, {3}, uid(kToolUid), "not a uid: ");
    }
    bool tuple = sub == "priority_set_toup" || sub == "priority_clear_toup" ||
                 ((tupleSet || tupleClear) && hasGroup(sub));
    if (tuple && n == 8) return tupleRefusal(words);
    if (sub == "set_udp_forwarding" && n == 6) {
        // The operation's own checks come first and have lines of their own.
        bool outside = startsWith(words[4], "cc") || startsWith(words[4], "wwan");
        bool inside = startsWith(words[3], "rndis") || startsWith(words[3], "usb");
        struct in_addr addr;
        if (!outside || !inside || inet_pton(AF_INET, words[5].c_str(), &addr) != 1) return {};
        return firstRefused(words, {3, 4}, interfaceName, "not an interface name: ");
    }
    if (sub == "clear_udp_forwarding" && n == 5) {
        return firstRefused(words, {3, 4}, interfaceName, "not an interface name: ");
    }
    if ((sub == "get_usb_client" || sub == "set_volte_nsiot_firewall" ||
         sub == "clear_volte_nsiot_firewall") &&
        n == 4) {
        return firstRefused(words, {3}, interfaceName, "not an interface name: ");
    }
    return {};
}

// Whether |text| is a line of the word checks.
inline bool isWordCheckLine(const std::string& text) {
    for (const char* start :
         {"not a uid: ", "not a number: ", "not a numeric address: ", "not an interface name: ",
          "not a route table: ", "not a route destination: "}) {
        if (startsWith(text, start)) return true;
    }
    return false;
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
