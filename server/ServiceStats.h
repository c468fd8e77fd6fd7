/*
 * What the daemon remembers of its own work, for its dump: the tool runs per tool, and per
 * command line served its outcome. Fixed-size storage, filled in place, so that memory stays
 * bounded whatever the traffic and a command pays a few clock reads and copies for it.
 */
#pragma once

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace android {
namespace tavrin {

// The monotonic clock in nanoseconds.
int64_t steadyNowNs();

enum class Tool { kIptables, kIp6tables, kTc, kIp, kNdc };
constexpr int kToolCount = 5;
const char* toolName(Tool tool);

// How a run ended, the same for every tool. |res| is what the exec routine returned and |status|
// the wait status it stored, or -1 where the runner asks for none (tc): the routine then returns
// the wait status itself, or a negative value when it could not start or wait for the tool.
struct RunOutcome {
    enum Kind { kExited, kSignalled, kNotStarted };
    Kind kind;
    int value;  // the exit status, the signal, or the routine's result
};
RunOutcome runOutcome(int res, int status);

// One failed run of a command line: its words, cut, and what it gave.
struct FailedRun {
    static constexpr size_t kTextCut = 200;
    char text[kTextCut];  // the words joined with blanks, not terminated
    uint16_t length;      // bytes kept in |text|
    uint16_t wholeLength;
    int res;     // what the exec routine returned
    int status;  // the wait status, or -1 where the runner asks for none
};

// The runs one command line made.
struct LineRuns {
    static constexpr int kFailedKept = 4;
    uint16_t runs;
    uint16_t failures;
    FailedRun failed[kFailedKept];  // the first ones
};

// Per tool: every run, counted by the runner; the durations of the latest ones give the median.
struct ToolCounts {
    static constexpr int kDurationsKept = 256;
    uint64_t runs;
    uint64_t failures;
    uint32_t slowestUs;
    uint32_t durationsUs[kDurationsKept];  // a ring: run n goes to n % kDurationsKept
};

// Written by the runner, read by the dump and the dispatcher. Only with the dispatcher's lock
// held, or at start-up before any other thread exists.
class ToolStats {
public:
    // |words| is the argument vector up to its null entry; |res| and |status| are what the exec
    // routine gave (|status| -1 where the runner asks for none). A silent run's refusal is
    // expected (a probe) and not counted as a failure.
    void runEnded(Tool tool, const char* const* words, bool failed, int res, int status,
                  bool silent, int64_t durationNs);
    // The runs of the command line that starts now are collected until the next beginLine().
    void beginLine() { line_.runs = line_.failures = 0; }
    const LineRuns& lineRuns() const { return line_; }
    const ToolCounts& counts(Tool tool) const { return tools_[static_cast<int>(tool)]; }
    // Forgets everything, as a fresh process.
    void clear();

private:
    ToolCounts tools_[kToolCount] = {};
    LineRuns line_ = {};
};
extern ToolStats gToolStats;

// A command line served, as the dump shows it.
struct ServedLine {
    static constexpr size_t kTextCut = 200;
    int64_t startNs;  // steadyNowNs() when it arrived
    uint32_t durationUs;
    uint32_t wholeLength;  // bytes of the line
    char text[kTextCut];   // its first bytes, not terminated
    bool reply;
    LineRuns runs;
};

// Per command word and subcommand: the lines served and the latest ones, owned by the service.
class CommandStats {
public:
    static constexpr int kRecentKept = 32;

    struct Key {
        std::string name;  // "firewall set_udp_forwarding", "(refused)", ...
        uint64_t count;
        uint64_t falseReplies;
        uint32_t slowestUs;
    };

    // |names| are the keys in the order the dump lists them; key 0 is the lines no handler
    // took.
    explicit CommandStats(std::vector<std::string> names);
    ~CommandStats();

    // |runs| is null for a line that reached no handler.
    void lineServed(int key, const std::string& line, bool reply, int64_t startNs,
                    const LineRuns* runs);

    // The readers take the lock around their reads.
    void lock() { pthread_mutex_lock(&mutex_); }
    void unlock() { pthread_mutex_unlock(&mutex_); }
    const std::vector<Key>& keys() const { return keys_; }
    uint64_t served() const { return served_; }
    // The |i|th latest line, 0 the latest; i < recentCount().
    const ServedLine& recent(int i) const;
    int recentCount() const {
        return served_ < kRecentKept ? static_cast<int>(served_) : kRecentKept;
    }

private:
    pthread_mutex_t mutex_;
    std::vector<Key> keys_;
    uint64_t served_ = 0;
    std::vector<ServedLine> recent_;  // a ring of kRecentKept: line n goes to n % kRecentKept
};

}  // namespace tavrin
}  // namespace android
