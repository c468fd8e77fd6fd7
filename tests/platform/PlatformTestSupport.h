/*
 * Helpers of the platform tests: a throw-away host root, captured log lines and running a
 * program with its output collected.
 */
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

namespace android {
namespace tavrin {
namespace platform_test {

// A fresh directory, set as TAVRIN_HOST_ROOT for the test's life and removed afterwards.
class TempRoot {
public:
    TempRoot();
    ~TempRoot();
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& relative) const { return path_ + "/" + relative; }

private:
    std::string path_;
};

struct LogLine {
    int priority;
    std::string tag;
    std::string text;
};

// Captures every log line from construction to destruction, from any thread.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::vector<LogLine> lines() const;
    // The texts of the lines with |tag|, in order.
    std::vector<std::string> texts(const std::string& tag) const;
};

struct RunResult {
    int exitCode;  // -1 when the program did not exit normally
    std::string out;
    std::string err;
};

// Runs |argv| with |input| on its standard input and waits. With |uid| set, the child
// becomes that user (and group) before it executes.
RunResult run(const std::vector<std::string>& argv, const std::string& input = "", uid_t uid = 0);
// Starts |argv| without waiting; stdout and stderr go to /dev/null.
pid_t start(const std::vector<std::string>& argv);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);

}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
