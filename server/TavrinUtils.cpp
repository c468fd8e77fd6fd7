/*
 * Tool runner and interface utilities.
 */
#include "TavrinUtils.h"

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <errno.h>
#include <forkexecwrap/forkexecwrap.h>
#include <log/log.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RunDeadline.h"
#include "ServiceStats.h"

namespace android {
namespace tavrin {

namespace {

// Runs iptables, ip6tables, tc, ip and ndc as child processes, and holds the checks for command
// words and the ioctl helpers for interface flags. The iptables, ndc and ip routines build an
// argument vector and pass it through runOnce to execCommand, while execTcCmd splits one string
// itself. Both ways meet in forkExecUnderDeadline and report to gToolStats, so they need the lock
// that object relies on. ifc_init returns with gIfcMutex locked and ifc_close unlocks it, so the
// two are paired on one thread, around the calls that use the shared socket.
constexpr char kRunnerTag[] = "TavrinIptables";
constexpr char kUtilsTag[] = "TavrinUtils";

constexpr char IPTABLES_PATH[] = "/system/bin/iptables-wrapper-1.0";
constexpr char IP6TABLES_PATH[] = "/system/bin/ip6tables-wrapper-1.0";
constexpr char NDC_PATH[] = "/system/bin/ndc-wrapper-1.0";
constexpr char IP_PATH[] = "/system/bin/ip-wrapper-1.0";
constexpr char TC_PATH[] = "/system/bin/tc-wrapper-1.0";

// A tc command line (wrapper path included) must stay under this many characters, and may hold
// at most kTcMaxWords words.
constexpr size_t kTcMaxCommand = 255;
constexpr size_t kTcMaxLine = 254;
constexpr int kTcMaxWords = 31;

int gIfcSocket = -1;
// Recursive, so a thread that already holds it can enter ifc_init again without deadlock; each
// lock needs its own unlock.
pthread_mutex_t gIfcMutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;

// Full failure lines carry the command, which only debuggable builds may log.
bool isDebuggableBuild() {
    char type[PROPERTY_VALUE_MAX];
    // An unset property reads as "user", so the command text stays out of the log.
    property_get("ro.build.type", type, "user");
    return strncmp(type, "userdebug", 9) == 0 || strncmp(type, "eng", 3) == 0;
}

// The command as the failure lines show it: every word followed by a blank, on debuggable
// builds only; empty on the others.
std::string commandText(const char* const* argv) {
    std::string text;
    if (!isDebuggableBuild()) return text;
    for (int i = 0; argv[i] != nullptr; ++i) {
        text += argv[i];
        text += ' ';
    }
    return text;
}

void logFailure(const char** argv, int res, int status) {
    std::string text = commandText(argv);
    if (text.empty()) {
        __android_log_print(ANDROID_LOG_ERROR, kRunnerTag, "exec() res=%d, status=%d", res, status);
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, kRunnerTag, "exec() res=%d, status=%d for %s", res,
                        status, text.c_str());
}

// One platform call under the deadline. A late run (the watcher has killed it, or it ended past
// the deadline by itself) is logged here, for every runner, silent or not; its outcome is then
// that of a child killed by SIGKILL, whatever the routine returned.
struct PlatformRun {
    int res;
    bool late;
    int64_t durationNs;
};

PlatformRun forkExecUnderDeadline(int argc, char** argv, int* status, int logTarget) {
    int64_t start = steadyNowNs();
    runDeadlineArm();
    int res = android_fork_execvp_ext(argc, argv, status, false, logTarget, false, nullptr, nullptr,
                                      0);
    // Disarmed and timed before any logging, so that neither the deadline nor the duration
    // includes the log calls.
    bool late = runDeadlineDisarm();
    int64_t durationNs = steadyNowNs() - start;
    if (late) {
        std::string text = commandText(argv);
        if (text.empty()) {
            __android_log_print(ANDROID_LOG_ERROR, kRunnerTag, "Run timed out after %d s",
                                kRunDeadlineSeconds);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, kRunnerTag, "Run timed out after %d s: %s",
                                kRunDeadlineSeconds, text.c_str());
        }
    }
    return {res, late, durationNs};
}

// |argc| counts the entries of |argv| including its final null entry.
int execCommand(Tool tool, int argc, const char** argv, bool silent) {
    int status = 0;
    PlatformRun run = forkExecUnderDeadline(argc, const_cast<char**>(argv), &status,
                                            silent ? LOG_NONE : LOG_ALOG);
    int res = run.res;
    if (run.late) {
        res = 0;
        status = SIGKILL;
    }
    // The mask leaves out only bit 0x80, the core dump flag. Exit status 2 is stored as 0x0200,
    // fails here and is returned as 2.
    bool ok = res == 0 && (status & 0xff7f) == 0;
    // A late silent run is no expected refusal: the dump counts it as a failure.
    gToolStats.runEnded(tool, argv, !ok, res, status, silent && !run.late, run.durationNs);
    if (ok) return 0;
    // A late run was logged by forkExecUnderDeadline already.
    if (!silent && !run.late) logFailure(argv, res, status);
    if (res != 0) return res;
    // Any signal gives 10, the timeout's SIGKILL included; a tool that exits with status 10 gives
    // the same value.
    if ((status & 0x7f) != 0) return 10;
    return (status >> 8) & 0xff;
}

// [path, first, words..., null].
std::vector<const char*> buildArgv(const char* path, const char* first, const char* const* words) {
    size_t n = 0;
    while (words[n] != nullptr) ++n;
    // The vector borrows its strings: path, first and the words must outlive it. The three extra
    // places are for path, first and the final null.
    std::vector<const char*> argv;
    argv.reserve(n + 3);
    argv.push_back(path);
    argv.push_back(first);
    argv.insert(argv.end(), words, words + n);
    argv.push_back(nullptr);
    return argv;
}

int runOnce(Tool tool, std::vector<const char*>& argv, bool silent) {
    return execCommand(tool, static_cast<int>(argv.size()), argv.data(), silent);
}

bool isAsciiAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void prepareIfreq(struct ifreq* ifr, const char* name) {
    memset(ifr, 0, sizeof(*ifr));
    strncpy(ifr->ifr_name, name, IFNAMSIZ);
    ifr->ifr_name[IFNAMSIZ - 1] = '\0';
}

}  // namespace

int execIptablesWords(IptablesTarget target, bool silent, const char* const* words) {
    // An unknown target runs nothing and counts as success.
    if (target != V4 && target != V6 && target != V4V6) return 0;
    // With -w, iptables waits for the xtables lock instead of failing while another process holds
    // it.
    std::vector<const char*> argv = buildArgv(IPTABLES_PATH, "-w", words);
    int res = 0;
    if (target == V4 || target == V4V6) res |= runOnce(Tool::kIptables, argv, silent);
    if (target == V6 || target == V4V6) {
        argv[0] = IP6TABLES_PATH;
        // The IPv6 run is made even when the IPv4 one failed. The results are OR-ed, so 1 and 2
        // give 3: a nonzero value tells that something failed, not which exit status it was.
        res |= runOnce(Tool::kIp6tables, argv, silent);
    }
    return res;
}

int execNdcWords(const char* command, const char* const* words) {
    std::vector<const char*> argv = buildArgv(NDC_PATH, command, words);
    return runOnce(Tool::kNdc, argv, false);
}

int execIpWords(int family, const char* const* words) {
    const char* familyWord;
    switch (family) {
        case AF_INET:
            familyWord = "-4";
            break;
        case AF_INET6:
            familyWord = "-6";
            break;
        default:
            // Any other family runs nothing and reports success.
            return 0;
    }
    std::vector<const char*> argv = buildArgv(IP_PATH, familyWord, words);
    return runOnce(Tool::kIp, argv, false);
}

// Returns 0 on success, -1 with errno E2BIG for a command that is too long or has too many words,
// and 1 when the line cannot be allocated. Other values come from the run itself.
int execTcCmd(const char* command) {
    if (strnlen(command, kTcMaxCommand) >= kTcMaxCommand) {
        __android_log_print(ANDROID_LOG_ERROR, kRunnerTag, "tc command too long");
        errno = E2BIG;
        return -1;
    }
    char* line = nullptr;
    if (asprintf(&line, "%s %s", TC_PATH, command) < 0) return 1;

    int res = -1;
    // At most 253 characters pass. The wrapper path and its blank take 27 of them, which leaves
    // 226 for the command.
    if (strnlen(line, kTcMaxLine) >= kTcMaxLine) {
        errno = E2BIG;
    } else {
        // Split at every single blank: two blanks in a row give tc an empty word.
        char* argv[kTcMaxWords + 1];
        int argc = 0;
        // strsep moves next along and writes terminators into the buffer; line keeps the start of
        // it for free().
        char* next = line;
        while (next != nullptr && argc < kTcMaxWords) argv[argc++] = strsep(&next, " ");
        // Null after exactly 31 words; still set when a 32nd is left over, and then nothing is
        // run.
        if (next != nullptr) {
            errno = E2BIG;
        } else {
            argv[argc] = nullptr;
            PlatformRun run = forkExecUnderDeadline(argc, argv, nullptr, LOG_NONE);
            if (run.late) {
                // Failed as the other runners fail a run killed by a signal.
                res = 10;
                gToolStats.runEnded(Tool::kTc, argv, true, 0, SIGKILL, false, run.durationNs);
            } else {
                // Not decoded, unlike in execCommand: an exit status of 2 comes back as the wait
                // status 512. The -1 passed on as status tells runOutcome to read res that way.
                res = run.res;
                gToolStats.runEnded(Tool::kTc, argv, res != 0, res, -1, false, run.durationNs);
            }
        }
    }
    // Freed only now, because the entries of argv point into it and runEnded reads them.
    free(line);
    return res;
}

// Rebuilds each child chain empty and links it to the parent. The order matters: iptables refuses
// to delete a chain that is still referenced or holds rules, so the jump goes first, then the
// rules, then the chain. These three are silent because on a first call there is nothing to
// remove.
void createChildChains(IptablesTarget target, const char* table, const char* op,
                       const char* parentChain, const char** childChains) {
    const char** childChain = childChains;
    // The first entry is used before any null check, so the list needs at least one name ahead of
    // its null.
    do {
        const char* c = *childChain;
        execIptablesSilently(target, "-t", table, "-D", parentChain, "-j", c, nullptr);
        execIptablesSilently(target, "-t", table, "-F", c, nullptr);
        execIptablesSilently(target, "-t", table, "-X", c, nullptr);
        execIptables(target, "-t", table, "-N", c, nullptr);
        execIptables(target, "-t", table, op, parentChain, "-j", c, nullptr);
    } while (*(++childChain) != nullptr);
}

bool isIfaceName(const char* name) {
    size_t len = strlen(name);
    // IFNAMSIZ counts the terminator, so 15 characters are the most that pass.
    if (len == 0 || len >= IFNAMSIZ) return false;
    // A leading '-' is refused, so a tool cannot take the name for an option.
    if (!isAsciiAlnum(name[0])) return false;
    for (size_t i = 1; i < len; ++i) {
        char c = name[i];
        if (!isAsciiAlnum(c) && c != '-' && c != ':' && c != '_') return false;
    }
    return true;
}

bool isDeviceName(const char* name) {
    if (!isIfaceName(name)) return false;
    // Refuses "if" followed by digits alone: "if3" fails, "ifb0" passes. Plain "if" needs its own
    // test, as its empty rest would count as all digits.
    return strncmp(name, "if", 2) != 0 || name[2] == '\0' ||
           strspn(name + 2, "0123456789") != strlen(name + 2);
}

// Takes digits only, without sign, blank or leading zero: "0" passes, while "", "+5" and "007"
// fail.
bool isPlainNumber(const char* word, unsigned long long max) {
    size_t len = strlen(word);
    // Ten digits cannot overflow the conversion, whatever the width of long.
    if (len == 0 || len > 10 || (word[0] == '0' && len > 1)) return false;
    if (strspn(word, "0123456789") != len) return false;
    return strtoull(word, nullptr, 10) <= max;
}

bool readNumber(const char* word, int max, int* value) {
    // A negative max is refused before the cast, which would turn it into a huge limit. On failure
    // *value is left as it was.
    if (max < 0 || !isPlainNumber(word, static_cast<unsigned long long>(max))) return false;
    *value = static_cast<int>(strtol(word, nullptr, 10));
    return true;
}

bool isNumericAddress(const char* word, int family) {
    const char* slash = strchr(word, '/');
    size_t len = slash != nullptr ? static_cast<size_t>(slash - word) : strlen(word);
    char addr[INET6_ADDRSTRLEN];
    if (len >= sizeof(addr)) return false;
    memcpy(addr, word, len);
    addr[len] = '\0';
    // A colon decides the family; a family of 0 then accepts either.
    bool v6 = memchr(addr, ':', len) != nullptr;
    if (family != 0 && family != (v6 ? AF_INET6 : AF_INET)) return false;
    unsigned char buf[sizeof(struct in6_addr)];
    if (inet_pton(v6 ? AF_INET6 : AF_INET, addr, buf) != 1) return false;
    return slash == nullptr || isPlainNumber(slash + 1, v6 ? 128 : 32);
}

// The mutex stays locked on return even when the result is -1, so ifc_close must follow in that
// case too.
int ifc_init() {
    pthread_mutex_lock(&gIfcMutex);
    if (gIfcSocket == -1) {
        gIfcSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (gIfcSocket == -1) {
            __android_log_print(ANDROID_LOG_ERROR, kUtilsTag, "socket() failed: %s\n",
                                strerror(errno));
        }
    }
    return gIfcSocket == -1 ? -1 : 0;
}

void ifc_close() {
    if (gIfcSocket != -1) {
        close(gIfcSocket);
        gIfcSocket = -1;
    }
    pthread_mutex_unlock(&gIfcMutex);
}

int ifc_is_up(const char* name, unsigned int* isUp) {
    struct ifreq ifr;
    prepareIfreq(&ifr, name);
    if (ioctl(gIfcSocket, SIOCGIFFLAGS, &ifr) < 0) {
        // Saved first, since the log call may change errno.
        int err = errno;
        __android_log_print(ANDROID_LOG_ERROR, kUtilsTag, "ifc_is_up get flags error:%d(%s)", err,
                            strerror(err));
        return -1;
    }
    *isUp = ifr.ifr_flags & IFF_UP;
    return 0;
}

int ifc_up(const char* name) {
    struct ifreq ifr;
    prepareIfreq(&ifr, name);
    if (ioctl(gIfcSocket, SIOCGIFFLAGS, &ifr) < 0) return -1;
    // The set call replaces the flags as a whole, so the bit is added to those just read;
    // otherwise the others would be cleared.
    ifr.ifr_flags |= IFF_UP;
    return ioctl(gIfcSocket, SIOCSIFFLAGS, &ifr);
}

}  // namespace tavrin
}  // namespace android
