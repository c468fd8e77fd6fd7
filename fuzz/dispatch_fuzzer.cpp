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
 * - a line that reaches no handler (over 26 words, a control character or a zero byte anywhere,
 *   a byte beyond ASCII, a double quote, no word, no program word, "tavrin" alone) runs
 *   nothing, answers false and writes exactly the refusal line of the first check it meets
 *   (DispatchOracle.h); past those checks the dispatcher writes one line for a false reply and
 *   none for a true one; the binder status is always OK;
 * - a line whose uid, number (rate, mask, group, port, family), five-tuple address, tethering,
 *   VoLTE or throttle interface, or forwarding interface, table or destination the oracle
 *   refuses, from the words alone, runs nothing, switches nothing, writes no property, leaves
 *   the in-memory state (modem rates included) as it was, answers false (400 in the reply form;
 *   500 with its usage for throttle) and writes exactly the oracle's ERROR line; no other line
 *   writes a line of those checks;
 * - every iptables run that is not IPv4's alone (the nat table, an IPv4 address, tethering's
 *   oem_fwd rules, an output rule of oem_data) is followed by the same ip6tables run, and every
 *   other ip6tables run names an IPv6 address (silent probes aside);
 * - after each line the ACK switch as last called agrees with the priority total: released (1)
 *   only with nothing counted, held (0) only with something counted (while no counter is below
 *   zero, and from the first call after one was);
 * - a booster set of group 1 to 4 inserts its rule into its own group chain with the group's
 *   mark;
 * - every tc class a throttle set adds carries the line's rate (shared over the modems that are
 *   up), in kbit;
 * - for the firewall subcommands whose result is every run's: a logged run that was answered with
 *   a failure means a false reply (400 in the reply form), and all runs succeeding a true one
 *   (200); silent runs do not count;
 * - tc runs are answered by a model of the kernel's qdiscs (an add of one that exists fails, a
 *   deletion of one that does not fails; deletions are the model's alone): a false
 *   single-interface throttle set leaves no qdisc that was not there before it;
 * - every reply on the socket is one "<code> <number> <text>" line with its zero byte, the code
 *   200 or 400 with the firewall's success or failure text there, 500 only with a usage or
 *   unknown-command text, and the record's number, exactly one per reply-form call; sendMsg writes
 *   exactly its line, and on a missing socket or closed peer writes the failure lines, sets
 *   EHOSTUNREACH or survives EPIPE, and puts the SIGPIPE action back;
 * - "throttle cat modem rx|tx" through the reply form answers 200 with the rates of the last
 *   modem set, whatever became of that set.
 */
#include <android/log.h>
#include <errno.h>
#include <forkexecwrap/forkexecwrap.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "DispatchOracle.h"
#include "RecordingPlatform.h"
#include "ServerState.h"

namespace {

using android::tavrin::CommandController;
using android::tavrin::CommandDispatch;
using android::tavrin::CommandRespondor;
using android::tavrin::CommandService;
using android::tavrin::FirewallCmd;
using android::tavrin::NetworkCmd;
using android::tavrin::ServerState;
using android::tavrin::ThrottleCmd;
using android::tavrin::fuzzing::isOutcome;
using android::tavrin::fuzzing::isWordCheckLine;
using android::tavrin::fuzzing::refusal;
using android::tavrin::fuzzing::split;
using android::tavrin::fuzzing::WordRefusal;
using android::tavrin::fuzzing::wordRefusal;
using android::tavrin::testing::ExecResult;
using android::tavrin::testing::FakePlatform;

constexpr char kIptables[] = "/system/bin/iptables-wrapper-1.0";
constexpr char kIp6tables[] = "/system/bin/ip6tables-wrapper-1.0";
constexpr char kNdc[] = "/system/bin/ndc-wrapper-1.0";
constexpr char kIp[] = "/system/bin/ip-wrapper-1.0";
constexpr char kTc[] = "/system/bin/tc-wrapper-1.0";
constexpr char kClientProperty[] = "vendor.net.rndis.client";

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

// Firewall subcommands whose result is the OR of every logged run they make: one that failed
// means a false reply, and a reply is true when every run succeeded. The others ignore some
// results (the VoLTE clear, the booster forms' creation and takeover runs) or make none.
const std::set<std::string> kResultOfEveryRun = {
        "set_udp_forwarding",      "clear_udp_forwarding",     "set_nsiot_firewall",
        "clear_nsiot_firewall",    "set_volte_nsiot_firewall", "set_plmn_iface_rule",
        "set_uid_fw_rule",         "clear_fw_chain",           "set_interface_for_chain_rule",
        "set_nfqueue_fw_rule",     "priority_set_uid",         "priority_clear_uid",
        "priority_clear_uid_all",  "priority_set_toup",        "priority_clear_toup",
        "priority_clear_toup_all",
};

// The qdiscs of a modelled kernel: "<device> root" and "<device> ingress".
using Qdiscs = std::set<std::string>;

// Answers a tc run as the kernel would: an add of a qdisc that exists fails, a deletion of one
// that does not fails, classes and filters need their qdisc. Returns false for a failure.
bool applyTc(Qdiscs* qdiscs, const std::vector<std::string>& argv) {
    if (argv.size() < 5 || argv[3] != "dev") return true;
    const std::string& object = argv[1];
    const std::string& op = argv[2];
    const std::string& dev = argv[4];
    std::string kind = argv.size() > 5 && argv[5] == "ingress" ? "ingress" : "root";
    std::string qdisc = dev + " " + kind;
    if (object == "qdisc" && op == "add") return qdiscs->insert(qdisc).second;
    if (object == "qdisc" && op == "del") return qdiscs->erase(qdisc) == 1;
    if (object == "class") return qdiscs->count(dev + " root") == 1;
    if (object == "filter") return qdiscs->count(dev + " ingress") == 1;
    return true;
}

bool isSubset(const Qdiscs& a, const Qdiscs& b) {
    for (const auto& q : a) {
        if (b.count(q) == 0) return false;
    }
    return true;
}

std::string drain(int fd) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT)) > 0;) bytes.append(buf, n);
    return bytes;
}

// Whether |bytes| is exactly one reply line of command |number|; its text goes to |text|.
bool isReply(const std::string& bytes, int number, std::string* text, int* replyCode) {
    if (bytes.empty() || bytes.back() != '\0' || bytes.find('\0') != bytes.size() - 1) {
        return false;
    }
    for (int code : {200, 400, 500}) {
        std::string prefix = std::to_string(code) + " " + std::to_string(number) + " ";
        if (bytes.compare(0, prefix.size(), prefix) == 0) {
            *text = bytes.substr(prefix.size(), bytes.size() - prefix.size() - 1);
            *replyCode = code;
            return true;
        }
    }
    return false;
}

bool sameState(const ServerState& a, const ServerState& b) {
    const auto& p = a.priority;
    const auto& q = b.priority;
    for (int g = 0; g < android::tavrin::kBoosterGroups; ++g) {
        if (p.groupUid[g] != q.groupUid[g] || p.groupTuple[g] != q.groupTuple[g]) return false;
    }
    return a.nsiotOpen == b.nsiotOpen && a.volteNsiotOpen == b.volteNsiotOpen && p.uid == q.uid &&
           p.tuple == q.tuple && p.total == q.total && a.modemRxKbps == b.modemRxKbps &&
           a.modemTxKbps == b.modemTxKbps;
}

// The handler is what the caller set; the C library adds flags of its own when an action is set.
bool sameAction(const struct sigaction& a, const struct sigaction& b) {
    return a.sa_handler == b.sa_handler;
}

// An iptables run's words (after the program and "-w") that only IPv4 holds: the nat table, an
// IPv4 address, tethering's oem_fwd rules (no table named), an output rule of oem_data.
bool ipv4Only(const std::vector<std::string>& argv) {
    for (size_t i = 2; i < argv.size(); ++i) {
        if (argv[i - 1] == "-t" && argv[i] == "nat") return true;
        if (android::tavrin::fuzzing::numericAddress(argv[i], 2)) return true;
    }
    if (argv.size() > 3 && argv[3] == "oem_fwd") return true;
    return argv.size() > 6 && argv[5] == "oem_data" && argv[6] == "-o";
}

bool ipv6Only(const std::vector<std::string>& argv) {
    for (size_t i = 2; i < argv.size(); ++i) {
        if (android::tavrin::fuzzing::numericAddress(argv[i], 10)) return true;
    }
    return false;
}

// The logged iptables and ip6tables runs come in pairs wherever a rule is in both families: a
// run of one family alone is one that only that family holds.
void checkFamilies(const std::vector<android::tavrin::testing::ExecCall>& calls) {
    std::vector<const std::vector<std::string>*> runs;
    for (const auto& call : calls) {
        const std::string& program = call.argv[0];
        if (call.logTarget != LOG_NONE && (program == kIptables || program == kIp6tables)) {
            runs.push_back(&call.argv);
        }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
        const std::vector<std::string>& run = *runs[i];
        bool v4 = run[0] == kIptables;
        if (v4 && i + 1 < runs.size() && (*runs[i + 1])[0] == kIp6tables &&
            std::equal(run.begin() + 1, run.end(), runs[i + 1]->begin() + 1, runs[i + 1]->end())) {
            ++i;
            continue;
        }
        check(v4 ? ipv4Only(run) : ipv6Only(run));
    }
}

// Whether |argv| inserts a rule into |chain| that ends with the MARK of |mark|.
bool insertsMark(const std::vector<std::string>& argv, const std::string& chain,
                 const std::string& mark) {
    bool insert = false;
    for (size_t i = 0; i + 1 < argv.size(); ++i) {
        if (argv[i] == "-I" && argv[i + 1] == chain) insert = true;
    }
    return insert && argv.size() > 2 && argv[argv.size() - 2] == "--or-mark" && argv.back() == mark;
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
        for (int i = 0; i < 3; ++i) modemsUp_ += (setup >> i) & 1;
        fake.absentInterfaceErrno = (setup & 0x10) != 0 ? ENODEV : 0;
        fake.properties["ro.build.type"] = (setup & 0x20) != 0 ? "userdebug" : "user";
        if (kArpTables[arpIndex_] != nullptr) {
            fake.arpTable = std::string(kArpHeader) + kArpTables[arpIndex_];
        }
        fake.execHandler = [this](const std::vector<std::string>& argv) {
            ExecResult r{0, 0};
            if (!results_.empty()) {
                r = results_.front();
                results_.erase(results_.begin());
            }
            // Deletions are the model's to answer: a failed one would leave what the kernel
            // holds to chance, and the tc check below compares against that.
            if (!argv.empty() && argv[0] == kTc) {
                bool del = argv.size() > 2 && argv[2] == "del";
                if (del) r = {0, 0};
                if (r.res == 0 && r.status == 0 && !applyTc(&qdiscs_, argv)) {
                    r = ExecResult::exited(2);
                }
            }
            runFailed_.push_back(r.res != 0 || r.status != 0);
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
        runFailed_.clear();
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
    // A failed logged run means failure; when every run succeeded and some ran, success.
    void checkResultOfRuns(bool success) {
        FakePlatform& fake = FakePlatform::get();
        bool anyLogged = false;
        bool anyFailed = false;
        for (size_t i = 0; i < fake.execCalls.size() && i < runFailed_.size(); ++i) {
            if (fake.execCalls[i].logTarget == LOG_NONE) continue;
            anyLogged = true;
            anyFailed |= runFailed_[i];
        }
        if (anyFailed) check(!success);
        if (anyLogged && !anyFailed) check(success);
    }

    // What a refused word must leave alone, taken before the line.
    struct Before {
        size_t runs;
        size_t acks;
        size_t properties;
        ServerState state;
    };
    Before before() const {
        FakePlatform& fake = FakePlatform::get();
        return {fake.execCalls.size(), fake.ackPrioCalls.size(), fake.propertyWrites.size(),
                android::tavrin::readServerState(*controller_)};
    }

    // A refused word changes nothing and fails; the lines of the word checks are exactly the
    // oracle's, none where it refuses nothing. |called| is false where the reply form knew no
    // row for the line (it answered 500 and called nothing).
    void checkWordRefusal(const WordRefusal& expected, const Before& b, bool success, bool called) {
        FakePlatform& fake = FakePlatform::get();
        std::vector<std::string> lines;
        for (const auto& l : fake.logs) {
            if (isWordCheckLine(l.text)) {
                check(l.priority == ANDROID_LOG_ERROR);
                lines.push_back(l.tag + " " + l.text);
            }
        }
        if (!called || !expected.refused) {
            check(lines.empty());
            return;
        }
        check(!success && fake.execCalls.size() == b.runs && fake.ackPrioCalls.size() == b.acks &&
              fake.propertyWrites.size() == b.properties);
        check(sameState(b.state, android::tavrin::readServerState(*controller_)));
        if (expected.line.empty()) {
            check(lines.empty());
        } else {
            check(lines == std::vector<std::string>{expected.line});
        }
    }

    void plain(const std::string& line) {
        FakePlatform& fake = FakePlatform::get();
        size_t runs = fake.execCalls.size();
        const Before b = before();
        qdiscsBefore_ = qdiscs_;
        bool reply = true;
        check(service_->dispatchTavrinCmd(line, &reply).isOk());
        bool tooMany;
        std::vector<std::string> words = split(line, &tooMany);
        std::vector<std::string> serviceLines;
        for (const auto& l : fake.logs) {
            if (l.tag == "TavrinService") serviceLines.push_back(l.text);
        }
        std::string refused = refusal(line);
        if (!refused.empty()) {
            check(!reply && fake.execCalls.size() == runs);
            check(serviceLines == std::vector<std::string>{refused});
            return;
        }
        // Every false outcome past the checks has the dispatcher's line, a true one none.
        check(isOutcome(serviceLines, reply));
        const WordRefusal refusedWord = wordRefusal(words);
        checkWordRefusal(refusedWord, b, reply, true);
        if (!refusedWord.refused) {
            checkGroupRule(words);
            checkClassRates(words);
        }
        noteFirewallCommand(words);
        if (words[1] == "firewall" && words.size() > 2 && kResultOfEveryRun.count(words[2])) {
            checkResultOfRuns(reply);
        }
        if (words.size() == 6 && words[1] == "throttle" && words[2] == "set" &&
            words[3] != "modem" && !reply) {
            // A failed set leaves nothing it added: the kernel holds at most what it held.
            check(isSubset(qdiscs_, qdiscsBefore_));
        }
        if (words.size() == 6 && words[1] == "throttle" && words[2] == "set" &&
            words[3] == "modem" && !refusedWord.refused) {
            noteModemRates(words[4], words[5]);
        }
    }

    // A group set of 1 to 4 inserts its rule into its own chain, with the group's mark; for a
    // five-tuple, one whose source, protocol and family make a rule.
    void checkGroupRule(const std::vector<std::string>& words) {
        static const char* const kMarks[] = {"0x80000000", "0x40000000", "0x20000000",
                                             "0x10000000"};
        if (words.size() < 4 || words[1] != "firewall") return;
        const std::string& sub = words[2];
        bool uid = words.size() == 4 && sub.rfind("priority_set_uid.", 0) == 0;
        bool tuple = words.size() == 8 && sub.rfind("priority_set_toup.", 0) == 0 &&
                     words[3] != "none" && words[5] == "none" && words[7] != "none";
        if (!uid && !tuple) return;
        const std::string group = sub.substr(sub.find('.') + 1);
        if (group.size() != 1 || group[0] < '1' || group[0] > '4') return;
        const std::string chain = std::string(uid ? "oem_priou_" : "oem_priot_") + group;
        bool found = false;
        for (const auto& run : FakePlatform::get().execCalls) {
            found |= insertsMark(run.argv, chain, kMarks[group[0] - '1']);
        }
        check(found);
    }

    // Every class a throttle set adds carries its line's rate: tx on the interface, rx on ifb0,
    // each shared over the modems that are up for "modem".
    void checkClassRates(const std::vector<std::string>& words) {
        if (words.size() != 6 || words[1] != "throttle" || words[2] != "set") return;
        bool modem = words[3] == "modem";
        int divisor = modem ? modemsUp_ : 1;
        if (divisor == 0) return;
        auto share = [divisor](const std::string& word) {
            return std::to_string(atoi(word.c_str()) / divisor) + "kbit";
        };
        for (const auto& run : FakePlatform::get().execCalls) {
            const std::vector<std::string>& argv = run.argv;
            if (argv[0] != kTc || argv.size() < 5 || argv[1] != "class" || argv[2] != "add") {
                continue;
            }
            const std::string& dev = argv[4];
            check(dev == "ifb0" || (modem ? dev.rfind("ccmni", 0) == 0 : dev == words[3]));
            const std::string& rate = dev == "ifb0" ? words[4] : words[5];
            check(rate != "-1");
            check(argv.size() >= 2 && argv[argv.size() - 2] == "rate" &&
                  argv.back() == share(rate));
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
        // The handler may cut its words in place.
        const WordRefusal expected = wordRefusal(words);
        const Before b = before();
        std::vector<char*> argv;
        for (size_t i = 1; i < words.size(); ++i) argv.push_back(&words[i][0]);
        argv.push_back(nullptr);
        int argc = static_cast<int>(argv.size()) - 1;
        CommandRespondor cli(fd, number);
        check(handler->runCommand(&cli, argc, argv.data()) == 0);
        // Stored whatever became of the set and of its reply, unless a word was refused.
        if (handler == &throttle_ && argc == 5 && words[2] == "set" && words[3] == "modem" &&
            !expected.refused) {
            noteModemRates(words[4], words[5]);
        }
        if (fd != fds_[0]) return;

        std::string text;
        int code = 0;
        check(isReply(drain(fds_[1]), number, &text, &code));
        if (handler != &throttle_) checkWordRefusal(expected, b, code == 200, code != 500);
        if (handler == &throttle_ && expected.refused) {
            // Malformed there: its usage, nothing run, nothing stored.
            check(code == 500 && text.rfind("Usage: throttle ", 0) == 0);
            check(FakePlatform::get().execCalls.size() == b.runs);
            check(sameState(b.state, android::tavrin::readServerState(*controller_)));
        }
        if (handler == &firewall_) checkFirewallReply(words, code, text);
        if (handler == &throttle_ && argc == 4 && words[2] == "cat" && words[3] == "modem" &&
            (words[4] == "rx" || words[4] == "tx")) {
            check(text == std::to_string(words[4] == "rx" ? modemRx_ : modemTx_));
        }
    }

    // The firewall reply form: 200 and 400 say what the operation returned, 500 that the line
    // was malformed; for the subcommands whose result is every run's, the runs decide.
    void checkFirewallReply(const std::vector<std::string>& words, int code,
                            const std::string& text) {
        if (code == 200) check(text == "Firewall command succeeded");
        if (code == 400) check(text == "Firewall command failed");
        if (code == 500) {
            check(text.rfind("Usage: ", 0) == 0 || text == "Missing command" ||
                  text == "Unknown firewall command");
        }
        if (code != 500 && words.size() > 2 && kResultOfEveryRun.count(words[2])) {
            checkResultOfRuns(code == 200);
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

    // The switch as last called: released with nothing counted, held with something counted.
    // Counters count requests, so one below zero, reset to 0 by a later clear, raises the total
    // with no call: the check rests until a call with no counter below zero sets it again.
    void checkAckSwitch(const std::vector<int>& calls) {
        const auto p = android::tavrin::readServerState(*controller_).priority;
        bool negative = p.uid < 0 || p.tuple < 0;
        for (int g = 0; g < android::tavrin::kBoosterGroups; ++g) {
            negative |= p.groupUid[g] < 0 || p.groupTuple[g] < 0;
        }
        bool checked = ackKnown_ && !negative;
        if (!calls.empty()) ackHeld_ = calls.back() == 0;
        if (checked) check(ackHeld_ ? p.total > 0 : p.total <= 0);
        ackKnown_ = !negative && (checked || !calls.empty());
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
        checkFamilies(fake.execCalls);
        checkAckSwitch(fake.ackPrioCalls);
        fake.clearRecords();
    }

    std::unique_ptr<CommandController> controller_;
    std::shared_ptr<CommandService> service_;
    FirewallCmd firewall_;
    ThrottleCmd throttle_;
    NetworkCmd network_;
    std::vector<ExecResult> results_;
    // Per run of the current record, in order: whether it was answered with a failure.
    std::vector<bool> runFailed_;
    Qdiscs qdiscs_;
    Qdiscs qdiscsBefore_;
    int fds_[2] = {-1, -1};
    unsigned arpIndex_;
    int modemsUp_ = 0;
    // The ACK switch as the daemon last set it, released in the start state, and whether it
    // follows the counters yet.
    bool ackHeld_ = false;
    bool ackKnown_ = true;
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
