/*
 * The dump's bookkeeping.
 */
#include "ServiceStats.h"

#include <string.h>
#include <time.h>

#include <algorithm>
#include <utility>

namespace android {
namespace tavrin {

// Tool runs and served command lines are recorded here in fixed-size storage. The runner reports a
// finished run through runEnded, which updates the tool's totals and the LineRuns of the current
// command line; lineServed can then copy that LineRuns into a ring slot. beginLine has to come
// before a line's first run, or the runs of the line before are counted with it. CommandStats
// guards itself with its own mutex, while ToolStats relies on the dispatcher's lock.
ToolStats gToolStats;

namespace {

uint32_t toUs(int64_t ns) {
    int64_t us = ns / 1000;
    // Clamped so that a duration over UINT32_MAX microseconds, about 71 minutes, does not wrap to
    // a short one.
    return us < 0 ? 0 : us > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(us);
}

}  // namespace

int64_t steadyNowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

RunOutcome runOutcome(int res, int status) {
    // A positive result without a stored status is itself the wait status: 256 gives kExited 1, 9
    // gives kSignalled 9.
    if (status == -1 && res > 0) {
        status = res;
        res = 0;
    }
    if (res != 0) return {RunOutcome::kNotStarted, res};
    if ((status & 0x7f) != 0) return {RunOutcome::kSignalled, status & 0x7f};
    return {RunOutcome::kExited, (status >> 8) & 0xff};
}

const char* toolName(Tool tool) {
    static const char* const kNames[kToolCount] = {"iptables", "ip6tables", "tc", "ip", "ndc"};
    return kNames[static_cast<int>(tool)];
}

void ToolStats::runEnded(Tool tool, const char* const* words, bool failed, int res, int status,
                         bool silent, int64_t durationNs) {
    ToolCounts& counts = tools_[static_cast<int>(tool)];
    uint32_t us = toUs(durationNs);
    // Indexed before the count goes up: the first run takes slot 0, and the 257th overwrites it.
    counts.durationsUs[counts.runs % ToolCounts::kDurationsKept] = us;
    ++counts.runs;
    counts.slowestUs = std::max(counts.slowestUs, us);
    if (line_.runs < UINT16_MAX) ++line_.runs;
    // A silent refusal has by now been counted as a run, with its duration.
    if (!failed || silent) return;

    ++counts.failures;
    if (line_.failures < LineRuns::kFailedKept) {
        FailedRun& run = line_.failed[line_.failures];
        size_t whole = 0;
        run.length = 0;
        // Counts past the cut: 250 bytes of words give length 200 and wholeLength 250.
        auto put = [&run, &whole](char c) {
            if (run.length < FailedRun::kTextCut) run.text[run.length++] = c;
            ++whole;
        };
        for (const char* const* w = words; *w != nullptr; ++w) {
            if (w != words) put(' ');
            for (const char* p = *w; *p != '\0'; ++p) put(*p);
        }
        run.wholeLength = static_cast<uint16_t>(std::min<size_t>(whole, UINT16_MAX));
        run.res = res;
        run.status = status;
    }
    // Goes on past the four kept, so that the dump can say how many more failed.
    if (line_.failures < UINT16_MAX) ++line_.failures;
}

void ToolStats::clear() {
    *this = ToolStats();
}

CommandStats::CommandStats(std::vector<std::string> names) : recent_(kRecentKept) {
    pthread_mutex_init(&mutex_, nullptr);
    keys_.reserve(names.size());
    for (std::string& name : names) keys_.push_back({std::move(name), 0, 0, 0});
}

CommandStats::~CommandStats() {
    pthread_mutex_destroy(&mutex_);
}

void CommandStats::lineServed(int key, const std::string& line, bool reply, int64_t startNs,
                              const LineRuns* runs) {
    uint32_t us = toUs(steadyNowNs() - startNs);
    // Every byte as received, a zero byte included: the dispatcher refuses such a line.
    size_t whole = line.size();
    lock();
    Key& k = keys_[key];
    ++k.count;
    if (!reply) ++k.falseReplies;
    k.slowestUs = std::max(k.slowestUs, us);
    ServedLine& slot = recent_[served_ % kRecentKept];
    ++served_;
    slot.startNs = startNs;
    slot.durationUs = us;
    slot.wholeLength = static_cast<uint32_t>(std::min<size_t>(whole, UINT32_MAX));
    memcpy(slot.text, line.data(), std::min(whole, ServedLine::kTextCut));
    slot.reply = reply;
    slot.runs.runs = runs != nullptr ? runs->runs : 0;
    slot.runs.failures = runs != nullptr ? runs->failures : 0;
    int kept = std::min<int>(slot.runs.failures, LineRuns::kFailedKept);
    // Only the kept entries are copied; those beyond them may still hold an older line's runs.
    for (int i = 0; i < kept; ++i) slot.runs.failed[i] = runs->failed[i];
    unlock();
}

const ServedLine& CommandStats::recent(int i) const {
    // With 40 lines served, i = 0 reads slot 39 % 32 = 7. An i of served_ or more would wrap the
    // unsigned subtraction.
    return recent_[(served_ - 1 - i) % kRecentKept];
}

}  // namespace tavrin
}  // namespace android
