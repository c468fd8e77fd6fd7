/*
 * The service's dump, with hostile arguments and descriptors, after command lines of the input
 * on the fake platform. The input: one byte choosing the descriptor, then lines ("\n"); those
 * before a line "--" are dispatched, those after it are the dump's arguments (each up to its
 * first zero byte, as a C string reaches the dump). Checked, beyond no crash:
 *  - the status: STATUS_OK for a descriptor that takes writes (a memory file, a pipe or a socket
 *    drained by a thread, /dev/null, a pipe the caller made non-blocking), and
 *    STATUS_FAILED_TRANSACTION for one that does not (a pipe or socket whose reader is gone, a
 *    descriptor opened read-only, a number that is not open);
 *  - every byte of the text is printable ASCII or a newline;
 *  - the text is what the arguments ask, modelled here: with every argument a section name (or
 *    none), exactly those sections in the order first asked, each once (all of them in the
 *    catalogue's order for none); at the
 *    first argument that is none, "-h" or "--help" gives the help alone, any other the line
 *    "unknown section" with the word escaped and cut to 64 bytes, then the help;
 *  - "commands" counts the lines dispatched, and "recent" ends each line with the latest lines
 *    as dispatched, escaped and cut to 200 bytes, oldest first.
 * A reader that stalls is left out: the dump then takes its 2 s, the tests' business.
 */
#include <android/binder_status.h>
#include <fcntl.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "RecordingPlatform.h"

namespace {

using android::tavrin::CommandController;
using android::tavrin::CommandService;
using android::tavrin::testing::FakePlatform;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const char* const kSections[] = {"service", "commands", "recent", "state", "tools"};
constexpr size_t kLineCut = 200;
constexpr size_t kArgumentCut = 64;
constexpr int kRecentKept = 32;
constexpr size_t kMostLines = 48;

// The dump's escaping, written apart from it.
std::string escapeCut(const std::string& text, size_t cut) {
    std::string out;
    for (size_t i = 0; i < std::min(text.size(), cut); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out.push_back(static_cast<char>(c));
        } else {
            char hex[8];
            snprintf(hex, sizeof(hex), "\\x%02x", c);
            out += hex;
        }
    }
    if (text.size() > cut) out += "... (" + std::to_string(text.size()) + " bytes)";
    return out;
}

enum Kind {
    kMemory,       // a memory file, read back
    kPipe,         // a pipe drained by a thread
    kSocket,       // a stream socket drained by a thread
    kNonBlocking,  // a pipe the caller made non-blocking, drained by a thread
    kDevNull,      // /dev/null
    kReaderGone,   // a pipe whose read end is closed
    kPeerGone,     // a socket whose peer is closed
    kReadOnly,     // /dev/null opened read-only
    kClosed,       // a descriptor number that is not open
    kKinds,
};

// The descriptor handed to the dump, and what the target reads of it.
class Reader {
public:
    explicit Reader(Kind kind) : kind_(kind) {
        int fds[2] = {-1, -1};
        switch (kind) {
            case kMemory:
                fd_ = memfd_create("dump", MFD_CLOEXEC);
                break;
            case kPipe:
            case kNonBlocking:
            case kReaderGone:
                check(pipe2(fds, O_CLOEXEC | (kind == kNonBlocking ? O_NONBLOCK : 0)) == 0);
                break;
            case kSocket:
            case kPeerGone:
                check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
                std::swap(fds[0], fds[1]);
                break;
            case kDevNull:
            case kReadOnly:
                fd_ = open("/dev/null", (kind == kDevNull ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
                break;
            case kClosed:
                // Above any descriptor limit: it cannot have been opened since.
                fd_ = 0x7ffffff0;
                break;
            case kKinds:
                break;
        }
        if (fds[1] >= 0) {
            fd_ = fds[1];
            if (kind == kReaderGone || kind == kPeerGone) {
                close(fds[0]);
            } else {
                peer_ = fds[0];
                if (kind == kNonBlocking) fcntl(peer_, F_SETFL, 0);
                drain_ = std::thread([this] {
                    char buffer[4096];
                    for (ssize_t n; (n = read(peer_, buffer, sizeof(buffer))) > 0;) {
                        text_.append(buffer, static_cast<size_t>(n));
                    }
                });
            }
        }
        check(fd_ >= 0);
    }

    int fd() const { return fd_; }
    bool takesWrites() const { return kind_ <= kDevNull; }
    bool readsBack() const { return kind_ < kDevNull; }

    // Everything written, once the dump has returned.
    std::string finish() {
        if (kind_ == kMemory) {
            lseek(fd_, 0, SEEK_SET);
            char buffer[4096];
            for (ssize_t n; (n = read(fd_, buffer, sizeof(buffer))) > 0;) {
                text_.append(buffer, static_cast<size_t>(n));
            }
        }
        if (kind_ != kClosed && fd_ >= 0) close(fd_);
        fd_ = -1;
        if (drain_.joinable()) drain_.join();
        if (peer_ >= 0) close(peer_);
        peer_ = -1;
        return text_;
    }

    ~Reader() { finish(); }

private:
    Kind kind_;
    int fd_ = -1;
    int peer_ = -1;
    std::thread drain_;
    std::string text_;
};

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

const std::string& helpText() {
    static const std::string help = [] {
        auto service = ndk::SharedRefBase::make<CommandService>(10, "default");
        Reader reader(kMemory);
        const char* args[] = {"-h"};
        check(service->dump(reader.fd(), args, 1) == STATUS_OK);
        return reader.finish();
    }();
    return help;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    signal(SIGPIPE, SIG_IGN);
    FakePlatform::get().reset();
    android::tavrin::gCommandController = new CommandController();
    check(helpText().rfind("usage: dumpsys ", 0) == 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const Kind kind = static_cast<Kind>(data[0] % kKinds);
    std::vector<std::string> lines;
    std::vector<std::string> args;
    bool inArgs = false;
    std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    for (size_t start = 0; start <= rest.size();) {
        size_t end = std::min(rest.find('\n', start), rest.size());
        std::string piece = rest.substr(start, end - start);
        start = end + 1;
        if (!inArgs && piece == "--") {
            inArgs = true;
        } else if (inArgs) {
            args.push_back(piece.substr(0, piece.find('\0')));
        } else if (lines.size() < kMostLines) {
            lines.push_back(piece);
        }
        if (end == rest.size()) break;
    }

    FakePlatform::get().clearRecords();
    auto service = ndk::SharedRefBase::make<CommandService>(10, "default");
    for (const std::string& line : lines) {
        bool reply;
        service->dispatchTavrinCmd(line, &reply);
    }
    std::vector<const char*> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());

    Reader reader(kind);
    binder_status_t status =
            service->dump(reader.fd(), argv.data(), static_cast<uint32_t>(argv.size()));
    const std::string text = reader.finish();
    check(status == (reader.takesWrites() ? STATUS_OK : STATUS_FAILED_TRANSACTION));
    if (!reader.readsBack()) return 0;
    for (char c : text) check(c == '\n' || (c >= 0x20 && c < 0x7f));

    // What the arguments ask.
    bool selected[std::size(kSections)] = {};
    bool any = false;
    std::vector<std::string> wanted;
    for (const std::string& arg : args) {
        bool known = false;
        for (size_t s = 0; s < std::size(kSections); ++s) {
            if (arg != kSections[s]) continue;
            if (!selected[s]) wanted.push_back(std::string(kSections[s]) + ":");
            selected[s] = known = any = true;
        }
        if (known) continue;
        std::string expected = helpText();
        if (arg != "-h" && arg != "--help") {
            expected = "unknown section \"" + escapeCut(arg, kArgumentCut) + "\"\n" + expected;
        }
        check(text == expected);
        return 0;
    }
    std::vector<std::string> headers;
    std::vector<std::string> recent;
    std::string served;
    std::string current;
    for (const std::string& line : splitLines(text)) {
        if (line.empty() || line[0] != ' ') {
            headers.push_back(line);
            current = line;
        } else if (current == "recent:" && line.size() > 2 && isdigit(line[2])) {
            recent.push_back(line);
        } else if (current == "commands:" && served.empty()) {
            served = line;
        }
    }
    if (!any) {
        for (const char* section : kSections) wanted.push_back(std::string(section) + ":");
    }
    check(headers == wanted);
    if (!any || selected[1]) check(served == "  " + std::to_string(lines.size()) + " lines served");
    if (!any || selected[2]) {
        size_t kept = std::min<size_t>(lines.size(), kRecentKept);
        check(recent.size() == kept);
        for (size_t i = 0; i < kept; ++i) {
            check(endsWith(recent[i], "  " + escapeCut(lines[lines.size() - kept + i], kLineCut)));
        }
    }
    return 0;
}
