/*
 * The "throttle" command word: "set" throttles an interface or the modem interfaces, "cat"
 * reports a rate (only the reply form answers with a value).
 */
#define LOG_TAG "TavrinDispatch"

#include <log/log.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "CommandController.h"

namespace android {
namespace tavrin {

namespace {

// What a throttle command line asks for; both forms answer the same parse.
enum class ThrottleRequest { kMissing, kBadCat, kCatRx, kCatTx, kBadSet, kSet, kUnknown };

// throttle cat <interface> <rx|tx>
constexpr char kCat[] = "cat";
// Both counts include the command word itself: "throttle cat wlan0 rx" has argc 4, which makes
// argv[3] its last word.
constexpr int kCatWords = 4;
// throttle set <interface> <rx_kbps> <tx_kbps>
constexpr char kSet[] = "set";
constexpr int kSetWords = 5;

// Only sorts the line, with no reply and no log, so that each runCommand() can word its own
// refusal. A kCatRx, kCatTx or kSet result vouches for the words read later: argv[2] for a cat,
// argv[2] to argv[4] for a set. The rates themselves are not looked at here.
ThrottleRequest parseThrottle(int argc, char** argv) {
    if (argc <= 1) return ThrottleRequest::kMissing;
    if (strcmp(argv[1], kCat) == 0) {
        // Has to come before argv[3] is compared: "throttle cat wlan0" has argc 3 and must end
        // here.
        if (argc != kCatWords) return ThrottleRequest::kBadCat;
        if (strcmp(argv[3], "rx") == 0) return ThrottleRequest::kCatRx;
        if (strcmp(argv[3], "tx") == 0) return ThrottleRequest::kCatTx;
        return ThrottleRequest::kBadCat;
    }
    if (strcmp(argv[1], kSet) == 0) {
        return argc == kSetWords ? ThrottleRequest::kSet : ThrottleRequest::kBadSet;
    }
    return ThrottleRequest::kUnknown;
}

// An exact match, so "modem" stands for the group of modem interfaces while a word such as
// "modem0" is handled as an ordinary interface name.
bool isModem(const char* interface) {
    return strcmp(interface, "modem") == 0;
}

// The modem rates are the ones last asked for; no other interface's rate is kept, so it reads 0.
unsigned int catThrottle(const char* interface, bool rx) {
    const ThrottleController& throttle = gCommandController->throttleController;
    if (isModem(interface)) {
        return static_cast<unsigned int>(rx ? throttle.modemRxKbps : throttle.modemTxKbps);
    }
    __android_log_print(ANDROID_LOG_INFO, "TavrinThrottle",
                        rx ? "getInterfaceRxThrottle %s" : "getInterfaceTxThrottle %s", interface);
    return 0;
}

// argv: "throttle" "set" <interface> <rx_kbps> <tx_kbps>.
int setThrottle(char** argv) {
    ThrottleController& throttle = gCommandController->throttleController;
    // A rate of -1 has its own meaning in the controller: as tx it removes the interface's
    // throttling, as rx it leaves ingress unshaped.
    int rx = atoi(argv[3]);
    int tx = atoi(argv[4]);
    if (isModem(argv[2])) return throttle.setModemThrottle(rx, tx);
    return throttle.setInterfaceThrottle(argv[2], rx, tx);
}

}  // namespace

// With no respondor to answer, the outcome is the result and the log. A set passes on the
// controller's 0 or -1; a cat drops the rate it read, so its 0 only says that the line was well
// formed.
int ThrottleCmd::runCommand(int argc, char** argv) {
    ThrottleRequest request = parseThrottle(argc, argv);
    switch (request) {
        case ThrottleRequest::kMissing:
            ALOGE("Missing command using %s\n", argv[0]);
            return -1;
        case ThrottleRequest::kBadCat:
        case ThrottleRequest::kBadSet:
            ALOGE(kMissingWordsUsage, argv[0], argv[1]);
            return -1;
        case ThrottleRequest::kCatRx:
        case ThrottleRequest::kCatTx:
            catThrottle(argv[2], request == ThrottleRequest::kCatRx);
            return 0;
        case ThrottleRequest::kSet:
            return setThrottle(argv);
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

// Returns 0 on every path, since the outcome travels in the one reply each case sends: 500 for a
// line that does not parse, 400 for a set that failed, 200 otherwise.
int ThrottleCmd::runCommand(CommandRespondor* cli, int argc, char** argv) {
    ThrottleRequest request = parseThrottle(argc, argv);
    switch (request) {
        case ThrottleRequest::kMissing:
            cli->sendMsg(500, "Missing argument", false);
            break;
        case ThrottleRequest::kBadCat:
            cli->sendMsg(500, "Usage: throttle cat <interface> <rx|tx>", false);
            break;
        case ThrottleRequest::kCatRx:
        case ThrottleRequest::kCatTx: {
            char value[16];
            // The largest 32-bit value, 4294967295, takes ten digits and a terminator, which fits
            // the 16 bytes.
            snprintf(value, sizeof(value), "%u",
                     catThrottle(argv[2], request == ThrottleRequest::kCatRx));
            cli->sendMsg(200, value, false);
            break;
        }
        case ThrottleRequest::kBadSet:
            cli->sendMsg(500, "Usage: throttle set <interface> <rx_kbps> <tx_kbps>", false);
            break;
        case ThrottleRequest::kSet:
            // Clearing a single interface with a tx of -1 ends in the 200 reply whether or not
            // there was a qdisc to delete, because the controller returns 0 for it.
            if (setThrottle(argv) == 0) {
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
