/*
 * Answers program runs, property access, the ACK priority switch and, unless realNetwork is set,
 * the network calls from one in-memory FakePlatform, so that a test can script results and inspect
 * what was asked. The C entry points and the link-time wrappers at the end reach it through get(),
 * take their answers from its settings and append what they were asked to its lists. record() is
 * called before the matching list grows, so the size passed to it is the index the new entry will
 * have. A test calls reset() first, since that also routes log lines into the fake.
 */
#include "RecordingPlatform.h"

#include <android/log.h>
#include <cutils/properties.h>
#include <fcntl.h>
#include <forkexecwrap/forkexecwrap.h>
#include <ifcutils/ifc.h>
#include <net/if.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

namespace android {
namespace tavrin {
namespace testing {

namespace {

// Joins with single spaces, but a leading empty word leaves no trace: {"", "a"} gives "a", while
// {"a", "", "b"} keeps both spaces.
std::string join(const std::vector<std::string>& words) {
    std::string line;
    for (const auto& w : words) {
        if (!line.empty()) line += ' ';
        line += w;
    }
    return line;
}

void captureLog(const struct __android_logger_data* data, const char* message) {
    FakePlatform& fake = FakePlatform::get();
    fake.record(RecordKind::Log, fake.logs.size());
    fake.logs.push_back({data->priority, data->tag != nullptr ? data->tag : "", message});
}

}  // namespace

FakePlatform& FakePlatform::get() {
    // Held by a pointer that is never deleted, so calls made while other static objects are being
    // destroyed still find it.
    static FakePlatform* platform = new FakePlatform();
    return *platform;
}

// Restores the empty state and installs captureLog, with the minimum priority lowered so that
// DEBUG and VERBOSE lines are captured too. realNetwork keeps its value.
void FakePlatform::reset() {
    execHandler = nullptr;
    scripted.clear();
    clearRecords();
    properties.clear();
    interfaceUp.clear();
    absentInterfaceErrno = 0;
    arpTable.reset();
    __android_log_set_logger(captureLog);
    __android_log_set_minimum_priority(ANDROID_LOG_VERBOSE);
}

// Empties only what was observed; scripted results, the handler, properties and interface states
// stay, so a test can drop the records of its setup. The lists go together because journalled
// indexes count from their start.
void FakePlatform::clearRecords() {
    execCalls.clear();
    ackPrioCalls.clear();
    logs.clear();
    propertyWrites.clear();
    flagsCalls.clear();
    events.clear();
    journal.clear();
}

std::vector<std::string> FakePlatform::execLines() const {
    std::vector<std::string> lines;
    for (const auto& call : execCalls) lines.push_back(join(call.argv));
    return lines;
}

std::vector<std::string> FakePlatform::logLines() const {
    std::vector<std::string> lines;
    for (const auto& l : logs)
        lines.push_back(std::to_string(l.priority) + " " + l.tag + " " + l.text);
    return lines;
}

// Scripted results are used up first, oldest first; only then is execHandler asked, and without
// one the command succeeds with status 0.
ExecResult FakePlatform::nextResult(const std::vector<std::string>& argv) {
    if (!scripted.empty()) {
        ExecResult r = scripted.front();
        scripted.erase(scripted.begin());
        return r;
    }
    if (execHandler) return execHandler(argv);
    return {0, 0};
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android

using android::tavrin::testing::FakePlatform;
using android::tavrin::testing::RecordKind;

extern "C" int android_fork_execvp_ext(int argc, char* argv[], int* status,
                                       bool /*ignore_int_quit*/, int log_target,
                                       bool /*abbreviated*/, char* /*file_path*/, void* /*opts*/,
                                       int /*opts_len*/) {
    FakePlatform& fake = FakePlatform::get();
    std::vector<std::string> words;
    for (int i = 0; argv[i] != nullptr; ++i) words.push_back(argv[i]);
    fake.record(RecordKind::Run, fake.execCalls.size());
    // The call is stored before its result is known, so a handler already sees it in execCalls.
    // The result is filled in through back() afterwards, so a handler must leave this call the
    // last one.
    fake.execCalls.push_back({words, argc, status != nullptr, log_target, {0, 0}});
    std::string line = "exec";
    for (const auto& w : words) line += " " + w;
    fake.events.push_back(line);
    auto result = fake.nextResult(words);
    fake.execCalls.back().result = result;
    if (result.res != 0 && result.error != 0) errno = result.error;
    // With res 0 and status 256, a caller passing a status pointer gets 0 and finds 256 stored
    // there; one passing null gets 256 returned.
    if (status != nullptr) {
        *status = result.status;
        return result.res;
    }
    // Without a status variable the routine folds the status into its result.
    return result.res != 0 ? result.res : result.status;
}

// An unset key yields the default, or an empty string when that is null. Values are cut to
// PROPERTY_VALUE_MAX - 1 characters, and the length returned is that of the cut copy.
extern "C" int property_get(const char* key, char* value, const char* default_value) {
    auto& props = FakePlatform::get().properties;
    auto it = props.find(key);
    const char* v = it != props.end() ? it->second.c_str() : default_value;
    if (v == nullptr) v = "";
    strncpy(value, v, PROPERTY_VALUE_MAX - 1);
    value[PROPERTY_VALUE_MAX - 1] = '\0';
    return static_cast<int>(strlen(value));
}

extern "C" int property_set(const char* key, const char* value) {
    FakePlatform& fake = FakePlatform::get();
    fake.record(RecordKind::Property, fake.propertyWrites.size());
    fake.propertyWrites.push_back({key, value});
    fake.properties[key] = value;
    return 0;
}

extern "C" int ifc_enable_ack_prio(int enable) {
    FakePlatform& fake = FakePlatform::get();
    fake.record(RecordKind::AckPrio, fake.ackPrioCalls.size());
    fake.ackPrioCalls.push_back(enable);
    fake.events.push_back("ack_prio " + std::to_string(enable));
    return 0;
}

// The interface socket, the interface-flag ioctls and the ARP table, wrapped at link time
// (-Wl,--wrap=socket,--wrap=ioctl,--wrap=fopen): calls from the program's own objects come here,
// the C library's inner ones do not.

#ifdef __BIONIC__
using IoctlOp = int;
#else
using IoctlOp = unsigned long;
#endif

extern "C" int __real_socket(int domain, int type, int protocol);
extern "C" int __real_ioctl(int fd, IoctlOp op, ...);
extern "C" FILE* __real_fopen(const char* path, const char* mode);

namespace {

int fakeFlagsIoctl(int fd, IoctlOp op, struct ifreq* ifr) {
    FakePlatform& fake = FakePlatform::get();
    if (fcntl(fd, F_GETFD) < 0) return -1;  // EBADF, as the kernel answers
    // A name filling all IFNAMSIZ bytes has no terminator, hence the bounded length.
    std::string name(ifr->ifr_name, strnlen(ifr->ifr_name, IFNAMSIZ));
    auto it = fake.interfaceUp.find(name);
    // An unknown interface fails both reading and setting only when absentInterfaceErrno is set;
    // with 0 it reads as down, and setting its flags creates it.
    if (it == fake.interfaceUp.end() && fake.absentInterfaceErrno != 0) {
        errno = fake.absentInterfaceErrno;
        return -1;
    }
    if (op == SIOCGIFFLAGS) {
        bool up = it != fake.interfaceUp.end() && it->second;
        ifr->ifr_flags = static_cast<short>(up ? IFF_UP : 0);
        return 0;
    }
    // Only changes are recorded, and of the flags only IFF_UP is kept.
    bool up = (ifr->ifr_flags & IFF_UP) != 0;
    fake.interfaceUp[name] = up;
    fake.record(RecordKind::Flags, fake.flagsCalls.size());
    fake.flagsCalls.push_back({name, up});
    fake.events.push_back((up ? "ifc_up " : "ifc_down ") + name);
    return 0;
}

}  // namespace

// The interface code's datagram socket is only ever asked for flags, which the fake answers: a
// descriptor that is no socket stands in for it (closed as one, counted against the descriptor
// limit as one), so that a program on the recording platform opens no socket at all.
extern "C" int __wrap_socket(int domain, int type, int protocol) {
    // The mask removes flags or'ed into the type, so SOCK_DGRAM | SOCK_CLOEXEC still matches.
    if (domain != AF_INET || (type & 0xf) != SOCK_DGRAM || FakePlatform::get().realNetwork) {
        return __real_socket(domain, type, protocol);
    }
    return eventfd(0, (type & SOCK_CLOEXEC) != 0 ? EFD_CLOEXEC : 0);
}

extern "C" int __wrap_ioctl(int fd, IoctlOp op, ...) {
    va_list args;
    va_start(args, op);
    void* arg = va_arg(args, void*);
    va_end(args);
    if ((op == SIOCGIFFLAGS || op == SIOCSIFFLAGS) && !FakePlatform::get().realNetwork) {
        return fakeFlagsIoctl(fd, op, static_cast<struct ifreq*>(arg));
    }
    return __real_ioctl(fd, op, arg);
}

extern "C" FILE* __wrap_fopen(const char* path, const char* mode) {
    FakePlatform& fake = FakePlatform::get();
    if (strcmp(path, "/proc/net/arp") != 0 || fake.realNetwork) return __real_fopen(path, mode);
    if (!fake.arpTable) {
        errno = ENOENT;
        return nullptr;
    }
    // The stream reads the fake's own buffer: the table must not change while it is open.
    return fmemopen(fake.arpTable->data(), fake.arpTable->size(), "r");
}
