/*
 * The real daemon on a private host root whose wrappers are programs of the test's choosing, and
 * clients that talk to it the ways a caller can: through the interface code, or with raw
 * messages on the socket. No network namespace is needed as long as the wrappers touch nothing.
 * Shared by the robustness tests and the end-to-end benchmark.
 */
#pragma once

#include <aidl/vendor/ombrel/hardware/tavrin/ITavrins.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace android {
namespace tavrin {
namespace harness {

// A file's whole contents; empty when it cannot be read.
std::string readFile(const std::string& path);
// |text| cut at each newline, the newlines dropped.
std::vector<std::string> splitLines(const std::string& text);

// Every wrapper the daemon runs, by its file name under system/bin.
extern const char* const kWrappers[5];

// A temporary directory laid out as the device's root; removed with everything in it. It is
// marked as a root whose wrappers change nothing (the file inert-wrappers), so that the daemon
// starts on it outside a network namespace: install only wrappers that touch nothing but files
// of the root.
class HostRoot {
public:
    HostRoot();
    ~HostRoot();
    HostRoot(const HostRoot&) = delete;
    HostRoot& operator=(const HostRoot&) = delete;

    const std::string& path() const { return path_; }
    // "<root>/system/bin/<wrapper>".
    std::string wrapperPath(const std::string& wrapper) const;
    // Installs a copy of |program| as |wrapper| (mode 0755); false on any failure.
    bool installWrapper(const std::string& wrapper, const std::string& program) const;
    bool installAllWrappers(const std::string& program) const;
    // Installs a /bin/sh script with |body| as |wrapper|.
    bool installScript(const std::string& wrapper, const std::string& body) const;
    // The service's socket.
    std::string socketPath() const;

private:
    std::string path_;
    int teardown_ = 0;  // the watchdog's
};

struct Memory {
    long rssKb = -1;   // VmRSS
    long peakKb = -1;  // VmHWM
};

// One daemon process; stopped with SIGKILL when the object goes.
class Daemon {
public:
    ~Daemon();
    // Starts |daemon| with TAVRIN_HOST_ROOT set to |root|, its stderr (the log) into |logPath|.
    bool start(const std::string& daemon, const HostRoot& root, const std::string& logPath);
    // Waits until a call on the service is answered; false when the daemon died first or did
    // not answer within |seconds| (scaled: TestTime.h).
    bool waitServing(const HostRoot& root, int seconds = 30);
    // SIGKILL and reap; true when it was still running.
    bool kill();
    bool alive() const;
    pid_t pid() const { return pid_; }
    Memory memory() const;

private:
    pid_t pid_ = -1;
    int teardown_ = 0;  // the watchdog's
};

using ITavrins = aidl::vendor::ombrel::hardware::tavrin::ITavrins;

// Points this process's clients at |root|. Call it before any client thread starts: the
// interface code reads the variable at each connect.
void useHostRoot(const HostRoot& root);
// A connection to the service of the current host root, or null.
std::shared_ptr<ITavrins> connect();

// The outcome of one call: the transport's and the service's status, and the reply.
struct CallResult {
    bool ok;        // the call was made and the service answered without an exception
    int status;     // the transport status (STATUS_OK = 0 when the call was made)
    int exception;  // the service's exception code when ok is false and status is 0
    bool reply;
};
CallResult call(ITavrins* service, const std::string& line);

// The bytes of a dispatchTavrinCmd request for |line|, framing header included; |line| may hold
// any bytes, also ones that are not UTF-8.
std::string requestFor(const std::string& line);
// Sends |message| on a fresh connection to |socketPath| and returns the reply message; empty
// when the connection or the send failed, or the service closed without answering.
std::string rawCall(const std::string& socketPath, const std::string& message);
// A connected socket to |socketPath|, or -1.
int rawConnect(const std::string& socketPath);

// The reply to a made call: the transport status word, then the parcel. Returns false when
// |reply| is not a reply message.
bool decodeReply(const std::string& reply, int* status, int* exception, bool* value);

}  // namespace harness
}  // namespace tavrin
}  // namespace android
