/*
 * tavrinctl: sends command lines to the daemon's ITavrins service and prints each result.
 *
 *   tavrinctl [OPTION...] [--] WORD...   one command: the words joined by single blanks
 *   tavrinctl [OPTION...]                one command per line of standard input
 *
 * Prints "true" or "false" per command. Exit status: 0 when every command succeeded, 1 when
 * one failed, 2 when a call could not be made (no service, refused, too large, a broken reply).
 * Written with stdio only, and linked statically, because scripts start it for every command.
 */
#include <aidl/vendor/ombrel/hardware/tavrin/ITavrins.h>
#include <android/binder_manager.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

using aidl::vendor::ombrel::hardware::tavrin::ITavrins;

namespace {

constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kNoCall = 2;

void usage(FILE* out) {
    fprintf(out,
            "usage: tavrinctl [--version] [--hash] [--] [WORD...]\n"
            "Sends WORDs, joined by single blanks, to the tavrin daemon as one command line\n"
            "and prints true or false. Without WORDs, sends each line of standard input.\n"
            "Options are read only before the first WORD; -- ends them.\n"
            "  --version  print the daemon's interface version\n"
            "  --hash     print the daemon's interface hash\n"
            "  --help     print this text\n"
            "Exit status: 0 all true, 1 one false, 2 the call could not be made.\n");
}

// Prints why a call could not be made; true when |status| is a successful call.
bool callMade(const ndk::ScopedAStatus& status) {
    if (status.isOk()) return true;
    const char* reason;
    switch (status.getExceptionCode()) {
        case EX_SECURITY:
            fprintf(stderr, "tavrinctl: refused by the service: %s\n", status.getMessage());
            return false;
        case EX_TRANSACTION_FAILED:
            break;
        default:
            fprintf(stderr, "tavrinctl: the service failed the call: exception %d %s\n",
                    status.getExceptionCode(), status.getMessage());
            return false;
    }
    switch (status.getStatus()) {
        case STATUS_FAILED_TRANSACTION:
            reason = "the command is too large";
            break;
        case STATUS_DEAD_OBJECT:
            reason = "the service closed the connection";
            break;
        case STATUS_BAD_VALUE:
        case STATUS_NOT_ENOUGH_DATA:
        case STATUS_UNEXPECTED_NULL:
            reason = "malformed request or reply";
            break;
        case STATUS_BAD_TYPE:
        case STATUS_UNKNOWN_TRANSACTION:
            reason = "the service does not speak this interface";
            break;
        default:
            fprintf(stderr, "tavrinctl: the call failed: %s\n", strerror(-status.getStatus()));
            return false;
    }
    fprintf(stderr, "tavrinctl: %s\n", reason);
    return false;
}

// One command: prints its result and returns kTrue, kFalse or kNoCall.
int dispatch(ITavrins& service, const std::string& line) {
    bool result = false;
    if (!callMade(service.dispatchTavrinCmd(line, &result))) return kNoCall;
    fputs(result ? "true\n" : "false\n", stdout);
    fflush(stdout);
    return result ? kTrue : kFalse;
}

int dispatchStdin(ITavrins& service) {
    int exitCode = kTrue;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    while ((length = getline(&line, &capacity, stdin)) >= 0) {
        if (length > 0 && line[length - 1] == '\n') --length;
        int r = dispatch(service, std::string(line, static_cast<size_t>(length)));
        if (r == kNoCall) {
            exitCode = kNoCall;
            break;
        }
        if (r == kFalse) exitCode = kFalse;
    }
    free(line);
    return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
    // Meta queries in the order given, as 'v' and 'h'.
    std::string queries;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const char* option = argv[first];
        if (strcmp(option, "--") == 0) {
            ++first;
            break;
        } else if (strcmp(option, "--version") == 0) {
            queries += 'v';
        } else if (strcmp(option, "--hash") == 0) {
            queries += 'h';
        } else if (strcmp(option, "--help") == 0) {
            usage(stdout);
            return kTrue;
        } else {
            fprintf(stderr, "tavrinctl: unknown option %s\n", option);
            usage(stderr);
            return kNoCall;
        }
    }

    std::string instance = std::string(ITavrins::descriptor) + "/default";
    ndk::SpAIBinder binder(AServiceManager_checkService(instance.c_str()));
    if (binder.get() == nullptr) {
        fprintf(stderr, "tavrinctl: no service %s: %s\n", instance.c_str(), strerror(errno));
        return kNoCall;
    }
    std::shared_ptr<ITavrins> service = ITavrins::fromBinder(binder);

    for (char query : queries) {
        if (query == 'v') {
            int32_t version = 0;
            if (!callMade(service->getInterfaceVersion(&version))) return kNoCall;
            printf("%d\n", version);
        } else {
            std::string hash;
            if (!callMade(service->getInterfaceHash(&hash))) return kNoCall;
            printf("%s\n", hash.c_str());
        }
    }
    if (first == argc) return queries.empty() ? dispatchStdin(*service) : kTrue;

    std::string line = argv[first];
    for (int i = first + 1; i < argc; ++i) line.append(" ").append(argv[i]);
    return dispatch(*service, line);
}
