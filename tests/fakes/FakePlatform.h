/*
 * The fake platform for unit tests: it stands in for android_fork_execvp_ext, the property store
 * and ifc_enable_ack_prio, and captures every log line, so a test can assert the exact argument
 * vectors, log lines and switch calls of a command, and their order.
 */
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace android {
namespace tavrin {
namespace testing {

struct ExecCall {
    std::vector<std::string> argv;  // up to the first null entry
    int argc;                       // as the caller passed it
    bool withStatus;                // a status variable was given
    int logTarget;
};

// What a run answers: the routine's return value and, when a status variable was given, the
// wait status it stores (as waitpid() would: exit status 1 is 256).
struct ExecResult {
    int res;
    int status;
};

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

class FakePlatform {
public:
    static FakePlatform& get();
    // Forgets everything recorded and scripted, clears the properties, and installs the log
    // capture (all priorities).
    void reset();

    // Results for the next runs, consumed in order; after them |execHandler| decides, if set,
    // else every run succeeds.
    void pushExecResult(ExecResult result) { scripted.push_back(result); }
    std::function<ExecResult(const std::vector<std::string>& argv)> execHandler;

    std::vector<ExecCall> execCalls;
    std::vector<int> ackPrioCalls;
    std::vector<LogLine> logs;
    // Runs ("exec <argv joined by blanks>") and switch calls ("ack_prio <n>") in the order
    // they happened.
    std::vector<std::string> events;
    std::map<std::string, std::string> properties;

    // The argument vectors of all runs, each joined with single blanks.
    std::vector<std::string> execLines() const;
    // The log lines as "<priority> <tag> <text>", e.g. "6 TavrinService unknown command x\n".
    std::vector<std::string> logLines() const;

    // Internal: used by the fake functions.
    ExecResult nextResult(const std::vector<std::string>& argv);

private:
    std::vector<ExecResult> scripted;
};

// Base fixture: a fresh fake platform for every test.
class FakePlatformTest : public ::testing::Test {
protected:
    void SetUp() override { fake().reset(); }
    static FakePlatform& fake() { return FakePlatform::get(); }
};

// Wait statuses as waitpid() stores them.
constexpr int exitStatus(int code) {
    return (code & 0xff) << 8;
}
constexpr int signalStatus(int sig) {
    return sig & 0x7f;
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
