/*
 * tavrinctl: sends command lines to the daemon's ITavrins service and prints each result.
 *
 *   tavrinctl [OPTION...] [--] WORD...   one command: the words joined by single blanks
 *   tavrinctl [OPTION...]                one command per line of standard input
 *   tavrinctl [OPTION...] --dump [-h] [SECTION...]  the daemon's dump, through a pipe to stdout
 *
 * Prints "true" or "false" per command. Every byte of a line goes out as it is: whether a line
 * is acceptable is the daemon's to decide, once binder has carried it (as UTF-16: the daemon
 * reads what the platform's decoding gives back).
 * Exit status: 0 when every command succeeded, 1 when one failed, 2 when a call could not be
 * made (no service, refused, too large, cut inside a UTF-8 sequence, a broken reply).
 * A dump exits 0, or 2 when it could not be made.
 * Written with stdio only, and linked statically, because scripts start it for every command.
 */
#include <aidl/vendor/ombrel/hardware/tavrin/ITavrins.h>
#include <android/binder_host.h>
#include <android/binder_manager.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "DumpSections.h"
#include "HostRoot.h"

using aidl::vendor::ombrel::hardware::tavrin::ITavrins;

namespace {

constexpr int kTrue = 0;
constexpr int kFalse = 1;
constexpr int kNoCall = 2;

std::string instanceName() {
    return std::string(ITavrins::descriptor) + "/default";
}

// Why connectService() gave no proxy.
enum class NoService { kNone, kOtherInterface, kClosed };

// A proxy over a new connection; null when there is none, with errno set when nothing serves
// the socket. The service closing the connection before the proxy's question was answered (to
// make room for another caller) is not a service of another interface: the question, which runs
// nothing, is asked once more on a new connection.
std::shared_ptr<ITavrins> connectService(NoService* why) {
    *why = NoService::kNone;
    for (int attempt = 0; attempt < 2; ++attempt) {
        ndk::SpAIBinder binder(AServiceManager_checkService(instanceName().c_str()));
        if (binder.get() == nullptr) return nullptr;
        std::shared_ptr<ITavrins> service = ITavrins::fromBinder(binder);
        if (service != nullptr) return service;
        if (AIBinder_ping(binder.get()) == STATUS_OK) {
            *why = NoService::kOtherInterface;
            return nullptr;
        }
        *why = NoService::kClosed;
    }
    return nullptr;
}

std::string dumpSections() {
    std::string names;
    for (const char* section : android::tavrin::kDumpSections) {
        names.append(names.empty() ? "" : " ").append(section);
    }
    return names;
}

void usage() {
    printf("Usage: tavrinctl [--version] [--hash] [--] [WORD...]\n"
           "       tavrinctl [--version] [--hash] --dump [-h] [SECTION...]\n"
           "Sends WORDs, joined by single blanks, to the tavrin daemon as one command line and\n"
           "prints true or false. Without WORDs, sends each line of standard input (everything\n"
           "up to its newline, byte for byte) over one connection and prints one result per\n"
           "line; a line too large to send, or cut inside a UTF-8 sequence, is skipped with its\n"
           "line number on stderr. When the daemon had closed the connection before a line went\n"
           "out, the line goes on a new one; a line whose reply was lost after it went out is\n"
           "not sent again (it may have run), and the run ends.\n"
           "Options are read only before the first WORD; -- ends them.\n"
           "  --version   print the daemon's interface version\n"
           "  --hash      print the daemon's interface hash\n"
           "  --dump      print the daemon's dump, which it writes into a pipe of ours: the\n"
           "              sections named after it (%s), all when none is;\n"
           "              -h has the daemon list them with what they hold\n"
           "  -h, --help  print this text\n"
           "The service is the socket $TAVRIN_HOST_ROOT/dev/socket/<instance>, instance\n"
           "%s (TAVRIN_HOST_ROOT defaults to /).\n"
           "Exit status: 0 every command true; 1 a command false; 2 a call could not be made\n"
           "(no service, refused, a broken reply, or a line too large or cut inside a UTF-8\n"
           "sequence: the others are sent).\n"
           "A dump exits 0, or 2 when it could not be made (no service, refused, cut).\n",
           dumpSections().c_str(), instanceName().c_str());
}

// A usage error: one line, as every entry point writes it.
int usageError(const std::string& message) {
    fprintf(stderr, "tavrinctl: %s (tavrinctl --help)\n", message.c_str());
    return kNoCall;
}

// A word the dump takes: -h, --help or a section. Anything else is refused before the call, as
// the daemon would only answer it with its help.
bool isDumpWord(const char* word) {
    if (strcmp(word, "-h") == 0 || strcmp(word, "--help") == 0) return true;
    for (const char* section : android::tavrin::kDumpSections) {
        if (strcmp(word, section) == 0) return true;
    }
    return false;
}

// Why a call could not be made, when it was not; |where| ("" or "line 3: ") prefixes the
// reason. Only a command too large to send leaves the connection usable for the next one.
struct CallResult {
    bool made;
    bool connectionUsable;
};

CallResult checkCall(const ndk::ScopedAStatus& status, const std::string& where) {
    if (status.isOk()) return {true, true};
    const char* reason;
    switch (status.getExceptionCode()) {
        case EX_SECURITY:
            fprintf(stderr, "tavrinctl: %srefused by the service: %s\n", where.c_str(),
                    status.getMessage());
            return {false, false};
        case EX_TRANSACTION_FAILED:
            break;
        default:
            fprintf(stderr, "tavrinctl: %sthe service failed the call: exception %d %s\n",
                    where.c_str(), status.getExceptionCode(), status.getMessage());
            return {false, false};
    }
    switch (status.getStatus()) {
        case STATUS_FAILED_TRANSACTION:
            fprintf(stderr, "tavrinctl: %sthe command is too large\n", where.c_str());
            return {false, true};
        case STATUS_DEAD_OBJECT:
            reason = "the service closed the connection";
            break;
        case STATUS_PERMISSION_DENIED:
            reason = "refused by the service";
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
            const char* description = AStatus_getDescription(status.get());
            fprintf(stderr, "tavrinctl: %sthe call failed: %s\n", where.c_str(), description);
            AStatus_deleteDescription(description);
            return {false, false};
    }
    fprintf(stderr, "tavrinctl: %s%s\n", where.c_str(), reason);
    return {false, false};
}

// Binder refuses only a string that ends inside a UTF-8 sequence (it carries any other as the
// platform decodes it): asked of a scratch parcel.
bool isSendable(const std::string& line) {
    ndk::ScopedAParcel parcel(AParcel_create());
    return AParcel_writeString(parcel.get(), line.data(), static_cast<int32_t>(line.size())) ==
           STATUS_OK;
}

// One command: prints its result. Returns kTrue, kFalse or kNoCall, and in |usable| whether
// the connection can take the next command. When the service had closed the connection before
// the request went out (to make room for another caller), it is sent once more on a new one:
// nothing of it had arrived. One whose reply was lost after it went out is never sent again.
int dispatch(std::shared_ptr<ITavrins>* service, const std::string& line, const std::string& where,
             bool* usable) {
    if (!isSendable(line)) {
        fprintf(stderr, "tavrinctl: %sthe command ends inside a UTF-8 sequence\n", where.c_str());
        *usable = true;
        return kNoCall;
    }
    bool result = false;
    ndk::ScopedAStatus status = (*service)->dispatchTavrinCmd(line, &result);
    if (status.getExceptionCode() == EX_TRANSACTION_FAILED &&
        status.getStatus() == STATUS_DEAD_OBJECT &&
        AIBinder_hostLastCallUnsent((*service)->asBinder().get())) {
        NoService why;
        std::shared_ptr<ITavrins> again = connectService(&why);
        if (again != nullptr) {
            *service = again;
            status = again->dispatchTavrinCmd(line, &result);
        }
    }
    CallResult call = checkCall(status, where);
    *usable = call.connectionUsable;
    if (!call.made) return kNoCall;
    fputs(result ? "true\n" : "false\n", stdout);
    fflush(stdout);
    return result ? kTrue : kFalse;
}

// A line that cannot be sent is skipped; the run ends only when the connection is lost.
int dispatchStdin(std::shared_ptr<ITavrins> service) {
    int exitCode = kTrue;
    char* line = nullptr;
    size_t capacity = 0;
    ssize_t length;
    bool usable = true;
    for (unsigned long number = 1; usable && (length = getline(&line, &capacity, stdin)) >= 0;
         ++number) {
        if (length > 0 && line[length - 1] == '\n') --length;
        int r = dispatch(&service, std::string(line, static_cast<size_t>(length)),
                         "line " + std::to_string(number) + ": ", &usable);
        exitCode = std::max(exitCode, r);
    }
    free(line);
    return exitCode;
}

// A dump asked on its own thread, while the main one copies what the service writes.
struct DumpCall {
    AIBinder* binder;
    int fd;  // the pipe's write end, closed once the call has returned
    const char** args;
    uint32_t count;
    binder_status_t status;
    bool unsent;
};

void* callDump(void* arg) {
    DumpCall* call = static_cast<DumpCall*>(arg);
    call->status = AIBinder_dump(call->binder, call->fd, call->args, call->count);
    call->unsent = AIBinder_hostLastCallUnsent(call->binder);
    close(call->fd);
    return nullptr;
}

// The service writes the dump into a pipe of ours, as the platform's dumpsys has it, and we copy
// it to standard output: the service never writes to a terminal, and a slow reader of ours holds
// up only us.
int dump(AIBinder* binder, char** args, int count) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        fprintf(stderr, "tavrinctl: pipe: %s\n", strerror(errno));
        return kNoCall;
    }
    DumpCall call{binder,    fds[1], const_cast<const char**>(args), static_cast<uint32_t>(count),
                  STATUS_OK, false};
    pthread_t thread;
    int err = pthread_create(&thread, nullptr, callDump, &call);
    if (err != 0) {
        fprintf(stderr, "tavrinctl: pthread_create: %s\n", strerror(err));
        close(fds[0]);
        close(fds[1]);
        return kNoCall;
    }
    // To the end even when stdout fails, so that the service is not left waiting on us.
    char buffer[4096];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) != 0;) {
        if (n > 0) fwrite(buffer, 1, static_cast<size_t>(n), stdout);
        if (n < 0 && errno != EINTR) break;
    }
    close(fds[0]);
    pthread_join(thread, nullptr);
    fflush(stdout);
    switch (call.status) {
        case STATUS_OK:
            return kTrue;
        case STATUS_TIMED_OUT:
            fprintf(stderr, "tavrinctl: the dump was cut: it was not read in the service's time\n");
            return kNoCall;
        case STATUS_FAILED_TRANSACTION:
            fprintf(stderr, "tavrinctl: %s\n",
                    call.unsent ? "the dump's arguments are too large"
                                : "the service could not write the dump");
            return kNoCall;
    }
    checkCall(ndk::ScopedAStatus::fromStatus(call.status), "");
    return kNoCall;
}

}  // namespace

int main(int argc, char** argv) {
    // Meta queries in the order given, as 'v' and 'h'.
    std::string queries;
    bool dumps = false;
    int first = 1;
    for (; first < argc && argv[first][0] == '-'; ++first) {
        const char* option = argv[first];
        if (strcmp(option, "--") == 0 || strcmp(option, "--dump") == 0) {
            dumps = option[2] == 'd';
            ++first;
            break;
        } else if (strcmp(option, "--version") == 0) {
            queries += 'v';
        } else if (strcmp(option, "--hash") == 0) {
            queries += 'h';
        } else if (strcmp(option, "-h") == 0 || strcmp(option, "--help") == 0) {
            usage();
            return kTrue;
        } else {
            return usageError(std::string("unknown option '") + option + "'");
        }
    }
    for (int i = first; dumps && i < argc; ++i) {
        if (isDumpWord(argv[i])) continue;
        return usageError(std::string("unknown dump ") +
                          (argv[i][0] == '-' ? "option" : "section") + " '" + argv[i] +
                          "', not one of -h " + dumpSections());
    }

    NoService why;
    std::shared_ptr<ITavrins> service = connectService(&why);
    if (why != NoService::kNone) {
        fprintf(stderr, "tavrinctl: %s\n",
                why == NoService::kClosed ? "the service closed the connection"
                                          : "the service does not speak this interface");
        return kNoCall;
    }
    if (service == nullptr) {
        std::string path = android::host::hostPath(("dev/socket/" + instanceName()).c_str());
        fprintf(stderr,
                "tavrinctl: no service at %s: %s (to look elsewhere, set TAVRIN_HOST_ROOT to "
                "the daemon's root)\n",
                path.c_str(), strerror(errno));
        return kNoCall;
    }

    for (char query : queries) {
        if (query == 'v') {
            int32_t version = 0;
            if (!checkCall(service->getInterfaceVersion(&version), "").made) return kNoCall;
            printf("%d\n", version);
        } else {
            std::string hash;
            if (!checkCall(service->getInterfaceHash(&hash), "").made) return kNoCall;
            printf("%s\n", hash.c_str());
        }
    }
    if (dumps) return dump(service->asBinder().get(), argv + first, argc - first);
    if (first == argc) return queries.empty() ? dispatchStdin(service) : kTrue;

    std::string line = argv[first];
    for (int i = first + 1; i < argc; ++i) line.append(" ").append(argv[i]);
    bool usable;
    return dispatch(&service, line, "", &usable);
}
