/*
 * The service's dump: what the daemon believes and what it did lately, as plain text. The text
 * is made with the command lock held, so that it shows one moment between two commands, and
 * written after the lock is released, so that a slow reader holds up no command.
 */
#include <cutils/properties.h>
#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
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

// A reader that takes nothing for this long gets no more.
constexpr int kWriteTimeoutMs = 10000;

const int64_t gProcessStartNs = steadyNowNs();

void appendf(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(std::string* out, const char* format, ...) {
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
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out->push_back(static_cast<char>(c));
        } else {
            appendf(out, "\\x%02x", c);
        }
    }
}

void appendCut(std::string* out, const char* text, size_t kept, size_t whole) {
    appendEscaped(out, text, kept);
    if (whole > kept) appendf(out, "... (%zu bytes)", whole);
}

std::string milliseconds(uint32_t us) {
    char text[32];
    snprintf(text, sizeof(text), "%u.%03ums", us / 1000, us % 1000);
    return text;
}

// A monotonic time as the wall clock showed it, in the log's form: "12-18 22:03:48.123".
std::string wallTime(int64_t steadyNs, int64_t nowSteadyNs, const struct timespec& nowReal) {
    int64_t realNs = static_cast<int64_t>(nowReal.tv_sec) * 1000000000 + nowReal.tv_nsec -
                     (nowSteadyNs - steadyNs);
    time_t seconds = static_cast<time_t>(realNs / 1000000000);
    struct tm tm;
    localtime_r(&seconds, &tm);
    char text[32];
    size_t n = strftime(text, sizeof(text), "%m-%d %H:%M:%S", &tm);
    snprintf(text + n, sizeof(text) - n, ".%03d", static_cast<int>(realNs / 1000000 % 1000));
    return text;
}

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
    int64_t up = (c.nowSteadyNs - gProcessStartNs) / 1000000000;
    appendf(out, "  interface: %s version %d hash %s\n", ITavrins::descriptor, version,
            hash.c_str());
    appendf(out, "  build type: %s\n", type[0] != '\0' ? type : "(unset)");
    appendf(out, "  uptime: %lldh%02lldm%02llds\n", static_cast<long long>(up / 3600),
            static_cast<long long>(up / 60 % 60), static_cast<long long>(up % 60));
}

void writeCommands(const DumpContext& c, std::string* out) {
    appendf(out, "  %llu lines served\n", static_cast<unsigned long long>(c.commands.served()));
    appendf(out, "  %-40s %8s %8s %10s\n", "command", "count", "false", "slowest");
    for (const CommandStats::Key& key : c.commands.keys()) {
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
    for (int i = c.commands.recentCount() - 1; i >= 0; --i) {
        const ServedLine& line = c.commands.recent(i);
        appendf(out, "  %s %-5s %3u runs %8s  ",
                wallTime(line.startNs, c.nowSteadyNs, c.nowReal).c_str(),
                line.reply ? "true" : "false", line.runs.runs,
                milliseconds(line.durationUs).c_str());
        appendCut(out, line.text, std::min<size_t>(line.wholeLength, ServedLine::kTextCut),
                  line.wholeLength);
        out->push_back('\n');
        int kept = std::min<int>(line.runs.failures, LineRuns::kFailedKept);
        for (int f = 0; f < kept; ++f) appendFailedRun(out, line.runs.failed[f]);
        if (line.runs.failures > kept) {
            appendf(out, "      and %d more failed runs\n", line.runs.failures - kept);
        }
    }
}

void writeState(const DumpContext&, std::string* out) {
    const ServerState state = readServerState(*gCommandController);
    const PriorityCounts& p = state.priority;
    appendf(out, "  nsiot firewall: %s\n", state.nsiotOpen ? "open" : "closed");
    appendf(out, "  volte nsiot firewall: %s\n", state.volteNsiotOpen ? "open" : "closed");
    appendf(out, "  priority counters: uid %d, five-tuple %d, total %d\n", p.uid, p.tuple, p.total);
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
        size_t kept = std::min<uint64_t>(counts.runs, ToolCounts::kDurationsKept);
        std::vector<uint32_t> durations(counts.durationsUs, counts.durationsUs + kept);
        uint32_t median = 0;
        if (kept > 0) {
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

// Every byte, or false once the reader is gone or takes nothing for kWriteTimeoutMs. Pieces of
// at most PIPE_BUF, each once poll has seen room, so that no write blocks.
bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        struct pollfd p = {fd, POLLOUT, 0};
        int ready = poll(&p, 1, kWriteTimeoutMs);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
        ssize_t n = write(fd, text.data() + done, std::min<size_t>(text.size() - done, PIPE_BUF));
        // A descriptor the caller made non-blocking may still refuse: poll again.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) return false;
        done += n;
    }
    return true;
}

}  // namespace

binder_status_t CommandService::dump(int fd, const char** args, uint32_t numArgs) {
    bool selected[std::size(kSections)] = {};
    bool any = false;
    std::string out;
    for (uint32_t i = 0; i < numArgs; ++i) {
        const char* arg = args[i] != nullptr ? args[i] : "";
        bool known = false;
        for (size_t s = 0; s < std::size(kSections); ++s) {
            if (strcmp(arg, kSections[s].name) != 0) continue;
            selected[s] = known = any = true;
        }
        if (known) continue;
        // The call itself went well: the text says what was wrong with it.
        if (strcmp(arg, "-h") != 0 && strcmp(arg, "--help") != 0) {
            out.append("unknown section \"");
            appendEscaped(&out, arg, strlen(arg));
            out.append("\"\n");
        }
        appendHelp(&out);
        return writeAll(fd, out) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
    }

    pthread_mutex_lock(&commandLock);
    commandStats.lock();
    DumpContext c{this, commandStats, steadyNowNs(), {}};
    clock_gettime(CLOCK_REALTIME, &c.nowReal);
    for (size_t s = 0; s < std::size(kSections); ++s) {
        if (any && !selected[s]) continue;
        appendf(&out, "%s:\n", kSections[s].name);
        kSections[s].write(c, &out);
    }
    commandStats.unlock();
    pthread_mutex_unlock(&commandLock);
    return writeAll(fd, out) ? STATUS_OK : STATUS_FAILED_TRANSACTION;
}

}  // namespace tavrin
}  // namespace android
