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

// How many bytes the character at line[i] takes, or 0 when line[i] starts no well-formed UTF-8
// sequence: the lead byte's row of the table of well-formed sequences gives the range of the
// byte after it (which rules out overlong forms, surrogates and values above U+10FFFF), and every
// later byte is 80 to BF.
inline size_t utf8Length(const std::string& line, size_t i) {
    struct Row {
        unsigned char leadLow, leadHigh;
        size_t length;
        unsigned char secondLow, secondHigh;
    };
    static const Row kRows[] = {
            {0x00, 0x7f, 1, 0, 0},       {0xc2, 0xdf, 2, 0x80, 0xbf}, {0xe0, 0xe0, 3, 0xa0, 0xbf},
            {0xe1, 0xec, 3, 0x80, 0xbf}, {0xed, 0xed, 3, 0x80, 0x9f}, {0xee, 0xef, 3, 0x80, 0xbf},
            {0xf0, 0xf0, 4, 0x90, 0xbf}, {0xf1, 0xf3, 4, 0x80, 0xbf}, {0xf4, 0xf4, 4, 0x80, 0x8f},
    };
    auto byte = [&line](size_t k) { return static_cast<unsigned char>(line[k]); };
    for (const Row& row : kRows) {
        if (byte(i) < row.leadLow || byte(i) > row.leadHigh) continue;
        if (i + row.length > line.size()) return 0;
        if (row.length == 1) return 1;
        if (byte(i + 1) < row.secondLow || byte(i + 1) > row.secondHigh) return 0;
        for (size_t k = i + 2; k < i + row.length; ++k) {
            if (byte(k) < 0x80 || byte(k) > 0xbf) return 0;
        }
        return row.length;
    }
    return 0;
}

// Every byte of the line counts, a zero byte included: C0 controls, DEL, the C1 controls (C2 80
// to C2 9F) and whatever is not well-formed UTF-8.
inline bool hasControlCharacter(const std::string& line) {
    for (size_t i = 0; i < line.size();) {
        size_t n = utf8Length(line, i);
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (n == 0 || c < 0x20 || c == 0x7f) return true;
        if (n == 2 && c == 0xc2 && static_cast<unsigned char>(line[i + 1]) <= 0x9f) return true;
        i += n;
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

// 1 to 16 characters: an ASCII letter or digit, then letters, digits, '-', ':' and '_'.
inline bool interfaceName(const std::string& word) {
    static const std::string kAlnum =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    if (word.empty() || word.size() > 16 || kAlnum.find(word[0]) == std::string::npos) {
        return false;
    }
    return word.find_first_not_of(kAlnum + "-:_") == std::string::npos;
}

// "none", or a numeric address with an optional prefix length of its family (IPv6 when it holds
// a ':').
inline bool addressWord(const std::string& word) {
    if (word == "none") return true;
    size_t slash = word.find('/');
    std::string address = word.substr(0, slash);
    bool v6 = address.find(':') != std::string::npos;
    unsigned char buf[16];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), buf) != 1) return false;
    return slash == std::string::npos || plainNumber(word.substr(slash + 1), v6 ? 128 : 32);
}

inline bool startsWith(const std::string& word, const std::string& prefix) {
    return word.compare(0, prefix.size(), prefix) == 0;
}

// A booster form's word carries a group: something after its first '.'.
inline bool hasGroup(const std::string& word) {
    size_t dot = word.find('.');
    return dot != std::string::npos && dot + 1 < word.size();
}

inline WordRefusal firewallLine(const std::string& text) {
    return {true, "TavrinFirewall " + text};
}

// The first of |words| at |places| that |ok| refuses, with its line.
template <typename Ok>
WordRefusal firstRefused(const std::vector<std::string>& words,
                         std::initializer_list<size_t> places, Ok ok, const char* what) {
    for (size_t i : places) {
        if (!ok(words[i])) return firewallLine(std::string(what) + words[i]);
    }
    return {};
}

// Which word of a line that reached its handler the daemon must refuse, from the words alone:
// uids, five-tuple addresses, the interfaces of tethering and VoLTE, the route table of network
// forward. Words counts from "tavrin" on.
inline WordRefusal wordRefusal(const std::vector<std::string>& words) {
    constexpr uint64_t kIntUid = 2147483647;
    constexpr uint64_t kToolUid = 4294967294;
    const size_t n = words.size();
    if (n < 3) return {};
    const std::string& sub = words[2];
    auto uid = [](uint64_t max) {
        return [max](const std::string& w) { return plainNumber(w, max); };
    };
    if (words[1] == "network") {
        if (sub != "forward" || n < 9) return {};
        if (!interfaceName(words[4]) || !interfaceName(words[5])) return {true, ""};
        const std::string& table = words[7];
        bool kernels = table == "0" || table == "253" || table == "254" || table == "255";
        if (!plainNumber(table, 4294967295) || kernels) {
            return {true, "TavrinNetwork not a route table: " + table};
        }
        return {};
    }
    if (words[1] != "firewall") return {};
    if ((sub == "set_uid_fw_rule" && n == 6) || (sub == "set_nfqueue_fw_rule" && n == 5) ||
        ((sub == "priority_set_uid" || sub == "priority_clear_uid") && n == 4)) {
        return firstRefused(words, {3}, uid(kIntUid), "not a uid: ");
    }
    if (n == 4 && hasGroup(sub) && startsWith(sub, "priority_set_uid")) {
        return firstRefused(words, {3}, uid(kToolUid), "not a uid: ");
    }
    if (n == 4 && hasGroup(sub) && startsWith(sub, "priority_clear_uid") && sub.size() == 20) {
        if (words[3] == "-1") return {};
        return firstRefused(words, {3}, uid(kToolUid), "not a uid: ");
    }
    bool tuple = sub == "priority_set_toup" || sub == "priority_clear_toup" ||
                 (hasGroup(sub) && startsWith(sub, "priority_set_toup")) ||
                 (hasGroup(sub) && startsWith(sub, "priority_clear_toup") && sub.size() == 21);
    if (tuple && n == 8) return firstRefused(words, {3, 5}, addressWord, "not a numeric address: ");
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
    for (const char* start : {"not a uid: ", "not a numeric address: ", "not an interface name: ",
                              "not a route table: "}) {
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
