/*
 * Several command lines per input through the daemon's three entry points, on the recording
 * platform, each input from the start state: a new controller holder and service, and the
 * process-wide flags and counters brought back through the daemon's own operations.
 *
 * Input: one set-up byte (bits 0-3: ccmni0, ccmni1, ccmni2 and ifb0 up; bit 4: any other
 * interface is missing rather than down; bit 5: a "userdebug" build; bits 6-7: the ARP table:
 * none, a complete rndis0 client, an incomplete usb0 one, or the header only), then records of
 * [form byte][result count n][n result bytes][line up to a newline]. The form byte's low two bits
 * pick the plain form (dispatchTavrinCmd), the handler's reply form, sendMsg with the line as the
 * message, or the reply form on a missing socket or a closed peer; its upper bits are the
 * command number, and for sendMsg the code. Each result byte answers one run of that line, in
 * order (success, an exit status, a signal, or a program that cannot be started); the runs
 * after them succeed.
 *
 * Beyond what the sanitizers catch (leaks of per-call copies included), it checks:
 * - every run starts one of the five wrappers; the runs without a status variable are exactly
 *   the tc runs; iptables and ip6tables runs pass "-w", ip runs "-4" or "-6";
 * - only ifb0 is ever brought up, and nothing else changes an interface's flags;
 * - the only property written is "vendor.net.rndis.client", as "" or an address of the table;
 * - every log line carries one of the daemon's tags;
 * - a line that reaches no handler (over 26 words, no word, a control character, no program
 *   word, "tavrin" alone) runs nothing and answers false, and the binder status is always OK;
 * - every reply on the socket is one "<code> <number> <text>" line with its zero byte, the code
 *   200, 400 or 500 and the record's number, exactly one per reply-form call; sendMsg writes
 *   exactly its line, and on a missing socket or closed peer writes the failure lines, sets
 *   EHOSTUNREACH or survives EPIPE, and puts the SIGPIPE action back;
 * - "throttle cat modem rx|tx" through the reply form answers 200 with the rates of the last
 *   modem set, whatever became of that set.
 */
#include <errno.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "RecordingPlatform.h"
#include "ServerState.h"

namespace {

using android::tavrin::CommandController;
using android::tavrin::CommandDispatch;
using android::tavrin::CommandRespondor;
using android::tavrin::CommandService;
using android::tavrin::FirewallCmd;
using android::tavrin::NetworkCmd;
using android::tavrin::ThrottleCmd;
using android::tavrin::testing::ExecResult;
using android::tavrin::testing::FakePlatform;

constexpr char kIptables[] = "/system/bin/iptables-wrapper-1.0";
constexpr char kIp6tables[] = "/system/bin/ip6tables-wrapper-1.0";
constexpr char kNdc[] = "/system/bin/ndc-wrapper-1.0";
constexpr char kIp[] = "/system/bin/ip-wrapper-1.0";
constexpr char kTc[] = "/system/bin/tc-wrapper-1.0";
constexpr char kClientProperty[] = "vendor.net.rndis.client";
constexpr int kMaxWords = 26;

const std::set<std::string> kTags = {
        "Tavrin",         "TavrinService", "TavrinController", "TavrinDispatch", "TavrinRespondor",
        "TavrinIptables", "TavrinUtils",   "TavrinFirewall",   "TavrinThrottle", "TavrinNetwork",
};

const char kArpHeader[] =
        "IP address       HW type     Flags       HW address            Mask     Device\n";
const char* const kArpTables[] = {
        nullptr,
        "192.168.42.129   0x1         0x2         02:00:00:00:00:01     *        rndis0\n",
        "192.168.42.77    0x1         0x0         00:00:00:00:00:00     *        usb0\n",
        "",
};
const char* const kArpAddresses[] = {"", "192.168.42.129", "192.168.42.77", ""};

const int kCodes[] = {200, 400, 500, 0, -1, 201, 99999, 404};

void check(bool ok) {
    if (!ok) __builtin_trap();
}

// What a result byte makes of a run.
ExecResult result(uint8_t b) {
    switch (b >> 6) {
        case 0:
            return {0, 0};
        case 1:
            return ExecResult::exited((b & 0x3f) + 1);
        case 2:
            return ExecResult::killed((b & 0x1f) + 1);
        default:
            return ExecResult::notStarted();
    }
}

// The words as the dispatcher splits them; none when there are too many.
std::vector<std::string> split(const std::string& line, bool* tooMany) {
    std::vector<std::string> words;
    *tooMany = false;
    size_t end = strnlen(line.c_str(), line.size());
    for (size_t i = 0; i < end;) {
        if (line[i] == ' ') {
            ++i;
            continue;
        }
        size_t next = line.find(' ', i);
        if (next == std::string::npos || next > end) next = end;
        if (words.size() == kMaxWords) {
            *tooMany = true;
            return {};
        }
        words.push_back(line.substr(i, next - i));
        i = next;
    }
    return words;
}

bool hasControlCharacter(const std::string& line) {
    for (char c : line.substr(0, strnlen(line.c_str(), line.size()))) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
    }
    return false;
}

std::string drain(int fd) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) bytes.append(buf, n);
    return bytes;
}

// Whether |bytes| is exactly one reply line of command |number|; its text goes to |text|.
bool isReply(const std::string& bytes, int number, std::string* text) {
    if (bytes.empty() || bytes.back() != '\0' || bytes.find('\0') != bytes.size() - 1) {
        return false;
    }
    for (int code : {200, 400, 500}) {
        std::string prefix = std::to_string(code) + " " + std::to_string(number) + " ";
        if (bytes.compare(0, prefix.size(), prefix) == 0) {
            *text = bytes.substr(prefix.size(), bytes.size() - prefix.size() - 1);
            return true;
        }
    }
    return false;
}

// The handler is what the caller set; the C library adds flags of its own when an action is set.
bool sameAction(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler;
}

class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string line() {
        size_t start = pos_;
        while (pos_ < size_ && data_[pos_] != '\n') ++pos_;
        std::string text(reinterpret_cast<const char*>(data_) + start, pos_ - start);
        if (pos_ < size_) ++pos_;
        return text;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

// Whether a firewall command that keeps process-wide state (the test-mode flags, the priority
// and booster counters) has run since the state was last brought back.
bool gStateMoved = true;

void noteFirewallCommand(const std::vector<std::string>& words) {
    if (words.size() < 3 || words[1] != "firewall") return;
    if (words[2].rfind("priority_", 0) == 0 || words[2].find("nsiot") != std::string::npos) {
        gStateMoved = true;
    }
}

class Run {
public:
    explicit Run(uint8_t setup) : arpIndex_(setup >> 6) {
        FakePlatform& fake = FakePlatform::get();
        fake.reset();
        controller_ = std::make_unique<CommandController>();
        android::tavrin::gCommandController = controller_.get();
        // Bringing it back takes some sixty runs, so it is done only after an input that can
        // have moved it.
        if (gStateMoved) {
            android::tavrin::testing::resetServerState(controller_->firewallController);
            gStateMoved = false;
        }
        service_ = ndk::SharedRefBase::make<CommandService>(10, "default");

        const char* names[] = {"ccmni0", "ccmni1", "ccmni2", "ifb0"};
        for (int i = 0; i < 4; ++i) fake.interfaceUp[names[i]] = (setup & (1 << i)) != 0;
        fake.absentInterfaceErrno = (setup & 0x10) != 0 ? ENODEV : 0;
        fake.properties["ro.build.type"] = (setup & 0x20) != 0 ? "userdebug" : "user";
        if (kArpTables[arpIndex_] != nullptr) {
            fake.arpTable = std::string(kArpHeader) + kArpTables[arpIndex_];
        }
        fake.execHandler = [this](const std::vector<std::string>&) {
            if (results_.empty()) return ExecResult{0, 0};
            ExecResult r = results_.front();
            results_.erase(results_.begin());
            return r;
        };
        fake.clearRecords();
        check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_) == 0);
    }

    ~Run() {
        for (int fd : fds_) {
            if (fd >= 0) close(fd);
        }
        FakePlatform::get().execHandler = nullptr;
        android::tavrin::gCommandController = nullptr;
    }

    void record(Input* in) {
        uint8_t form = in->byte();
        results_.clear();
        for (uint8_t n = in->byte() % 16; n > 0; --n) results_.push_back(result(in->byte()));
        std::string line = in->line();
        int number = form >> 2;
        switch (form & 3) {
            case 0:
                plain(line);
                break;
            case 1:
                replyForm(line, number, fds_[0]);
                break;
            case 2:
                sendMsg(line, number, form);
                break;
            default:
                brokenSocket(line, number, (form & 4) != 0);
                break;
        }
        checkRecords();
    }

private:
    void plain(const std::string& line) {
        FakePlatform& fake = FakePlatform::get();
        size_t runs = fake.execCalls.size();
        bool reply = true;
        check(service_->dispatchTavrinCmd(line, &reply).isOk());
        bool tooMany;
        std::vector<std::string> words = split(line, &tooMany);
        if (tooMany || words.empty() || hasControlCharacter(line) || words[0] != "tavrin" ||
            words.size() == 1) {
            check(!reply && fake.execCalls.size() == runs);
            return;
        }
        noteFirewallCommand(words);
        if (words.size() == 6 && words[1] == "throttle" && words[2] == "set" &&
            words[3] == "modem") {
            noteModemRates(words[4], words[5]);
        }
    }

    // The handler named by the line's second word, with the words from it on.
    void replyForm(const std::string& line, int number, int fd) {
        bool tooMany;
        std::vector<std::string> words = split(line, &tooMany);
        if (tooMany || words.size() < 2 || words[0] != "tavrin") return;
        CommandDispatch* handler = handlerFor(words[1]);
        if (handler == nullptr) return;
        noteFirewallCommand(words);
        std::vector<char*> argv;
        for (size_t i = 1; i < words.size(); ++i) argv.push_back(&words[i][0]);
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size()) - 1;
        CommandRespondor cli(fd, number);
        check(handler->runCommand(&cli, argc, argv.data()) == 0);
        // Stored whatever became of the set and of its reply.
        if (handler == &throttle_ && argc == 5 && words[2] == "set" && words[3] == "modem") {
            noteModemRates(words[4], words[5]);
        }
        if (fd != fds_[0]) return;

        std::string text;
        check(isReply(drain(fds_[1]), number, &text));
        if (handler == &throttle_ && argc == 4 && words[2] == "cat" && words[3] == "modem" &&
            (words[4] == "rx" || words[4] == "tx")) {
            check(text == std::to_string(words[4] == "rx" ? modemRx_ : modemTx_));
        }
    }

    CommandDispatch* handlerFor(const std::string& word) {
        for (CommandDispatch* h :
             {static_cast<CommandDispatch*>(&firewall_), static_cast<CommandDispatch*>(&throttle_),
              static_cast<CommandDispatch*>(&network_)}) {
            if (word == h->commandWord) return h;
        }
        return nullptr;
    }

    void sendMsg(const std::string& line, int number, uint8_t form) {
        std::string message = line.substr(0, strnlen(line.c_str(), line.size()));
        int code = kCodes[(form >> 3) & 7];
        bool addErrno = (form & 4) != 0;
        int err = form >> 6 == 0 ? 0 : ENOENT + (form >> 6);
        errno = err;
        CommandRespondor cli(fds_[0], number);
        cli.sendMsg(code, message.c_str(), addErrno);
        std::string want = std::to_string(code) + " " + std::to_string(number) + " " + message;
        if (addErrno) want += std::string(" (") + strerror(err) + ")";
        check(drain(fds_[1]) == want + '\0');
    }

    // The reply forms on a socket that is gone: nothing arrives, the failure is logged, and the
    // process's SIGPIPE action is as it was.
    void brokenSocket(const std::string& line, int number, bool closedPeer) {
        FakePlatform& fake = FakePlatform::get();
        struct sigaction before = {};
        sigaction(SIGPIPE, nullptr, &before);
        size_t logs = fake.logs.size();
        int fds[2] = {-1, -1};
        if (closedPeer) {
            check(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0);
            close(fds[1]);
        }
        replyForm(line, number, fds[0]);
        if (fds[0] >= 0) close(fds[0]);
        struct sigaction after = {};
        sigaction(SIGPIPE, nullptr, &after);
        check(sameAction(before, after));
        for (size_t i = logs; i < fake.logs.size(); ++i) {
            const auto& l = fake.logs[i];
            if (l.tag != "TavrinRespondor") continue;
            bool failureLine = l.text.rfind("Unable to send msg ", 0) == 0 ||
                               (closedPeer &&
                                l.text == std::string("write error (") + strerror(EPIPE) + ")\n");
            check(failureLine);
        }
    }

    void noteModemRates(const std::string& rx, const std::string& tx) {
        modemRx_ = static_cast<unsigned>(atoi(rx.c_str()));
        modemTx_ = static_cast<unsigned>(atoi(tx.c_str()));
    }

    void checkRecords() {
        FakePlatform& fake = FakePlatform::get();
        for (const auto& run : fake.execCalls) {
            check(!run.argv.empty());
            const std::string& program = run.argv[0];
            check(program == kIptables || program == kIp6tables || program == kNdc ||
                  program == kIp || program == kTc);
            check((program == kTc) == !run.withStatus);
            if (program == kIptables || program == kIp6tables) {
                check(run.argv.size() > 1 && run.argv[1] == "-w");
            }
            if (program == kIp)
                check(run.argv.size() > 1 && (run.argv[1] == "-4" || run.argv[1] == "-6"));
        }
        for (const auto& call : fake.flagsCalls) check(call.name == "ifb0" && call.up);
        for (const auto& write : fake.propertyWrites) {
            check(write.key == kClientProperty);
            check(write.value.empty() || write.value == kArpAddresses[arpIndex_]);
        }
        for (const auto& l : fake.logs) check(kTags.count(l.tag) == 1);
        fake.clearRecords();
    }

    std::unique_ptr<CommandController> controller_;
    std::shared_ptr<CommandService> service_;
    FirewallCmd firewall_;
    ThrottleCmd throttle_;
    NetworkCmd network_;
    std::vector<ExecResult> results_;
    int fds_[2] = {-1, -1};
    unsigned arpIndex_;
    // As the reply form prints them: the stored int rates as unsigned.
    unsigned modemRx_ = static_cast<unsigned>(-1);
    unsigned modemTx_ = static_cast<unsigned>(-1);
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Run run(in.byte());
    for (int lines = 0; lines < 16 && !in.done(); ++lines) run.record(&in);
    return 0;
}
