/*
 * The kill matrix: on a device, init restarts the daemon whenever it dies, and its kernel state
 * outlives it. For each stateful command of one table and each tool run k of it, a sandbox
 * kills the daemon right after run k (tools/sandbox.d/kill-after: SIGKILL before the daemon
 * reads the result), starts it again, and sends what a caller would send next: (a) the clear
 * alone, (b) the same set again, then the clear. An idle restart after the whole set is one
 * more column. The kernel's own state (iptables-save, ip6tables-save, tc, routes, policy rules,
 * forwarding) must then be a fresh device's, save exactly the residues that docs/ANDROID.md
 * lists under "When the daemon restarts".
 *
 * Each cell has a sandbox of its own, and a row's cells run in parallel. The outcome of every
 * cell is printed as a Markdown table row (what the kill left, what each clear answered, what
 * stayed), the table docs/ANDROID.md summarises.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "Sandbox.h"

namespace android::tavrin {
namespace {

using harness::readFile;
using harness::splitLines;
using Lines = std::vector<std::string>;

// What a cell may leave beside a fresh device's state. Each but kNone is a row of the residue
// table of docs/ANDROID.md, by the name kResidueNames gives it.
enum class Residue {
    kNone,
    // ifb0's root qdisc (and its class): only tc lines of ifb0 stay.
    kIfbRoot,
    // The other four: rules the killed or restarted process had put in stay, as the restart
    // left them (the iptables lines the state after the restart holds beyond the state before
    // the set), and no other change.
    kForwardingCopies,
    kRuleCopy,
    kVolteAccepts,
    kNsiotAccepts,
};

const std::map<Residue, std::string> kResidueNames = {
        {Residue::kIfbRoot, "ifb0's root qdisc"},
        {Residue::kForwardingCopies, "forwarding's copies"},
        {Residue::kRuleCopy, "a repeated rule's copy"},
        {Residue::kVolteAccepts, "VoLTE's accepts"},
        {Residue::kNsiotAccepts, "NSIOT's accepts"},
};

// |k| is the run after which the daemon was killed; the idle restart comes after the last run,
// as k = runs. |retry|: the set was sent again before the clear.
using ResidueOf = std::function<Residue(int k, bool retry)>;

struct Row {
    const char* name;   // the test's name
    const char* title;  // the row's name in docs/ANDROID.md
    Lines prepare;      // shell commands on the device first (an interface up)
    Lines setup;        // command lines before the one under test, not killed
    std::string set;    // the command under test
    Lines clear;        // what a caller sends to undo it, in order
    int runs;           // the tool runs |set| makes after |setup|
    ResidueOf residue;
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

std::string fw(const std::string& words) {
    return "tavrin firewall " + words;
}
std::string throttle(const std::string& words) {
    return "tavrin throttle set " + words;
}

ResidueOf none() {
    return [](int, bool) { return Residue::kNone; };
}
ResidueOf onRetry(Residue residue) {
    return [residue](int, bool retry) { return retry ? residue : Residue::kNone; };
}
// ifb0's root qdisc stays after a kill after any of the runs |ks|, with or without the retry.
ResidueOf ifbRootAfter(std::set<int> ks) {
    return [ks](int k, bool) { return ks.count(k) != 0 ? Residue::kIfbRoot : Residue::kNone; };
}

const std::string kForward = "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2";
const std::string kUnforward = "tavrin network forward disable wlan0 ccmni0 10.1.0.0/16 100 2";
const std::string kTuple = "10.0.0.1 1000 10.0.0.2 2000 tcp";

const Row kRows[] = {
        {"BoosterUid",
         "Booster group, uid",
         {},
         {},
         fw("priority_set_uid.2 10010"),
         {fw("priority_clear_uid.2 10010")},
         6,
         none()},
        {"BoosterFiveTuple",
         "Booster group, five-tuple",
         {},
         {},
         fw("priority_set_toup.3 " + kTuple),
         {fw("priority_clear_toup.3 " + kTuple)},
         5,
         none()},
        {"PlainPriority",
         "Priority, uid",
         {},
         {},
         fw("priority_set_uid 10010"),
         {fw("priority_clear_uid 10010")},
         2,
         onRetry(Residue::kRuleCopy)},
        {"UidPolicyRule",
         "Uid DROP rule",
         {},
         {},
         fw("set_uid_fw_rule 10010 mobile allow"),
         {fw("set_uid_fw_rule 10010 mobile deny")},
         2,
         onRetry(Residue::kRuleCopy)},
        {"DozeExemption",
         "Doze exemption",
         {},
         {},
         fw("set_interface_for_chain_rule wlan0 dozable allow"),
         {fw("set_interface_for_chain_rule wlan0 dozable deny")},
         4,
         onRetry(Residue::kRuleCopy)},
        {"NsiotVolteClosed",
         "NSIOT, VoLTE closed",
         {},
         {},
         fw("set_nsiot_firewall"),
         {fw("clear_nsiot_firewall")},
         9,
         none()},
        // Before its DNS drop (run 7) the filter's accepts are all there is of it, and the
        // clear looks for the drop.
        {"NsiotVolteOpen",
         "NSIOT, VoLTE open",
         {},
         {fw("set_volte_nsiot_firewall ccmni1")},
         fw("set_nsiot_firewall"),
         {fw("clear_nsiot_firewall"), fw("clear_volte_nsiot_firewall ccmni1")},
         13,
         [](int k, bool retry) {
             return !retry && k <= 6 ? Residue::kNsiotAccepts : Residue::kNone;
         }},
        // The interface rule comes last (run 5), and the clear looks for it.
        {"Volte",
         "VoLTE NSIOT",
         {},
         {},
         fw("set_volte_nsiot_firewall ccmni1"),
         {fw("clear_volte_nsiot_firewall ccmni1")},
         5,
         [](int k, bool retry) {
             return retry || k <= 4 ? Residue::kVolteAccepts : Residue::kNone;
         }},
        // Runs 4 and 5 add ifb0's root and class, 6 the ingress qdisc.
        {"ThrottleFresh",
         "Throttle, fresh interface",
         {},
         {},
         throttle("ccmni0 1000 500"),
         {throttle("ccmni0 -1 -1")},
         7,
         ifbRootAfter({4, 5})},
        // Runs 1 to 3 are the reset's deletions (2: the ingress qdisc), then as above.
        {"ThrottleRateChange",
         "Throttle, rate change",
         {},
         {throttle("ccmni0 1000 500")},
         throttle("ccmni0 2000 800"),
         {throttle("ccmni0 -1 -1")},
         9,
         ifbRootAfter({2, 6, 7})},
        {"Modem",
         "Modem throttle, ccmni1 up",
         {"ip link set ccmni1 up"},
         {},
         throttle("modem 1000 600"),
         {throttle("modem -1 -1")},
         7,
         ifbRootAfter({4, 5})},
        {"Tethering",
         "Tethering",
         {},
         {},
         fw("set_udp_forwarding rndis0 ccmni1 192.168.42.129"),
         {fw("clear_udp_forwarding rndis0 ccmni1")},
         5,
         none()},
        // A route needs its device up.
        {"Forwarding",
         "IPsec forwarding, ccmni0 up",
         {"ip link set ccmni0 up"},
         {},
         kForward,
         {kUnforward},
         10,
         // Its filter rules come from run 4 on; the mark goes at every start.
         [](int k, bool retry) {
             return retry && k >= 4 ? Residue::kForwardingCopies : Residue::kNone;
         }},
};

// ---- the kernel's state ----

// The functions of the scripts a cell runs on the device: `snap NAME` prints everything a
// command may change, one marked part per tool (the tables of both families; tc, where classes
// and filters hang under a qdisc, so only on the devices that have one; routes; policy rules;
// the forwarding switches); `call WORD...` sends one command line and prints its reply.
const char kFunctions[] = R"(
m() { printf '\036%s\n' "$*"; }
snap() {
    m "snap $1"
    m save v4; iptables-save
    m save v6; ip6tables-save
    m tc; tc qdisc show
    for d in $(tc qdisc show | awk '$3 != "0:" { print $5 }' | sort -u); do
        m tc $d; tc class show dev $d; tc filter show dev $d
        m tc "$d ingress"; tc filter show dev $d ingress
    done
    m route; ip -4 route show table all; ip -6 route show table all
    m rule; ip -4 rule show; ip -6 rule show
    m forwarding; sysctl net.ipv4.ip_forward net.ipv6.conf.all.forwarding
}
# A killed call's "the service closed the connection" says nothing here.
call() { tavrinctl "$@" >/dev/null 2>&1; m "reply $?"; }
)";

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t");
    size_t e = s.find_last_not_of(" \t");
    return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

// The state as lines, each with its part: "v4 filter -A oem_data ...", "v6 filter -N c",
// "tc ifb0: qdisc htb 1: root ...", "tc ccmni0 ingress: filter ...", "route ...", "rule ...",
// "forwarding ...". What the kernel adds by itself (an interface's default qdisc and kernel
// routes) and what traffic changes (counters) are left out.
struct Snapshot {
    bool ok = false;
    Lines lines;
};

// What a script printed: its snapshots by name, and the replies of its calls in order
// (tavrinctl's exit codes: 0 true, 1 false, 2 no call made).
struct Printed {
    std::map<std::string, Snapshot> snaps;
    std::vector<int> replies;
};

// Adds one line of a snapshot's |part| to |s|; |table| is the iptables-save table being read.
void addLine(Snapshot& s, const std::string& part, std::string& table, std::string line) {
    line = trim(line);
    if (line.empty() || line[0] == '#') return;
    if (part.rfind("save ", 0) == 0) {
        std::string family = part.substr(5);
        if (line[0] == '*') {
            table = line.substr(1);
        } else if (line[0] == ':') {
            // ":oem_data - [0:0]" is a chain of our own, ":INPUT ACCEPT [1:2]" a policy.
            std::istringstream words(line.substr(1));
            std::string chain, policy;
            words >> chain >> policy;
            s.lines.push_back(family + " " + table + " " +
                              (policy == "-" ? "-N " + chain : "-P " + chain + " " + policy));
        } else if (line[0] == '-') {
            s.lines.push_back(family + " " + table + " " + line);
        }
    } else if (part == "tc") {
        // "qdisc htb 1: dev ccmni0 root ...", filed under its device as the others are.
        std::istringstream words(line);
        std::string qdisc, kind, handle, dev, device;
        words >> qdisc >> kind >> handle >> dev >> device;
        if (handle == "0:") return;
        size_t counters = line.find(" direct_packets_stat ");
        if (counters != std::string::npos) line.erase(counters);
        line.erase(line.find(" dev " + device), 5 + device.size());
        s.lines.push_back("tc " + device + ": " + line);
    } else if (part.rfind("tc ", 0) == 0) {
        s.lines.push_back(part + ": " + line);
    } else if (part == "route") {
        if (line.find("table local") != std::string::npos ||
            (line + " ").find(" proto kernel ") != std::string::npos) {
            return;
        }
        s.lines.push_back("route " + line);
    } else if (!part.empty()) {
        s.lines.push_back(part + " " + line);
    }
}

// Runs |steps| on the device after kFunctions, in one shell.
Printed runSteps(const Sandbox& sb, const Lines& steps, int* exitCode) {
    std::string script = kFunctions;
    for (const std::string& step : steps) script += step + "\n";
    RunResult out = sb.run(script);
    *exitCode = out.exitCode;
    Printed printed;
    Snapshot* snap = nullptr;
    std::string part;
    std::string table;
    std::istringstream in(out.out);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] != '\036') {
            if (snap != nullptr) addLine(*snap, part, table, line);
            continue;
        }
        std::string marker = line.substr(1);
        if (marker.rfind("snap ", 0) == 0) {
            snap = &printed.snaps[marker.substr(5)];
            snap->ok = true;
            part.clear();
        } else if (marker.rfind("reply ", 0) == 0) {
            printed.replies.push_back(std::stoi(marker.substr(6)));
            snap = nullptr;
        } else {
            part = marker;
        }
    }
    return printed;
}

// The lines of |a| that |b| lacks, as a multiset.
Lines minus(const Lines& a, const Lines& b) {
    std::multiset<std::string> rest(b.begin(), b.end());
    Lines out;
    for (const std::string& line : a) {
        auto it = rest.find(line);
        if (it == rest.end()) {
            out.push_back(line);
        } else {
            rest.erase(it);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool isRuleLine(const std::string& line) {
    return line.rfind("v4 ", 0) == 0 || line.rfind("v6 ", 0) == 0;
}

Lines rulesOf(const Lines& lines) {
    Lines out;
    std::copy_if(lines.begin(), lines.end(), std::back_inserter(out), isRuleLine);
    return out;
}

// A short name for what a line is ("v4 oem_data", "v6 chain oem_priou_2", "tc ifb0 qdisc",
// "route", "forwarding"), or nothing for the lines of a tc filter below the one that names its
// flow.
std::string labelOf(const std::string& line) {
    std::istringstream words(line);
    std::string part, second, third, fourth;
    words >> part >> second >> third >> fourth;
    if (part == "v4" || part == "v6") {
        return part + " " + (third == "-N" ? "chain " + fourth : fourth);
    }
    if (part == "tc") {
        // "tc ccmni0: qdisc ..." or "tc ccmni0 ingress: filter ...".
        bool ingress = second.back() != ':';
        std::string device = ingress ? second : second.substr(0, second.size() - 1);
        std::string kind = ingress ? fourth : third;
        if (kind == "filter" && line.find("flowid ") == std::string::npos) return "";
        if (kind != "qdisc" && kind != "class" && kind != "filter") return "";
        return "tc " + device + " " + kind;
    }
    return part;
}

// "+2 v4 oem_data, -1 tc ccmni0 qdisc": what |to| holds beyond |from|, and what it lacks. A
// forwarding switch shows its new value only.
std::string summary(const Lines& from, const Lines& to) {
    std::string text;
    for (const auto& [sign, lines] : {std::pair{"+", minus(to, from)}, {"-", minus(from, to)}}) {
        std::map<std::string, int> counts;
        for (const std::string& line : lines) {
            std::string label = labelOf(line);
            if (!label.empty() && (label != "forwarding" || std::string(sign) == "+")) {
                ++counts[label == "forwarding" ? line : label];
            }
        }
        for (const auto& [label, n] : counts) {
            text += (text.empty() ? "" : ", ") + std::string(sign) + std::to_string(n) + " " +
                    label;
        }
    }
    return text.empty() ? "nothing" : text;
}

// ---- one cell ----

struct Cell {
    int k;       // 0: the idle restart after the whole set
    bool retry;  // (b): the set again before the clear
};

struct Outcome {
    std::string failure;  // the harness could not play the cell
    std::string killedRun;
    int runsCounted = 0;
    Snapshot fresh, prepared, restarted, end;
    std::vector<int> replies;  // of the lines after the restart: tavrinctl's exit codes
};

std::string calls(const Lines& lines) {
    std::string script;
    for (const std::string& line : lines) script += "call " + line + "\n";
    return script;
}

// Plays one cell in a sandbox of its own, in two scripts: up to the killed set (or the whole
// set, counted), and after the restart.
Outcome play(const Row& row, const Cell& cell) {
    Outcome o;
    Sandbox sb;
    if (!sb.ok()) {
        o.failure = sb.error();
        return o;
    }
    auto fail = [&](const std::string& what) {
        o.failure = what + "\n" + sb.log();
        return o;
    };
    const std::string armFile = sb.root() + "/kill-after";
    const std::string runsFile = sb.root() + "/kill-after.runs";
    // The idle cell counts the runs without killing.
    const int k = cell.k == 0 ? 1000 : cell.k;
    Lines before;
    for (const std::string& cmd : row.prepare) before.push_back(cmd + " || exit 1");
    before.push_back("snap fresh");
    before.push_back(calls(row.setup) + "snap prepared");
    before.push_back("echo " + std::to_string(k) + " >" + armFile);
    before.push_back("call " + row.set);
    int exitCode;
    Printed first = runSteps(sb, before, &exitCode);
    if (exitCode != 0) return fail("the device's script failed");
    o.fresh = first.snaps["fresh"];
    o.prepared = first.snaps["prepared"];
    if (first.replies.size() != row.setup.size() + 1) return fail("a call was not made");
    for (size_t i = 0; i < row.setup.size(); ++i) {
        if (first.replies[i] != 0) return fail("setup failed: " + row.setup[i]);
    }
    int code = first.replies.back();
    Lines runs = splitLines(readFile(runsFile));
    o.runsCounted = static_cast<int>(runs.size());
    bool stillArmed = access(armFile.c_str(), F_OK) == 0;
    if (cell.k == 0) {
        unlink(armFile.c_str());
        if (code == 2) return fail("the set was not answered");
    } else {
        if (code != 2 || stillArmed) {
            return fail("no kill after run " + std::to_string(cell.k) + " (reply " +
                        std::to_string(code) + ", " + std::to_string(runs.size()) + " runs)");
        }
        o.killedRun = runs.back();
    }
    if (!sb.restart()) return fail("no restart");

    Lines after = cell.retry ? Lines{row.set} : Lines{};
    after.insert(after.end(), row.clear.begin(), row.clear.end());
    Printed second = runSteps(sb, {"snap restarted", calls(after) + "snap end"}, &exitCode);
    o.restarted = second.snaps["restarted"];
    o.end = second.snaps["end"];
    o.replies = second.replies;
    if (!o.fresh.ok || !o.prepared.ok || !o.restarted.ok || !o.end.ok ||
        o.replies.size() != after.size()) {
        return fail("a snapshot or a call is missing");
    }
    if (!sb.down()) o.failure = "the sandbox did not come down";
    return o;
}

// Empty when |end| is |fresh| with exactly |residue| beside it; otherwise what differs.
std::string checkResidue(Residue residue, const Outcome& o) {
    Lines added = minus(o.end.lines, o.fresh.lines);
    Lines removed = minus(o.fresh.lines, o.end.lines);
    auto describe = [&](const std::string& what) {
        return what + "\nadded: " + ::testing::PrintToString(added) +
               "\nremoved: " + ::testing::PrintToString(removed);
    };
    if (!removed.empty()) return describe("the fresh device's state lost lines");
    switch (residue) {
        case Residue::kNone:
            // In order, too: the platform's rules must come back where they were.
            if (o.end.lines != o.fresh.lines) return describe("not a fresh device's state");
            return "";
        case Residue::kIfbRoot: {
            bool root = false;
            for (const std::string& line : added) {
                if (line.rfind("tc ifb0: ", 0) != 0) return describe("more than ifb0's qdisc");
                root = root || line.rfind("tc ifb0: qdisc htb 1: root", 0) == 0;
            }
            if (!root) return describe("no ifb0 root qdisc");
            return "";
        }
        default: {
            Lines left = rulesOf(minus(o.restarted.lines, o.prepared.lines));
            if (left.empty()) return describe("the restart found none of the set's rules");
            if (added != left) {
                return describe("not the rules the restart found: " +
                                ::testing::PrintToString(left));
            }
            return "";
        }
    }
}

std::string reply(int code) {
    return code == 0 ? "true" : code == 1 ? "false" : "no call";
}

const char kTableHeader[] =
        "| Row | Kill after run | Then | The restart found | Replies | Left at the end |\n"
        "|---|---|---|---|---|---|\n";

// One table row: the cell, what the restart found beside the state before the set, the replies
// of what was sent then, and what stayed beside a fresh device's state.
std::string tableRow(const Row& row, const Cell& cell, const Outcome& o) {
    std::string replies;
    for (int code : o.replies) replies += (replies.empty() ? "" : ", ") + reply(code);
    // "iptables -t filter ...": the run as the daemon asked for it.
    std::string killed = o.killedRun;
    for (const std::string& noise : {std::string("-wrapper-1.0"), std::string(" -w")}) {
        size_t at = killed.find(noise);
        if (at != std::string::npos &&
            (noise != " -w" || at + 3 == killed.size() || killed[at + 3] == ' ')) {
            killed.erase(at, noise.size());
        }
    }
    std::string run = cell.k == 0 ? "idle restart" : std::to_string(cell.k) + ": " + killed;
    return "| " + std::string(row.name) + " | " + run + " | " +
           (cell.retry ? "set, clear" : "clear") + " | " +
           summary(o.prepared.lines, o.restarted.lines) + " | " + replies + " | " +
           summary(o.fresh.lines, o.end.lines) + " |";
}

class KillMatrixTest : public SandboxTest, public ::testing::WithParamInterface<Row> {};

TEST_P(KillMatrixTest, EveryKillLeavesAFreshDeviceOrAListedResidue) {
    const Row& row = GetParam();
    std::vector<Cell> cells;
    for (bool retry : {false, true}) {
        for (int k = 0; k <= row.runs; ++k) cells.push_back({k, retry});
    }
    std::vector<Outcome> outcomes(cells.size());
    std::atomic<size_t> next{0};
    // As many as ctest counts this test's processors (tests/robustness/CMakeLists.txt).
    std::vector<std::thread> pool;
    for (size_t w = 0; w < std::min<size_t>(TAVRIN_KILL_MATRIX_WORKERS, cells.size()); ++w) {
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < cells.size();) outcomes[i] = play(row, cells[i]);
        });
    }
    for (std::thread& t : pool) t.join();

    std::string table;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(std::string(row.name) +
                     (cell.k == 0 ? " idle restart" : " kill after run " + std::to_string(cell.k)) +
                     (cell.retry ? ", set again and clear" : ", clear"));
        ASSERT_EQ(o.failure, "");
        if (cell.k == 0) {
            EXPECT_EQ(o.runsCounted, row.runs) << "the row's run count";
        }
        Residue residue = row.residue(cell.k == 0 ? row.runs : cell.k, cell.retry);
        EXPECT_EQ(checkResidue(residue, o), "")
                << "expected: " << (residue == Residue::kNone ? "none" : kResidueNames.at(residue));
        table += tableRow(row, cell, o) + "\n";
    }
    std::cout << kTableHeader << table;
}

INSTANTIATE_TEST_SUITE_P(Rows, KillMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// ---- docs/ANDROID.md ----

// "2, 6-7".
std::string ranges(const std::vector<int>& ks) {
    std::string text;
    for (size_t i = 0; i < ks.size();) {
        size_t j = i;
        while (j + 1 < ks.size() && ks[j + 1] == ks[j] + 1) ++j;
        text += (text.empty() ? "" : ", ") + std::to_string(ks[i]) +
                (j > i ? "-" + std::to_string(ks[j]) : "");
        i = j + 1;
    }
    return text;
}

// What the cells of one column of |row| may leave: "nothing", or each residue with the kills
// after which it stays ("ifb0's root qdisc after runs 4-5").
std::string leaves(const Row& row, bool retry) {
    std::map<Residue, std::vector<int>> after;
    for (int k = 1; k <= row.runs; ++k) {
        Residue r = row.residue(k, retry);
        if (r != Residue::kNone) after[r].push_back(k);
    }
    std::string text;
    for (const auto& [residue, ks] : after) {
        std::string when = static_cast<int>(ks.size()) == row.runs ? "every run"
                           : ks.size() == 1                        ? "run " + ranges(ks)
                                                                   : "runs " + ranges(ks);
        // The idle restart comes after the last run.
        if (ks.back() == row.runs) when += " and an idle restart";
        text += (text.empty() ? "" : "; ") + kResidueNames.at(residue) + " after " + when;
    }
    return text.empty() ? "nothing" : text;
}

std::string code(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "`" : ", `") + line + "`";
    return text;
}

// The section of docs/ANDROID.md, and the rows of its table that begins with |header|.
Lines docTable(const std::string& header) {
    std::string doc = readFile(TAVRIN_ANDROID_DOC);
    size_t section = doc.find("\n## When the daemon restarts\n");
    if (section == std::string::npos) return {};
    size_t end = doc.find("\n## ", section + 1);
    std::string text = doc.substr(section, end == std::string::npos ? end : end - section);
    size_t start = text.find("\n" + header + "\n");
    if (start == std::string::npos) return {};
    Lines rows;
    std::istringstream in(text.substr(start + header.size() + 2));
    std::string line;
    std::getline(in, line);  // the rule under the header
    while (std::getline(in, line) && line.rfind("| ", 0) == 0) rows.push_back(line);
    return rows;
}

// The document's matrix table is this table's, and its residue table names exactly the residues
// the matrix allows.
TEST(KillMatrixDoc, ListsEachRowAndEachResidue) {
    std::string table;
    std::set<std::string> used;
    for (const Row& row : kRows) {
        std::string set = "`" + row.set + "`";
        if (!row.setup.empty()) set += " after " + code(row.setup);
        table += "| " + std::string(row.title) + " | " + set + " | " + code(row.clear) + " | " +
                 std::to_string(row.runs) + " | " + leaves(row, false) + " | " + leaves(row, true) +
                 " |\n";
        for (int k = 1; k <= row.runs; ++k) {
            for (bool retry : {false, true}) {
                Residue r = row.residue(k, retry);
                if (r != Residue::kNone) used.insert(kResidueNames.at(r));
            }
        }
    }
    std::string documented;
    for (const std::string& line :
         docTable("| Command | Set | Clear | Runs | The clear leaves | Set again, then clear |")) {
        documented += line + "\n";
    }
    EXPECT_EQ(documented, table) << "docs/ANDROID.md's kill matrix table should read:\n" << table;

    std::set<std::string> listed;
    for (const std::string& line :
         docTable("| Residue | After | Why the daemon cannot tell it from live state | "
                  "Removed by hand |")) {
        listed.insert(trim(line.substr(2, line.find(" |", 2) - 2)));
    }
    EXPECT_EQ(used, listed);
}

}  // namespace
}  // namespace android::tavrin
