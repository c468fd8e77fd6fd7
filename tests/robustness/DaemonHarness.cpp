#include "DaemonHarness.h"

#include <android/binder_manager.h>
#include <android/binder_parcel.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "Internal.h"
#include "TestTime.h"
#include "Watchdog.h"

namespace android {
namespace tavrin {
namespace harness {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Blank lines are kept but a final newline adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

const char* const kWrappers[5] = {"iptables-wrapper-1.0", "ip6tables-wrapper-1.0",
                                  "ndc-wrapper-1.0", "ip-wrapper-1.0", "tc-wrapper-1.0"};

namespace {

const std::string kInstance = std::string(ITavrins::descriptor) + "/default";

void sleepMs(int ms) {
    // The split keeps tv_nsec below one second, as nanosleep requires: 1500 ms becomes 1 s and
    // 500000000 ns.
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

HostRoot::HostRoot() {
    char dir[] = "/tmp/tavrin-harness-XXXXXX";
    if (mkdtemp(dir) == nullptr) return;
    // Others must reach the socket directory for the tests of foreign callers.
    chmod(dir, 0755);
    path_ = dir;
    teardown_ = test::onEnd([path = path_] {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    });
    // Modes that no umask makes writable by others: the daemon refuses such a root.
    for (const char* sub : {"/system", "/system/bin"}) mkdir((path_ + sub).c_str(), 0755);
    // The daemon starts in the host's own network namespace only where this file says that the
    // wrappers change nothing: ours are programs of the test's, on files of this root.
    int marker = open((path_ + "/inert-wrappers").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (marker >= 0) close(marker);
}

HostRoot::~HostRoot() {
    if (path_.empty()) return;
    test::forgetTeardown(teardown_);
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string HostRoot::wrapperPath(const std::string& wrapper) const {
    return path_ + "/system/bin/" + wrapper;
}

bool HostRoot::installWrapper(const std::string& wrapper, const std::string& program) const {
    std::error_code ec;
    std::string dest = wrapperPath(wrapper);
    // copy_file refuses an existing destination by default, so the old wrapper has to go first. An
    // error from the removal is overwritten by the result of the copy.
    std::filesystem::remove(dest, ec);
    std::filesystem::copy_file(program, dest, ec);
    return !ec && chmod(dest.c_str(), 0755) == 0;
}

bool HostRoot::installAllWrappers(const std::string& program) const {
    for (const char* wrapper : kWrappers) {
        if (!installWrapper(wrapper, program)) return false;
    }
    return true;
}

// Writes the script beside its destination and renames it into place, so a wrapper being replaced
// is seen as either the old script or the whole new one. The inner scope closes the stream first,
// which flushes the text and avoids executing a file still open for writing.
bool HostRoot::installScript(const std::string& wrapper, const std::string& body) const {
    std::string dest = wrapperPath(wrapper);
    std::string temp = dest + ".new";
    {
        std::ofstream out(temp, std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
        if (!out) return false;
    }
    return chmod(temp.c_str(), 0755) == 0 && rename(temp.c_str(), dest.c_str()) == 0;
}

std::string HostRoot::socketPath() const {
    return path_ + "/dev/socket/" + kInstance;
}

Daemon::~Daemon() {
    kill();
}

bool Daemon::start(const std::string& daemon, const HostRoot& root, const std::string& logPath) {
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) return false;
    pid_ = fork();
    if (pid_ == 0) {
        setenv("TAVRIN_HOST_ROOT", root.path().c_str(), 1);
        dup2(log, 2);
        int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        execl(daemon.c_str(), daemon.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(log);
    if (pid_ <= 0) return false;
    teardown_ = test::onEnd([pid = pid_] { ::kill(pid, SIGKILL); });
    return true;
}

bool Daemon::waitServing(const HostRoot& root, int seconds) {
    useHostRoot(root);
    test::noteStep("waiting for the daemon (pid " + std::to_string(pid_) + ") to serve on " +
                   root.socketPath());
    for (int waited = 0; waited < test::scaledSeconds(seconds) * 1000; waited += 2) {
        if (!alive()) return false;
        std::shared_ptr<ITavrins> service = connect();
        if (service != nullptr && call(service.get(), "tavrin throttle cat wlan0 rx").ok) {
            return true;
        }
        sleepMs(2);
    }
    return false;
}

bool Daemon::kill() {
    if (pid_ <= 0) return false;
    bool wasRunning = alive();
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    test::forgetTeardown(teardown_);
    pid_ = -1;
    return wasRunning;
}

// With WNOHANG, waitpid gives 0 only while the child runs; the pid of an ended child, or -1 once
// it is reaped, both read as not alive.
bool Daemon::alive() const {
    if (pid_ <= 0) return false;
    int status;
    // A zombie still counts as ended: reap it so the check says so.
    return waitpid(pid_, &status, WNOHANG) == 0;
}

Memory Daemon::memory() const {
    Memory memory;
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    std::string key;
    long value;
    std::string unit;
    for (std::string line; std::getline(status, line);) {
        std::istringstream fields(line);
        // Skips lines whose second field is no number, such as the name and state. "VmRSS: 1234
        // kB" yields 1234.
        if (!(fields >> key >> value)) continue;
        if (key == "VmRSS:") memory.rssKb = value;
        if (key == "VmHWM:") memory.peakKb = value;
    }
    return memory;
}

void useHostRoot(const HostRoot& root) {
    setenv("TAVRIN_HOST_ROOT", root.path().c_str(), 1);
}

std::shared_ptr<ITavrins> connect() {
    ::ndk::SpAIBinder binder(AServiceManager_checkService(kInstance.c_str()));
    if (binder.get() == nullptr) return nullptr;
    return ITavrins::fromBinder(binder);
}

CallResult call(ITavrins* service, const std::string& line) {
    CallResult result{false, 0, 0, false};
    ::ndk::ScopedAStatus status = service->dispatchTavrinCmd(line, &result.reply);
    result.ok = status.isOk();
    result.status = status.getStatus();
    result.exception = status.getExceptionCode();
    return result;
}

// A string as the parcel holds it, written by hand: any bytes, as any client of the socket may
// send them (the library's writer refuses one cut inside a UTF-8 sequence).
void appendString(std::string* message, const std::string& bytes) {
    // The length counts the bytes without the padding added below.
    int32_t length = static_cast<int32_t>(bytes.size());
    message->append(reinterpret_cast<const char*>(&length), sizeof(length));
    message->append(bytes);
    // Pads to a multiple of four: 5 bytes get 3 zeros, while 8 get none because of the outer
    // modulo.
    message->append((4 - bytes.size() % 4) % 4, '\0');
}

std::string requestFor(const std::string& line) {
    using namespace android::binder_host;
    std::string message;
    putHeader(&message, kRequestMagic, ITavrins::TRANSACTION_dispatchTavrinCmd);
    // The interface descriptor comes before the argument.
    appendString(&message, ITavrins::descriptor);
    appendString(&message, line);
    return message;
}

int rawConnect(const std::string& socketPath) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Leaves room for the terminating zero in sun_path. On success the caller owns the returned
    // descriptor.
    if (socketPath.size() >= sizeof(addr.sun_path)) return -1;
    memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
    int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// An empty result covers a failed connection, an incomplete send and a missing reply alike.
// SOCK_SEQPACKET keeps message boundaries, so one recv takes one whole reply of up to 4096 bytes.
std::string rawCall(const std::string& socketPath, const std::string& message) {
    int fd = rawConnect(socketPath);
    if (fd < 0) return "";
    std::string reply;
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // process.
    if (send(fd, message.data(), message.size(), MSG_NOSIGNAL) ==
        static_cast<ssize_t>(message.size())) {
        char buffer[4096];
        ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
        if (n > 0) reply.assign(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return reply;
}

// Returns whether the reply is well formed, not whether the command succeeded. The outputs are
// left untouched if the header is rejected.
bool decodeReply(const std::string& reply, int* status, int* exception, bool* value) {
    using namespace android::binder_host;
    uint32_t word;
    if (!getHeader(reply.data(), reply.size(), kReplyMagic, &word)) return false;
    *status = static_cast<int>(word);
    *exception = 0;
    *value = false;
    // A failed transaction must consist of the header alone; extra bytes make it malformed.
    if (*status != STATUS_OK) return reply.size() == kHeaderSize;
    AParcel parcel;
    parcel.data = reply.substr(kHeaderSize);
    int32_t code;
    if (AParcel_readInt32(&parcel, &code) != STATUS_OK) return false;
    *exception = code;
    // An exception reply is accepted without reading a result, so the value stays false.
    if (code != EX_NONE) return true;
    return AParcel_readBool(&parcel, value) == STATUS_OK;
}

}  // namespace harness
}  // namespace tavrin
}  // namespace android
