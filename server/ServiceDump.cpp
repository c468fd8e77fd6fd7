/*
 * The service's dump: what the daemon believes and what it did lately, as plain text. The text
 * is made with the command lock held, so that it shows one moment between two commands, and
 * written after the lock is released. The daemon serves every caller on one thread, and the
 * dump writes on it: the writing gets kDumpDeadlineNs in all, whatever the descriptor, and a
 * reader slower than that gets a cut dump.
 */
#define LOG_TAG "TavrinService"

#include <cutils/properties.h>
#include <errno.h>
#include <limits.h>
#include <log/log.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "CommandService.h"
#include "ServerState.h"

namespace android {
namespace tavrin {

namespace {

using aidl::vendor::ombrel::hardware::tavrin::ITavrins;

// The whole dump's writing, however the reader takes it.
constexpr int64_t kDumpDeadlineNs = 2000000000;
// A write still blocked at the deadline is interrupted, and again this often after it.
constexpr long kInterruptRepeatNs = 50000000;
// Bytes of an unknown argument echoed back: the text stays smaller than a dump.
constexpr size_t kArgumentCut = 64;
// The signal that interrupts a blocked write; nothing else in the daemon uses it.
const int kInterruptSignal = SIGURG;

// Taken during static initialisation, on the monotonic clock, so that setting the wall clock
// leaves the uptime in writeService() unchanged.
const int64_t gProcessStartNs = steadyNowNs();

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
    // One call adds at most 255 bytes. vsnprintf() returns the length the full text would have
    // had, so the count is capped at what the buffer holds; a negative return, a formatting error,
    // adds nothing.
    char text[256];
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    if (n > 0) out->append(text, std::min<size_t>(n, sizeof(text) - 1));
}

// The bytes as they were received, with every byte outside printable ASCII, and the backslash,
// as \xNN: a line holding controls cannot rewrite the reader's terminal or forge dump lines.
void appendEscaped(std::string* out, const char* text, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed, and would
        // print as \xffffff80 instead of \x80.
        unsigned char c = static_cast<unsigned char>(text[i]);
        // The backslash becomes \x5c, so that a received text of the four characters \x1b cannot
        // be mistaken for one escaped control byte.
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out->push_back(static_cast<char>(c));
        } else {
            appendf(out, "\\x%02x", c);
        }
    }
}

// |text| holds the first |kept| bytes of something |whole| bytes long. With 200 kept of 350 the
// output ends in "... (350 bytes)"; the number counts received bytes, not their escaped form.
void appendCut(std::string* out, const char* text, size_t kept, size_t whole) {
    appendEscaped(out, text, kept);
    if (whole > kept) appendf(out, "... (%zu bytes)", whole);
}

std::string milliseconds(uint32_t us) {
    char text[32];
    // Integer arithmetic, with the remainder padded to three digits: 12345 gives "12.345ms" and 7
    // gives "0.007ms".
    snprintf(text, sizeof(text), "%u.%03ums", us / 1000, us % 1000);
    return text;
}

// A monotonic time as the wall clock showed it, in the log's form: "12-18 22:03:48.123".
std::string wallTime(int64_t steadyNs, int64_t nowSteadyNs, const struct timespec& nowReal) {
    // Takes the moment's age on the monotonic clock off the present wall time. A line that started
    // 2 s before the dump shows the dump's time less 2 s, by the wall clock's present setting even
    // if it was changed in between.
    int64_t realNs = static_cast<int64_t>(nowReal.tv_sec) * 1000000000 + nowReal.tv_nsec -
                     (nowSteadyNs - steadyNs);
    time_t seconds = static_cast<time_t>(realNs / 1000000000);
    struct tm tm;
    localtime_r(&seconds, &tm);
    char text[32];
    size_t n = strftime(text, sizeof(text), "%m-%d %H:%M:%S", &tm);
    // strftime() returned the bytes written without the terminator, 14 for this format, so the
    // milliseconds start on top of its final zero.
    snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(realNs / 1000000 % 1000));
    return text;
}

// What dump() hands to the section writers. Both clocks are read once for the whole dump, so the
// times in its sections refer to the same moment. |commands| may be read only while its lock is
// held, which dump() sees to.
struct DumpContext {
    CommandService* service;
    const CommandStats& commands;
    int64_t nowSteadyNs;
    struct timespec nowReal;
};

void writeService(const DumpContext& c, std::string* out) {
    int32_t version = 0;
    std::string hash;
    c.service->getInterfaceVersion(&version);
    c.service->getInterfaceHash(&hash);
    char type[PROPERTY_VALUE_MAX];
    property_get("ro.build.type", type, "");
    // Whole seconds, split below into hours, minutes and seconds. Hours are not folded into days:
    // 90061 s prints as 25h01m01s.
    int64_t up = (c.nowSteadyNs - gProcessStartNs) / 1000000000;
    appendf(out, "  interface: %s version %d hash %s\n", ITavrins::descriptor, version,
            hash.c_str());
    appendf(out, "  build type: %s\n", type[0] != '\0' ? type : "(unset)");
    appendf(out, "  uptime: %lldh%02lldm%02llds\n", static_cast<long long>(up / 3600),
            static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
}

void writeCommands(const DumpContext& c, std::string* out) {
    appendf(out, "  %llu lines served\n", static_cast<unsigned long long>(c.commands.served()));
    // The widths match those of the rows below; change both together or the columns no longer line
    // up.
    appendf(out, "  %-40s %8s %8s %10s\n", "command", "count", "false", "slowest");
    for (const CommandStats::Key& key : c.commands.keys()) {
        // The CommandStats constructor makes a key for each name it is given, so the ones no line
        // has used yet are skipped here.
        if (key.count == 0) continue;
        appendf(out, "  %-40s %8llu %8llu %10s\n", key.name.c_str(),
                static_cast<unsigned long long>(key.count),
                static_cast<unsigned long long>(key.falseReplies),
                milliseconds(key.slowestUs).c_str());
    }
}

void appendFailedRun(std::string* out, const FailedRun& run) {
    RunOutcome outcome = runOutcome(run.res, run.status);
    out->append("      failed: ");
    switch (outcome.kind) {
        case RunOutcome::kExited:
            appendf(out, "exit %d", outcome.value);
            break;
        case RunOutcome::kSignalled:
            appendf(out, "signal %d", outcome.value);
            break;
        case RunOutcome::kNotStarted:
            appendf(out, "not started (%d)", outcome.value);
            break;
    }
    out->append(": ");
    appendCut(out, run.text, run.length, run.wholeLength);
    out->push_back('\n');
}

void writeRecent(const DumpContext& c, std::string* out) {
    appendf(out, "  the latest %d lines, oldest first\n", CommandStats::kRecentKept);
    // recent(0) is the latest line, so counting down prints the oldest kept line first. Before any
    // line has been served the loop does not run.
    for (int i = c.commands.recentCount() - 1; i >= 0; --i) {
        const ServedLine& line = c.commands.recent(i);
        appendf(out, "  %s %-5s %3u runs %8s  ",
                wallTime(line.startNs, c.nowSteadyNs, c.nowReal).c_str(),
                line.reply ? "true" : "false", line.runs.runs,
                milliseconds(line.durationUs).c_str());
        // |wholeLength| is the line's full size, which can exceed the stored bytes; the smaller of
        // the two keeps the read inside |text|.
        appendCut(out, line.text, std::min<size_t>(line.wholeLength, ServedLine::kTextCut),
                  line.wholeLength);
        out->push_back('\n');
        // |failures| counts beyond the array, which keeps the first four. A line with six failed
        // runs shows four of them and then "and 2 more failed runs".
        int kept = std::min<int>(line.runs.failures, LineRuns::kFailedKept);
        for (int f = 0; f < kept; ++f) appendFailedRun(out, line.runs.failed[f]);
        if (line.runs.failures > kept) {
            appendf(out, "      and %d more failed runs\n", line.runs.failures - kept);
        }
    }
}

void writeState(const DumpContext&, std::string* out) {
    // These values come from process-wide variables and not from the context; readServerState()
    // needs the dispatcher's lock, which dump() holds around the writers.
    const ServerState state = readServerState(*gCommandController);
    const PriorityCounts& p = state.priority;
    appendf(out, "  nsiot firewall: %s\n", state.nsiotOpen ? "open" : "closed");
    appendf(out, "  volte nsiot firewall: %s\n", state.volteNsiotOpen ? "open" : "closed");
    appendf(out, "  priority counters: uid %d, five-tuple %d, total %d\n", p.uid, p.tuple, p.total);
    // The arrays start at 0 while booster groups are numbered from 1, hence g + 1 in the text.
    for (int g = 0; g < kBoosterGroups; ++g) {
        appendf(out, "  booster group %d: uid %d, five-tuple %d\n", g + 1, p.groupUid[g],
                p.groupTuple[g]);
    }
    // The switch follows the total: 0 once it rises above 0, 1 when it falls back.
    appendf(out, "  ack prioritisation: %s\n",
            p.total > 0 ? "0 (priority total above 0)" : "1 (priority total 0 or below)");
    appendf(out, "  modem throttle: rx %d kbps, tx %d kbps\n", state.modemRxKbps,
            state.modemTxKbps);
}

void writeTools(const DumpContext&, std::string* out) {
    appendf(out, "  %-10s %8s %8s %10s %10s\n", "tool", "runs", "failed", "median", "slowest");
    for (int t = 0; t < kToolCount; ++t) {
        const ToolCounts& counts = gToolStats.counts(static_cast<Tool>(t));
        // The ring fills from index 0, so before it is full just the first |runs| entries hold
        // durations; afterwards the whole ring does, in no order of time that matters here.
        size_t kept = std::min<uint64_t>(counts.runs, ToolCounts::kDurationsKept);
        std::vector<uint32_t> durations(counts.durationsUs, counts.durationsUs + kept);
        uint32_t median = 0;
        if (kept > 0) {
            // Works on the copy, since nth_element() reorders its input and the ring's positions
            // decide which run is overwritten next. For an even count this takes the upper middle
            // value: 1, 2, 3, 4 give 3. With no runs the median stays 0.
            std::nth_element(durations.begin(), durations.begin() + kept / 2, durations.end());
            median = durations[kept / 2];
        }
        appendf(out, "  %-10s %8llu %8llu %10s %10s\n", toolName(static_cast<Tool>(t)),
                static_cast<unsigned long long>(counts.runs),
                static_cast<unsigned long long>(counts.failures), milliseconds(median).c_str(),
                milliseconds(counts.slowestUs).c_str());
    }
    appendf(out, "  (median of the latest %d runs; a silent probe's refusal is no failure)\n",
            ToolCounts::kDurationsKept);
}

struct Section {
    const char* name;
    const char* help;
    void (*write)(const DumpContext& c, std::string* out);
};

// The one list of sections: dump() matches arguments against it and sizes its flags by it, and the
// help prints it. Its order is the output order, whatever the order of the arguments.
const Section kSections[] = {
        {"service", "interface version and hash, build type, uptime", writeService},
        {"commands", "lines served per command word and subcommand: count, false, slowest",
         writeCommands},
        {"recent", "the latest lines: time, reply, runs, duration, line, failed runs", writeRecent},
        {"state", "test-mode flags, priority and booster counters, ACK prioritisation, modem rates",
         writeState},
        {"tools", "runs per tool: count, failures, median and slowest", writeTools},
};

void appendHelp(std::string* out) {
    out->append("usage: dumpsys ");
    out->append(ITavrins::descriptor);
    out->append("/default [-h] [SECTION...]\n  with no section, all of them:\n");
    for (const Section& s : kSections) appendf(out, "  %-10s %s\n", s.name, s.help);
}

void onInterrupt(int) {}

// The interrupt's handler is in place only while a dump writes: the first writer in installs
// it, the last one out puts back what was there. A SIGURG from outside at any other time meets
// the process's own disposition (by default, ignored) and interrupts no other blocking call.
pthread_mutex_t gInterruptLock = PTHREAD_MUTEX_INITIALIZER;
int gInterruptWriters = 0;
bool gInterruptInstalled = false;
struct sigaction gInterruptSaved;

bool installInterrupt() {
    pthread_mutex_lock(&gInterruptLock);
    if (gInterruptWriters++ == 0) {
        struct sigaction action = {};
        action.sa_handler = onInterrupt;  // no SA_RESTART: the write returns
        sigemptyset(&action.sa_mask);
        gInterruptInstalled = sigaction(kInterruptSignal, &action, &gInterruptSaved) == 0;
    }
    bool installed = gInterruptInstalled;
    pthread_mutex_unlock(&gInterruptLock);
    return installed;
}

void uninstallInterrupt() {
    pthread_mutex_lock(&gInterruptLock);
    if (--gInterruptWriters == 0 && gInterruptInstalled) {
        sigaction(kInterruptSignal, &gInterruptSaved, nullptr);
        gInterruptInstalled = false;
    }
    pthread_mutex_unlock(&gInterruptLock);
}

// From construction to destruction, a blocking call of this thread still running at |deadline|
// is interrupted (EINTR, or a short write), and every kInterruptRepeatNs after it, so that one
// begun just after a signal is interrupted too. poll's room is no promise: on a pty or a socket a
// blocking write waits for its last byte, and the caller owns the descriptor (and may take the
// room, or make it blocking) between the poll and the write.
class WriteDeadline {
public:
    explicit WriteDeadline(int64_t durationNs) {
        const bool installed = installInterrupt();
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, kInterruptSignal);
        pthread_sigmask(SIG_UNBLOCK, &interrupt, &saved_);
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = kInterruptSignal;
        event._sigev_un._tid = gettid();
        armed_ = installed && timer_create(CLOCK_MONOTONIC, &event, &timer_) == 0;
        struct itimerspec when = {};
        when.it_value.tv_sec = durationNs / 1000000000;
        when.it_value.tv_nsec = durationNs % 1000000000;
        when.it_interval.tv_nsec = kInterruptRepeatNs;
        if (armed_ && timer_settime(timer_, 0, &when, nullptr) != 0) {
            timer_delete(timer_);
            armed_ = false;
        }
        if (!armed_) {
            ALOGW("Dump: no write deadline (%s): a blocked write may hold the thread",
                  strerror(errno));
        }
    }
    ~WriteDeadline() {
        if (armed_) timer_delete(timer_);
        uninstallInterrupt();
        pthread_sigmask(SIG_SETMASK, &saved_, nullptr);
        // One left pending while the thread blocks it would interrupt a later call.
        sigset_t interrupt;
        sigemptyset(&interrupt);
        sigaddset(&interrupt, kInterruptSignal);
        struct timespec now = {};
        while (sigtimedwait(&interrupt, nullptr, &now) == kInterruptSignal) {
        }
    }
    WriteDeadline(const WriteDeadline&) = delete;
    WriteDeadline& operator=(const WriteDeadline&) = delete;

private:
    timer_t timer_;
    bool armed_;
    sigset_t saved_;
};

// Every byte within kDumpDeadlineNs: STATUS_OK; STATUS_TIMED_OUT when the reader was too slow,
// STATUS_FAILED_TRANSACTION when it is gone or the descriptor takes no writes. A socket is
// written without blocking; anything else once poll has seen room, in pieces of at most
// PIPE_BUF, which a pipe with room takes whole.
binder_status_t writeAll(int fd, const std::string& text) {
    const int64_t deadline = steadyNowNs() + kDumpDeadlineNs;
    WriteDeadline interrupt(kDumpDeadlineNs);
    size_t done = 0;
    while (done < text.size()) {
        int64_t left = deadline - steadyNowNs();
        if (left <= 0) {
            ALOGW("Dump cut: the reader took %zu of %zu bytes in %lld ms", done, text.size(),
                  static_cast<long long>(kDumpDeadlineNs / 1000000));
            return STATUS_TIMED_OUT;
        }
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, static_cast<int>((left + 999999) / 1000000));
        if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
            return STATUS_FAILED_TRANSACTION;
        }
        const size_t piece = std::min<size_t>(text.size() - done, PIPE_BUF);
        ssize_t n = send(fd, text.data() + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = write(fd, text.data() + done, piece);
        // A descriptor the caller made non-blocking may still refuse: poll again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return STATUS_FAILED_TRANSACTION;
        done += n;
    }
    return STATUS_OK;
}

}  // namespace

binder_status_t CommandService::dump(int fd, const char** args, uint32_t numArgs) {
    // The sections asked for, in the order asked, each once; all of them, in their order, when
    // none is.
    size_t order[std::size(kSections)];
    size_t count = 0;
    bool selected[std::size(kSections)] = {};
    std::string out;
    for (uint32_t i = 0; i < numArgs; ++i) {
        const char* arg = args[i] != nullptr ? args[i] : "";
        bool known = false;
        for (size_t s = 0; s < std::size(kSections); ++s) {
            if (strcmp(arg, kSections[s].name) != 0) continue;
            known = true;
            if (!selected[s]) order[count++] = s;
            selected[s] = true;
        }
        if (known) continue;
        // The call itself went well: the text says what was wrong with it.
        if (strcmp(arg, "-h") != 0 && strcmp(arg, "--help") != 0) {
            out.append("unknown section \"");
            const size_t length = strlen(arg);
            appendCut(&out, arg, std::min(length, kArgumentCut), length);
            out.append("\"\n");
        }
        appendHelp(&out);
        return writeAll(fd, out);
    }

    pthread_mutex_lock(&commandLock);
    commandStats.lock();
    DumpContext c{this, commandStats, steadyNowNs(), {}};
    clock_gettime(CLOCK_REALTIME, &c.nowReal);
    if (count == 0) {
        for (size_t s = 0; s < std::size(kSections); ++s) order[count++] = s;
    }
    for (size_t i = 0; i < count; ++i) {
        appendf(&out, "%s:\n", kSections[order[i]].name);
        kSections[order[i]].write(c, &out);
    }
    commandStats.unlock();
    pthread_mutex_unlock(&commandLock);
    return writeAll(fd, out);
}

}  // namespace tavrin
}  // namespace android
