/*
 * The "throttle" command word: "set" throttles an interface or the modem interfaces, "cat"
 * reports a rate (only the reply form answers with a value).
 */
#define LOG_TAG "TavrinDispatch"

#include <log/log.h>
#include <stdio.h>
#include <string.h>

#include "CommandController.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {

namespace {

// What a throttle command line asks for; both forms answer the same parse. A refused word makes
// the line malformed, with its own line.
enum class ThrottleRequest {
    kMissing,
    kBadCat,
    kRefusedCat,
    kCatRx,
    kCatTx,
    kBadSet,
    kRefusedSet,
    kSet,
    kUnknown
};

constexpr char kThrottleTag[] = "TavrinThrottle";

// throttle cat <interface> <rx|tx>
constexpr char kCat[] = "cat";
// Both counts include the command word itself: "throttle cat wlan0 rx" has argc 4, which makes
// argv[3] its last word.
constexpr int kCatWords = 4;
// throttle set <interface> <rx_kbps> <tx_kbps>
constexpr char kSet[] = "set";
constexpr int kSetWords = 5;

// The rates of a set, read from its words.
struct Rates {
    int rx;
    int tx;
};

// An exact match, so "modem" stands for the group of modem interfaces while a word such as
// "modem0" is handled as an ordinary interface name.
bool isModem(const char* interface) {
    return strcmp(interface, "modem") == 0;
}

// The word reaches tc as a device: it must be one that tc takes as a name.
bool checkInterfaceWord(const char* word) {
    if (isModem(word) || isDeviceName(word)) return true;
    __android_log_print(ANDROID_LOG_ERROR, kThrottleTag, "not an interface name: %s", word);
    return false;
}

// "-1" is no limit; any other rate is a plain number of kbit/s. As by atoi, "4294967295" was -1
// and cleared the throttle.
bool readRate(const char* word, int* rate) {
    constexpr int kMaxRate = 2147483647;
    if (strcmp(word, "-1") == 0) {
        *rate = -1;
        return true;
    }
    if (readNumber(word, kMaxRate, rate)) return true;
    __android_log_print(ANDROID_LOG_ERROR, kThrottleTag, kNotANumber, word);
    return false;
}

ThrottleRequest parseThrottle(int argc, char** argv, Rates* rates) {
    if (argc <= 1) return ThrottleRequest::kMissing;
    if (strcmp(argv[1], kCat) == 0) {
        if (argc != kCatWords) return ThrottleRequest::kBadCat;
        bool rx = strcmp(argv[3], "rx") == 0;
        if (!rx && strcmp(argv[3], "tx") != 0) return ThrottleRequest::kBadCat;
        if (!checkInterfaceWord(argv[2])) return ThrottleRequest::kRefusedCat;
        return rx ? ThrottleRequest::kCatRx : ThrottleRequest::kCatTx;
    }
    if (strcmp(argv[1], kSet) == 0) {
        if (argc != kSetWords) return ThrottleRequest::kBadSet;
        // Left to right, so that the first bad word is the one named.
        if (!checkInterfaceWord(argv[2]) || !readRate(argv[3], &rates->rx) ||
            !readRate(argv[4], &rates->tx)) {
            return ThrottleRequest::kRefusedSet;
        }
        return ThrottleRequest::kSet;
    }
    return ThrottleRequest::kUnknown;
}

// The modem rates are the ones last asked for; no other interface's rate is kept, so it reads 0.
unsigned int catThrottle(const char* interface, bool rx) {
    const ThrottleController& throttle = gCommandController->throttleController;
    if (isModem(interface)) {
        return static_cast<unsigned int>(rx ? throttle.modemRxKbps : throttle.modemTxKbps);
    }
    __android_log_print(ANDROID_LOG_INFO, kThrottleTag,
                        rx ? "getInterfaceRxThrottle %s" : "getInterfaceTxThrottle %s", interface);
    return 0;
}

// argv: "throttle" "set" <interface> <rx_kbps> <tx_kbps>, its words read into |rates|.
int setThrottle(char** argv, const Rates& rates) {
    ThrottleController& throttle = gCommandController->throttleController;
    if (isModem(argv[2])) return throttle.setModemThrottle(rates.rx, rates.tx);
    return throttle.setInterfaceThrottle(argv[2], rates.rx, rates.tx);
}

}  // namespace

int ThrottleCmd::runCommand(int argc, char** argv) {
    Rates rates{};
    ThrottleRequest request = parseThrottle(argc, argv, &rates);
    switch (request) {
        case ThrottleRequest::kMissing:
            ALOGE("Missing command using %s\n", argv[0]);
            return -1;
        case ThrottleRequest::kBadCat:
        case ThrottleRequest::kBadSet:
            ALOGE(kMissingWordsUsage, argv[0], argv[1]);
            return -1;
        case ThrottleRequest::kRefusedCat:
        case ThrottleRequest::kRefusedSet:
            return -1;
        case ThrottleRequest::kCatRx:
        case ThrottleRequest::kCatTx:
            catThrottle(argv[2], request == ThrottleRequest::kCatRx);
            return 0;
        case ThrottleRequest::kSet:
            return setThrottle(argv, rates);
        case ThrottleRequest::kUnknown:
            break;
    }
    ALOGE("Unknown throttle %s command\n", argv[1]);
    return -1;
}

// The order is tied to rowOf(), which answers 0 for the cat row and 1 for the set row. The word
// counts are the constants parseThrottle() checks, so a changed form needs changing in one place.
std::vector<GrammarRow> ThrottleCmd::grammar() const {
    return {{kCat, false, kCatWords, kCatWords, missingWordsUsage(commandWord, kCat)},
            {kSet, false, kSetWords, kSetWords, missingWordsUsage(commandWord, kSet)}};
}

int ThrottleCmd::rowOf(const char* subcommand) const {
    if (strcmp(subcommand, kCat) == 0) return 0;
    return strcmp(subcommand, kSet) == 0 ? 1 : -1;
}

int ThrottleCmd::runCommand(CommandRespondor* cli, int argc, char** argv) {
    Rates rates{};
    ThrottleRequest request = parseThrottle(argc, argv, &rates);
    switch (request) {
        case ThrottleRequest::kMissing:
            cli->sendMsg(500, "Missing argument", false);
            break;
        case ThrottleRequest::kBadCat:
        case ThrottleRequest::kRefusedCat:
            cli->sendMsg(500, "Usage: throttle cat <interface> <rx|tx>", false);
            break;
        case ThrottleRequest::kCatRx:
        case ThrottleRequest::kCatTx: {
            char value[16];
            snprintf(value, sizeof(value), "%u",
                     catThrottle(argv[2], request == ThrottleRequest::kCatRx));
            cli->sendMsg(200, value, false);
            break;
        }
        case ThrottleRequest::kBadSet:
        case ThrottleRequest::kRefusedSet:
            cli->sendMsg(500, "Usage: throttle set <interface> <rx_kbps> <tx_kbps>", false);
            break;
        case ThrottleRequest::kSet:
            if (setThrottle(argv, rates) == 0) {
                cli->sendMsg(200, "Interface throttling set", false);
            } else {
                cli->sendMsg(400,
                             isModem(argv[2]) ? "Failed to set modem throttle"
                                              : "Failed to set throttle",
                             true);
            }
            break;
        case ThrottleRequest::kUnknown:
            cli->sendMsg(500, "Unknown throttle cmd", false);
            break;
    }
    return 0;
}

}  // namespace tavrin
}  // namespace android
