/*
 * The "network" command word: "forward" switches IPsec forwarding between two interfaces.
 */
#define LOG_TAG "TavrinDispatch"

#include <log/log.h>
#include <string.h>
#include <sys/socket.h>

#include "CommandController.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {

namespace {

// What a network command line asks for; both forms answer the same parse.
enum class NetworkRequest { kMissing, kUnknown, kShortForward, kForward };

// network forward <state> <from> <to> <destination> <table> <family>; later words are ignored.
constexpr char kForward[] = "forward";
constexpr int kForwardWords = 8;

NetworkRequest parseNetwork(int argc, char** argv) {
    if (argc <= 1) return NetworkRequest::kMissing;
    if (strcmp(argv[1], kForward) != 0) return NetworkRequest::kUnknown;
    if (argc < kForwardWords) return NetworkRequest::kShortForward;
    return NetworkRequest::kForward;
}

// The family word is "2" (AF_INET) or "10" (AF_INET6): as by atoi, "7" ran the filter rules and
// no route, and "2x" was 2.
bool readFamily(const char* word, int* family) {
    constexpr int kMaxFamily = AF_INET6;
    if (readNumber(word, kMaxFamily, family) && (*family == AF_INET || *family == AF_INET6)) {
        return true;
    }
    __android_log_print(ANDROID_LOG_ERROR, "TavrinNetwork", kNotANumber, word);
    return false;
}

// Only the exact word "enable" switches forwarding on.
int forward(char** argv) {
    int family;
    if (!readFamily(argv[7], &family)) return -1;
    int enable = strcmp(argv[2], "enable") == 0 ? 1 : 0;
    return gCommandController->networkController.forwardIpsec(argv[3], argv[4], argv[5], argv[6],
                                                              family, enable);
}

}  // namespace

int NetworkCmd::runCommand(int argc, char** argv) {
    switch (parseNetwork(argc, argv)) {
        case NetworkRequest::kMissing:
            ALOGE("Missing command using %s\n", argv[0]);
            return -1;
        case NetworkRequest::kUnknown:
            ALOGE("Unknown network %s command\n", argv[1]);
            return -1;
        case NetworkRequest::kShortForward:
            ALOGE(kMissingWordsUsage, argv[0], argv[1]);
            return -1;
        case NetworkRequest::kForward:
            break;
    }
    // A refused name or a failed run makes the command fail rather than report success.
    return forward(argv);
}

std::vector<GrammarRow> NetworkCmd::grammar() const {
    return {{kForward, false, kForwardWords, kAnyWords, missingWordsUsage(commandWord, kForward)}};
}

int NetworkCmd::rowOf(const char* subcommand) const {
    return strcmp(subcommand, kForward) == 0 ? 0 : -1;
}

int NetworkCmd::runCommand(CommandRespondor* cli, int argc, char** argv) {
    switch (parseNetwork(argc, argv)) {
        case NetworkRequest::kMissing:
        case NetworkRequest::kShortForward:
            cli->sendMsg(500, "Missing argument", false);
            break;
        case NetworkRequest::kUnknown:
            cli->sendMsg(500, "Unknown network command", false);
            break;
        case NetworkRequest::kForward:
            if (forward(argv) == 0) {
                cli->sendMsg(200, "network command success", false);
            } else {
                cli->sendMsg(400, "network command failed", false);
            }
            break;
    }
    return 0;
}

}  // namespace tavrin
}  // namespace android
