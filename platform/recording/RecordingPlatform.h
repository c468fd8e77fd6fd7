/*
 * The recording platform: it stands in for every outside effect of the daemon's sources, so that
 * they run in-process without a device, root or a kernel, and records what each one received.
 *
 * - android_fork_execvp_ext: records each argument vector and answers with scripted results.
 * - property_get/property_set: an in-memory store; every write is recorded.
 * - ifc_enable_ack_prio: recorded.
 * - The interface socket (an AF_INET datagram socket): a descriptor that is no socket, so that
 *   nothing of the machine's network is opened.
 * - The interface-flag ioctls (SIOCGIFFLAGS, SIOCSIFFLAGS) on any descriptor: answered from the
 *   interfaces below; a program linking this library has socket and ioctl wrapped at link time.
 * - fopen("/proc/net/arp"): served from |arpTable| (fopen is wrapped too; every other path goes
 *   to the real fopen).
 * - The log: every line is captured with its priority and tag.
 *
 * The socket, the flags and the ARP table are faked unless |realNetwork| is on, which the tests
 * that build real interfaces in a private network namespace switch on for their scope.
 *
 * Not thread-safe: one thread drives it at a time.
 */
#pragma once

#include <errno.h>
#include <stddef.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace android {
namespace tavrin {
namespace testing {

// Wait statuses as waitpid() stores them.
constexpr int exitStatus(int code) {
    return (code & 0xff) << 8;
}
constexpr int signalStatus(int sig) {
    return sig & 0x7f;
}

// What a run answers: the routine's return value and, when a status variable was given, the
// wait status it stores (as waitpid() would: exit status 1 is 256). When |res| is non-zero and
// |error| is set, errno is left at |error|.
struct ExecResult {
    int res;
    int status;
    int error = 0;

    static ExecResult exited(int code) { return {0, exitStatus(code)}; }
    static ExecResult killed(int sig) { return {0, signalStatus(sig)}; }
    // The program could not be started, as the routine reports a missing program.
    static ExecResult notStarted() { return {-1, 0, ENOENT}; }
};

struct ExecCall {
    std::vector<std::string> argv;  // up to the first null entry
    int argc;                       // as the caller passed it
    bool withStatus;                // a status variable was given
    int logTarget;
    ExecResult result;  // what the run answered
};

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

struct PropertyWrite {
    std::string key;
    std::string value;
};

// A SIOCSIFFLAGS call: the interface and whether it set IFF_UP.
struct FlagsCall {
    std::string name;
    bool up;
};

// One entry of the journal: which list got an entry, and its index there.
enum class RecordKind { Run, Log, AckPrio, Property, Flags };
struct Record {
    RecordKind kind;
    size_t index;
};

class FakePlatform {
public:
    static FakePlatform& get();
    // Forgets everything recorded and scripted, clears the properties, the interfaces and the
    // ARP table, and installs the log capture (all priorities). |realNetwork| is left as it is:
    // it belongs to the scope that switched it on.
    void reset();
    // Forgets only what was recorded (runs, lines, calls, the journal); the scripted results,
    // properties, interfaces and ARP table stay.
    void clearRecords();

    // Results for the next runs, consumed in order; after them |execHandler| decides, if set,
    // else every run succeeds.
    void pushExecResult(ExecResult result) { scripted.push_back(result); }
    std::function<ExecResult(const std::vector<std::string>& argv)> execHandler;

    // Interfaces by name as the kernel keeps it (at most 15 characters) and their up flag. A
    // name not listed is a present interface that is down, unless |absentInterfaceErrno| is
    // set: then both ioctls on it fail with that errno, as for a missing device (ENODEV).
    // A successful SIOCSIFFLAGS sets the flag here. Ioctls on a closed descriptor fail with
    // EBADF.
    std::map<std::string, bool> interfaceUp;
    int absentInterfaceErrno = 0;

    // The contents of /proc/net/arp; none means the file cannot be opened (ENOENT).
    std::optional<std::string> arpTable;

    // On: the ioctls and the ARP table reach the kernel (for a private network namespace).
    bool realNetwork = false;

    std::vector<ExecCall> execCalls;
    std::vector<int> ackPrioCalls;
    std::vector<LogLine> logs;
    std::vector<PropertyWrite> propertyWrites;
    std::vector<FlagsCall> flagsCalls;  // faked ones only
    // Runs ("exec <argv joined by blanks>"), switch calls ("ack_prio <n>") and faked flag
    // changes ("ifc_up <name>", "ifc_down <name>") in the order they happened.
    std::vector<std::string> events;
    // Everything recorded above, in the order it happened.
    std::vector<Record> journal;
    std::map<std::string, std::string> properties;

    // The argument vectors of all runs, each joined with single blanks.
    std::vector<std::string> execLines() const;
    // The log lines as "<priority> <tag> <text>", e.g. "6 TavrinService unknown command x\n".
    std::vector<std::string> logLines() const;

    // Internal: used by the fake functions.
    ExecResult nextResult(const std::vector<std::string>& argv);
    void record(RecordKind kind, size_t index) { journal.push_back({kind, index}); }

private:
    std::vector<ExecResult> scripted;
};

}  // namespace testing
}  // namespace tavrin
}  // namespace android
