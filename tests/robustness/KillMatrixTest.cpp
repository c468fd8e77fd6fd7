/*
 * The kill matrix: on a device, init restarts the daemon whenever it dies, and its kernel state
 * outlives it. For each stateful command of one table, a sandbox kills the daemon right after
 * one tool run k (tools/sandbox.d/kill-after: SIGKILL to its process group before the daemon
 * reads the result), starts it again, and sends what the caller would send next. Every k of
 * these is played, each column in a sandbox of its own:
 *
 *   (a) the set killed, then the clear;
 *   (b) the set killed, then the same set again and the clear;
 *   (c) the set, then its clear killed, then the clear again;
 *   (d) the set and an idle restart, then the set again killed, then the clear;
 *   (e) the set, an idle restart and the set again, then its clear killed, then the clear again.
 *
 * k = 0 is the column with no kill, which counts the runs (an idle restart in its place). Two
 * more cells per command: two restarts in a row after the set, then the clear; and the set's
 * last run held while the daemon is restarted (a tool still running when init kills the
 * daemon's group), then the clear. Then the kernel's own state (iptables-save, ip6tables-save,
 * tc, routes, policy rules, forwarding) must be a fresh device's, save exactly the residues that
 * docs/ANDROID.md lists under "When the daemon restarts"; and each residue's removal command,
 * sent next, must leave a fresh device. A last test kills the daemon at each run of its own
 * start-up.
 *
 * A row's cells run side by side. The outcome of every cell is printed as a Markdown table row
 * (what the kill left, what each command after the restart answered, what stayed).
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "DaemonHarness.h"
#include "Sandbox.h"
#include "TestTime.h"
#include "Watchdog.h"

namespace android::tavrin {
namespace {

using harness::readFile;
using Lines = std::vector<std::string>;

// What a cell may leave beside a fresh device's state. Each but kNone is a row of the residue
// table of docs/ANDROID.md, by the name kResidues gives it.
enum class Residue {
    kNone,
    // ifb0's root qdisc (and its class): only tc lines of ifb0 stay.
    kIfbRoot,
    // Copies of the set's rules, each at most once, and no other change.
    kForwardingCopies,
    kRuleCopy,
};

const std::string kIfbClear = "tavrin throttle set ifb0 -1 -1";

struct ResidueInfo {
    std::string name;
    // The command that removes it: the row's clear when empty.
    std::string removal;
};

const std::map<Residue, ResidueInfo> kResidues = {
        {Residue::kIfbRoot, {"ifb0's root qdisc", kIfbClear}},
        {Residue::kForwardingCopies, {"forwarding's copies", ""}},
        {Residue::kRuleCopy, {"a repeated rule's copy", ""}},
};

// Where the kill falls, and what the caller sends after the restart (the comment at the top).
enum class Column { kA, kB, kC, kD, kE, kTwoRestarts, kHeld };
constexpr Column kKillColumns[] = {Column::kA, Column::kB, Column::kC, Column::kD, Column::kE};

const char* columnName(Column c) {
    switch (c) {
        case Column::kA:
            return "(a) set killed; clear";
        case Column::kB:
            return "(b) set killed; set, clear";
        case Column::kC:
            return "(c) clear killed; clear";
        case Column::kD:
            return "(d) set again killed; clear";
        case Column::kE:
            return "(e) its clear killed; clear";
        case Column::kTwoRestarts:
            return "two restarts; clear";
        case Column::kHeld:
            return "last run held; clear";
    }
    return "";
}

// The tool runs a row's commands make: the set and its clear in one process, and the same after
// a restart that followed the whole set (the kernel then already holds the set's rules).
struct Runs {
    int set;
    int clear;
    int setAgain;
    int clearAgain;
};

// The runs a column kills after, one at a time.
int runsOf(const Runs& runs, Column c) {
    switch (c) {
        case Column::kA:
        case Column::kB:
            return runs.set;
        case Column::kC:
            return runs.clear;
        case Column::kD:
            return runs.setAgain;
        case Column::kE:
            return runs.clearAgain;
        default:
            return 0;
    }
}

// |k| is the run after which the daemon was killed; the cell with no kill comes after the last
// run, as k = the column's runs.
using ResidueOf = std::function<Residue(Column, int k)>;

struct Row {
    const char* name;   // the test's name
    const char* title;  // the row's name in docs/ANDROID.md
    Lines prepare;      // shell commands on the device first (an interface up)
    Lines setup;        // command lines before the one under test, not killed
    std::string set;    // the command under test
    Lines clear;        // what a caller sends to undo it, in order
    Runs runs;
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
    return [](Column, int) { return Residue::kNone; };
}
// Rules that nothing counts in the kernel: a set again after a restart adds a second copy, and
// the clear deletes one. A copy stays after a set again in (b) and (d) killed after run
// |firstRule| (the set's first rule) or later, or not at all; and in (e) after a kill before
// run |lastDeletion| of the clear (its last deletion of a rule), when the clear again finds a
// family with two copies.
ResidueOf copies(Residue residue, int firstRule, int lastDeletion) {
    return [=](Column c, int k) {
        bool afterSetAgain = (c == Column::kB || c == Column::kD) && k >= firstRule;
        bool insideClear = c == Column::kE && k < lastDeletion;
        return afterSetAgain || insideClear ? residue : Residue::kNone;
    };
}
// ifb0's root qdisc stays after a kill after any of the runs |setKs| of the set ((a), (b)),
// |againKs| of the set again after a restart ((d): it resets the throttle first), or |clearKs| of
// the clear ((c), (e)).
ResidueOf ifbRootAfter(std::set<int> setKs, std::set<int> againKs, std::set<int> clearKs) {
    return [=](Column c, int k) {
        const std::set<int>& ks = c == Column::kA || c == Column::kB ? setKs
                                  : c == Column::kD                  ? againKs
                                                                     : clearKs;
        return ks.count(k) != 0 ? Residue::kIfbRoot : Residue::kNone;
    };
}

const std::string kForward = "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2";
const std::string kUnforward = "tavrin network forward disable wlan0 ccmni0 10.1.0.0/16 100 2";
const std::string kTuple = "10.0.0.1 1000 10.0.0.2 2000 tcp";

// A rule that nothing counts: |runs| each for its set and its clear, before and after a restart,
// and a copy left wherever a set again made one.
Row ruleRow(const char* name, const char* title, const std::string& set, const std::string& clear,
            int runs) {
    return {name,
            title,
            {},
            {},
            set,
            {clear},
            {runs, runs, runs, runs},
            copies(Residue::kRuleCopy, 1, runs)};
}

const Row kRows[] = {
        {"BoosterUid",
         "Booster group, uid",
         {},
         {},
         fw("priority_set_uid.2 10010"),
         {fw("priority_clear_uid.2 10010")},
         // A set again after a restart takes over the group chain the earlier process left.
         {6, 6, 12, 6},
         none()},
        {"BoosterFiveTuple",
         "Booster group, five-tuple",
         {},
         {},
         fw("priority_set_toup.3 " + kTuple),
         {fw("priority_clear_toup.3 " + kTuple)},
         {5, 6, 11, 6},
         none()},
        ruleRow("PlainPriority", "Priority, uid", fw("priority_set_uid 10010"),
                fw("priority_clear_uid 10010"), 2),
        ruleRow("PlainFiveTuple", "Priority, five-tuple", fw("priority_set_toup " + kTuple),
                fw("priority_clear_toup " + kTuple), 1),
        ruleRow("UidPolicyRule", "Uid DROP rule", fw("set_uid_fw_rule 10010 mobile allow"),
                fw("set_uid_fw_rule 10010 mobile deny"), 2),
        ruleRow("NfqueueRule", "Uid NFQUEUE rule", fw("set_nfqueue_fw_rule 10010 add"),
                fw("set_nfqueue_fw_rule 10010 remove"), 2),
        ruleRow("DozeExemption", "Doze exemption",
                fw("set_interface_for_chain_rule wlan0 dozable allow"),
                fw("set_interface_for_chain_rule wlan0 dozable deny"), 4),
        ruleRow("PlmnDrop", "PLMN interface DROP", fw("set_plmn_iface_rule ccmni 1 allow"),
                fw("set_plmn_iface_rule ccmni 1 deny"), 2),
        {"NsiotVolteClosed",
         "NSIOT, VoLTE closed",
         {},
         {},
         fw("set_nsiot_firewall"),
         {fw("clear_nsiot_firewall")},
         {9, 6, 9, 6},
         none()},
        {"NsiotVolteOpen",
         "NSIOT, VoLTE open",
         {},
         {fw("set_volte_nsiot_firewall ccmni1")},
         fw("set_nsiot_firewall"),
         {fw("clear_nsiot_firewall"), fw("clear_volte_nsiot_firewall ccmni1")},
         {13, 11, 9, 6},
         none()},
        {"Volte",
         "VoLTE NSIOT",
         {},
         {},
         fw("set_volte_nsiot_firewall ccmni1"),
         {fw("clear_volte_nsiot_firewall ccmni1")},
         {5, 5, 5, 5},
         none()},
        // Runs 4 and 5 add ifb0's root and class, 6 the ingress qdisc. The clear's run 2 deletes
        // the ingress qdisc, 3 ifb0's root. A set again first resets, in 3 runs.
        {"ThrottleFresh",
         "Throttle, fresh interface",
         {},
         {},
         throttle("ccmni0 1000 500"),
         {throttle("ccmni0 -1 -1")},
         {7, 3, 9, 3},
         ifbRootAfter({4, 5}, {2, 6, 7}, {2})},
        // Runs 1 to 3 are the reset's deletions (2: the ingress qdisc), then as above.
        {"ThrottleRateChange",
         "Throttle, rate change",
         {},
         {throttle("ccmni0 1000 500")},
         throttle("ccmni0 2000 800"),
         {throttle("ccmni0 -1 -1")},
         {9, 3, 9, 3},
         ifbRootAfter({2, 6, 7}, {2, 6, 7}, {2})},
        {"Modem",
         "Modem throttle, ccmni1 up",
         {"ip link set ccmni1 up"},
         {},
         throttle("modem 1000 600"),
         {throttle("modem -1 -1")},
         {7, 3, 9, 3},
         ifbRootAfter({4, 5}, {2, 6, 7}, {2})},
        {"Tethering",
         "Tethering",
         {},
         {},
         fw("set_udp_forwarding rndis0 ccmni1 192.168.42.129"),
         {fw("clear_udp_forwarding rndis0 ccmni1")},
         {5, 2, 5, 2},
         none()},
        // A route needs its device up. Its filter rules come from run 4 on, and the disable
        // deletes the last of them at run 9; the mark goes at every start.
        {"Forwarding",
         "IPsec forwarding, ccmni0 up",
         {"ip link set ccmni0 up"},
         {},
         kForward,
         {kUnforward},
         {10, 10, 10, 10},
         copies(Residue::kForwardingCopies, 4, 9)},
};

// ---- the kernel's state ----

// The functions of the scripts a cell runs on the device: `snap NAME` prints everything a
// command may change, one marked part per tool (the tables of both families; tc, where classes
// and filters hang under a qdisc, so only on the devices that have one; routes; policy rules;
// the forwarding switches); `call WORD...` sends one command line and prints its reply; `arm`,
// `counted`, `killed`, `held` and `release` drive the kill-after helper. F is the tests' time
// factor (TestTime.h), set before them.
const char kFunctions[] = R"sh(
R=$TAVRIN_HOST_ROOT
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
arm() { : >"$R/kill-after.runs"; echo "$*" >"$R/kill-after"; }
counted() { rm -f "$R/kill-after"; m "runs $(wc -l <"$R/kill-after.runs")"; }
alive() {
    local s
    s=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    s=${s##*) }
    [ "${s%% *}" != Z ]
}
# The run the kill came after, or nothing when the daemon was not killed.
killed() {
    if [ -e "$R/kill-after" ] || alive "$(cat "$R/tavrin.pid")"; then
        rm -f "$R/kill-after"
        m killed
        return
    fi
    m "killed $(tail -n 1 "$R/kill-after.runs")"
}
# Waits until the held run is waiting (at most 20 s, scaled) and names it.
held() {
    for _ in $(seq $((400 * F))); do
        if [ -s "$R/kill-after.held" ]; then
            m "killed $(tail -n 1 "$R/kill-after.runs")"
            return
        fi
        sleep 0.05
    done
    m killed
}
# Lets the held run go on, if it still can, and waits until it has ended (at most 20 s, scaled).
release() {
    local pid
    pid=$(cat "$R/kill-after.held")
    touch "$R/kill-after.release"
    for _ in $(seq $((400 * F))); do alive "$pid" || return 0; sleep 0.05; done
}
)sh";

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

// What the scripts of a cell printed: its snapshots by name, the replies of its calls in order
// (tavrinctl's exit codes: 0 true, 1 false, 2 no call made), the runs counted, and the run each
// kill came after ("" when there was no kill).
struct Printed {
    std::map<std::string, Snapshot> snaps;
    std::vector<int> replies;
    std::vector<int> counted;
    Lines killed;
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

// Runs |script| on the device after kFunctions, in one shell, and adds what it printed to
// |printed|. False when the script failed.
bool runScript(const Sandbox& sb, const std::string& script, Printed* printed) {
    RunResult out = sb.run("F=" + std::to_string(test::scaledSeconds(1)) + kFunctions + script);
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
        auto value = [&](const char* key) -> const char* {
            size_t n = strlen(key);
            if (marker.compare(0, n, key) != 0) return nullptr;
            return marker.size() == n ? "" : marker[n] == ' ' ? marker.c_str() + n + 1 : nullptr;
        };
        if (const char* name = value("snap")) {
            snap = &printed->snaps[name];
            snap->ok = true;
            part.clear();
            continue;
        }
        if (const char* code = value("reply")) {
            printed->replies.push_back(atoi(code));
        } else if (const char* runs = value("runs")) {
            printed->counted.push_back(atoi(runs));
        } else if (const char* run = value("killed")) {
            printed->killed.push_back(run);
        } else {
            part = marker;
            continue;
        }
        snap = nullptr;
    }
    return out.exitCode == 0;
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
    Column column;
    int k;  // 0: no kill (the runs counted)
};

struct Outcome {
    std::string failure;  // the harness could not play the cell
    std::string killedRun;
    int runsCounted = -1;
    Snapshot fresh, prepared, restarted, end, removed;
    std::vector<int> replies;  // of the lines after the last restart: tavrinctl's exit codes
};

std::string calls(const Lines& lines) {
    std::string script;
    for (const std::string& line : lines) script += "call " + line + "\n";
    return script;
}

// What the cell's scripts do on the device, cut where the daemon is restarted.
std::vector<std::string> scriptsOf(const Row& row, const Cell& cell, const Lines& removal) {
    const Lines set = {row.set};
    Lines setAndClear = set;
    setAndClear.insert(setAndClear.end(), row.clear.begin(), row.clear.end());
    // The armed part: |lines| with the kill after run k, or their runs counted.
    auto armed = [&](const Lines& lines) {
        return "arm " + std::to_string(cell.k == 0 ? 1000 : cell.k) + "\n" + calls(lines) +
               (cell.k == 0 ? "counted\n" : "killed\n");
    };
    std::string first;
    for (const std::string& cmd : row.prepare) first += cmd + " || exit 1\n";
    first += "snap fresh\n" + calls(row.setup) + "snap prepared\n";
    std::vector<std::string> scripts;
    Lines next = row.clear;  // what the caller sends after the last restart
    switch (cell.column) {
        case Column::kA:
            scripts = {first + armed(set)};
            break;
        case Column::kB:
            scripts = {first + armed(set)};
            next = setAndClear;
            break;
        case Column::kC:
            scripts = {first + calls(set) + armed(row.clear)};
            break;
        case Column::kD:
            scripts = {first + calls(set), armed(set)};
            break;
        case Column::kE:
            scripts = {first + calls(set), calls(set) + armed(row.clear)};
            break;
        case Column::kTwoRestarts:
            scripts = {first + calls(set), ""};
            break;
        case Column::kHeld:
            // The set goes in the background: it is answered only when the daemon has died.
            scripts = {first + "arm hold " + std::to_string(row.runs.set) + "\n" + "tavrinctl " +
                       row.set + " >/dev/null 2>&1 &\nheld\n"};
            break;
    }
    std::string last = "snap restarted\n" + calls(next);
    if (cell.column == Column::kHeld) last += "release\n";
    last += "snap end\n";
    if (!removal.empty()) last += calls(removal) + "snap removed\n";
    scripts.push_back(last);
    return scripts;
}

// How the cell's runs were armed: counted, killed after one, or neither.
enum class Armed { kNone, kCounted, kKilled };

// Plays |body| in a sandbox of its own: |body| gives what failed, or nothing. A failure comes
// with the daemon's log.
Outcome inSandbox(const std::function<std::string(Sandbox&, Outcome*)>& body) {
    Outcome o;
    Sandbox sb;
    if (!sb.ok()) {
        o.failure = sb.error();
        return o;
    }
    std::string failure = body(sb, &o);
    if (!failure.empty()) {
        o.failure = failure + "\n" + sb.log();
    } else if (!sb.down()) {
        o.failure = "the sandbox did not come down";
    }
    return o;
}

// Takes the snapshots of |printed| into |o|, with the runs counted or the run the kill came
// after; what is missing, or nothing.
std::string takeOutcome(const Printed& printed, Armed armed, bool removal, Outcome* o) {
    auto snap = [&](const char* name) {
        auto it = printed.snaps.find(name);
        return it == printed.snaps.end() ? Snapshot{} : it->second;
    };
    o->fresh = snap("fresh");
    o->prepared = snap("prepared");
    o->restarted = snap("restarted");
    o->end = snap("end");
    o->removed = snap("removed");
    if (!o->fresh.ok || !o->prepared.ok || !o->restarted.ok || !o->end.ok ||
        (removal && !o->removed.ok)) {
        return "a snapshot is missing";
    }
    if (armed == Armed::kCounted) {
        if (printed.counted.size() != 1) return "the runs were not counted";
        o->runsCounted = printed.counted[0];
    } else if (armed == Armed::kKilled) {
        if (printed.killed.size() != 1 || printed.killed[0].empty()) return "no kill";
        o->killedRun = printed.killed[0];
    }
    return "";
}

// Plays one cell: each script, with a restart between two.
Outcome play(const Row& row, const Cell& cell, const Lines& removal) {
    test::noteContext(std::string(row.name) + " " + columnName(cell.column) +
                      (cell.k == 0 ? "" : ", kill after run " + std::to_string(cell.k)));
    return inSandbox([&](Sandbox& sb, Outcome* o) -> std::string {
        std::vector<std::string> scripts = scriptsOf(row, cell, removal);
        Printed printed;
        size_t lastReplies = 0;
        for (size_t i = 0; i < scripts.size(); ++i) {
            if (i > 0 && !sb.restart()) return "no restart";
            lastReplies = printed.replies.size();
            if (!runScript(sb, scripts[i], &printed)) return "the device's script failed";
        }
        if (printed.replies.size() < row.setup.size()) return "a call is missing";
        for (size_t i = 0; i < row.setup.size(); ++i) {
            if (printed.replies[i] != 0) return "setup failed: " + row.setup[i];
        }
        o->replies.assign(printed.replies.begin() + lastReplies,
                          printed.replies.end() - removal.size());
        bool counted =
                cell.k == 0 && cell.column != Column::kTwoRestarts && cell.column != Column::kHeld;
        bool killed = cell.k != 0 || cell.column == Column::kHeld;
        return takeOutcome(printed,
                           counted  ? Armed::kCounted
                           : killed ? Armed::kKilled
                                    : Armed::kNone,
                           !removal.empty(), o);
    });
}

// Empty when |state| is |fresh|, in order too: the platform's rules must come back where they
// were. Otherwise what differs.
std::string differs(const Lines& fresh, const Lines& state) {
    if (state == fresh) return "";
    return "added: " + ::testing::PrintToString(minus(state, fresh)) +
           "\nremoved: " + ::testing::PrintToString(minus(fresh, state));
}

// Empty when the end of |o| is a fresh device's state with exactly |residue| beside it, and its
// removal left a fresh device; otherwise what differs. |setRules|: the rules a whole set adds.
std::string checkResidue(Residue residue, const Outcome& o, const Lines& setRules) {
    Lines added = minus(o.end.lines, o.fresh.lines);
    Lines removed = minus(o.fresh.lines, o.end.lines);
    auto describe = [&](const std::string& what) {
        return what + "\nadded: " + ::testing::PrintToString(added) +
               "\nremoved: " + ::testing::PrintToString(removed);
    };
    if (residue == Residue::kNone) {
        std::string diff = differs(o.fresh.lines, o.end.lines);
        return diff.empty() ? "" : "not a fresh device's state\n" + diff;
    }
    if (!removed.empty()) return describe("the fresh device's state lost lines");
    if (residue == Residue::kIfbRoot) {
        bool root = false;
        for (const std::string& line : added) {
            if (line.rfind("tc ifb0: ", 0) != 0) return describe("more than ifb0's qdisc");
            root = root || line.rfind("tc ifb0: qdisc htb 1: root", 0) == 0;
        }
        if (!root) return describe("no ifb0 root qdisc");
    } else {
        if (added.empty()) return describe("no copy stayed");
        if (!minus(added, setRules).empty()) {
            return describe("not copies of the set's rules " + ::testing::PrintToString(setRules));
        }
    }
    std::string diff = differs(o.fresh.lines, o.removed.lines);
    return diff.empty() ? "" : "its removal did not leave a fresh device\n" + diff;
}

std::string reply(int code) {
    return code == 0 ? "true" : code == 1 ? "false" : "no call";
}

const char kTableHeader[] =
        "| Row | Column | Kill after run | The restart found | Replies | Left at the end |\n"
        "|---|---|---|---|---|---|\n";

// "iptables -t filter ...": the run as the daemon asked for it.
std::string runText(std::string run) {
    for (const std::string& noise : {std::string("-wrapper-1.0"), std::string(" -w")}) {
        size_t at = run.find(noise);
        if (at != std::string::npos &&
            (noise != " -w" || at + 3 == run.size() || run[at + 3] == ' ')) {
            run.erase(at, noise.size());
        }
    }
    return run;
}

// One table row: the cell, what the last restart found beside the state before the set, the
// replies of what was sent then, and what stayed beside a fresh device's state.
std::string tableRow(const std::string& name, const std::string& column, const Cell& cell,
                     const Outcome& o) {
    std::string replies;
    for (int code : o.replies) replies += (replies.empty() ? "" : ", ") + reply(code);
    std::string run = o.killedRun.empty() ? "none"
                      : cell.k == 0       ? "held: " + runText(o.killedRun)
                                          : std::to_string(cell.k) + ": " + runText(o.killedRun);
    return "| " + name + " | " + column + " | " + run + " | " +
           summary(o.prepared.lines, o.restarted.lines) + " | " + replies + " | " +
           summary(o.fresh.lines, o.end.lines) + " |";
}

// The processors this process may run on (taskset's, as nproc counts them).
size_t processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

// Plays |cells| on as many threads as ctest counts this test's processors
// (tests/robustness/CMakeLists.txt), and never more than there are.
template <typename Play>
std::vector<Outcome> playAll(const std::vector<Cell>& cells, Play playOne) {
    std::vector<Outcome> outcomes(cells.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    const size_t workers = std::min<size_t>(TAVRIN_KILL_MATRIX_WORKERS, processors());
    for (size_t w = 0; w < std::min(workers, cells.size()); ++w) {
        pool.emplace_back([&] {
            for (size_t i; (i = next++) < cells.size();) outcomes[i] = playOne(cells[i]);
        });
    }
    for (std::thread& t : pool) t.join();
    return outcomes;
}

// The residue a cell must leave.
Residue expectedResidue(const Row& row, const Cell& cell) {
    switch (cell.column) {
        case Column::kTwoRestarts:
            return row.residue(Column::kA, row.runs.set);
        // The held run never lands: as a kill after the run before it.
        case Column::kHeld:
            return row.runs.set > 1 ? row.residue(Column::kA, row.runs.set - 1) : Residue::kNone;
        default:
            return row.residue(cell.column, cell.k == 0 ? runsOf(row.runs, cell.column) : cell.k);
    }
}

Lines removalOf(const Row& row, Residue residue) {
    if (residue == Residue::kNone) return {};
    const std::string& command = kResidues.at(residue).removal;
    return command.empty() ? row.clear : Lines{command};
}

// TAVRIN_KILL_MATRIX=subset (the sanitizer runs of .ci/run, where each cell is slower): of
// each row, the cell that counts the runs, one kill of the set and one of its clear (each at its
// middle run) and the held run; of the start-up, the count, its first, middle and last run. The
// plain run plays every cell.
bool subset() {
    const char* which = getenv("TAVRIN_KILL_MATRIX");
    return which != nullptr && strcmp(which, "subset") == 0;
}

std::vector<Cell> cellsToPlay(const Row& row) {
    if (subset()) {
        return {{Column::kA, 0},
                {Column::kA, (row.runs.set + 1) / 2},
                {Column::kC, (row.runs.clear + 1) / 2},
                {Column::kHeld, 0}};
    }
    std::vector<Cell> cells;
    for (Column column : kKillColumns) {
        for (int k = 0; k <= runsOf(row.runs, column); ++k) cells.push_back({column, k});
    }
    cells.push_back({Column::kTwoRestarts, 0});
    cells.push_back({Column::kHeld, 0});
    return cells;
}

class KillMatrixTest : public SandboxTest, public ::testing::WithParamInterface<Row> {};

TEST_P(KillMatrixTest, EveryKillLeavesAFreshDeviceOrAListedResidue) {
    const Row& row = GetParam();
    const std::vector<Cell> cells = cellsToPlay(row);
    std::vector<Outcome> outcomes = playAll(cells, [&](const Cell& cell) {
        return play(row, cell, removalOf(row, expectedResidue(row, cell)));
    });

    // The rules a whole set adds: what the idle restart of (a) found.
    Lines setRules;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (cells[i].column == Column::kA && cells[i].k == 0) {
            for (const std::string& line :
                 minus(outcomes[i].restarted.lines, outcomes[i].prepared.lines)) {
                if (isRuleLine(line)) setRules.push_back(line);
            }
        }
    }
    std::string table;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Cell& cell = cells[i];
        const Outcome& o = outcomes[i];
        SCOPED_TRACE(std::string(row.name) + " " + columnName(cell.column) +
                     (cell.k == 0 ? "" : ", kill after run " + std::to_string(cell.k)));
        ASSERT_EQ(o.failure, "");
        if (cell.k == 0 && o.runsCounted >= 0) {
            EXPECT_EQ(o.runsCounted, runsOf(row.runs, cell.column)) << "the row's run count";
        }
        Residue residue = expectedResidue(row, cell);
        EXPECT_EQ(checkResidue(residue, o, setRules), "")
                << "expected: "
                << (residue == Residue::kNone ? "none" : kResidues.at(residue).name);
        table += tableRow(row.name, columnName(cell.column), cell, o) + "\n";
    }
    std::cout << kTableHeader << table;
}

INSTANTIATE_TEST_SUITE_P(Rows, KillMatrixTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name);
                         });

// ---- a kill at each run of the start-up ----

// The device in test mode with both filters and with IPsec forwarding on, when its daemon is
// restarted and killed after run k of the new process's start-up, then started again. The
// caller's clears then leave a fresh device whatever k was.
const Lines kStartupSetup = {fw("set_volte_nsiot_firewall ccmni1"), fw("set_nsiot_firewall"),
                             kForward};
const Lines kStartupClears = {fw("clear_nsiot_firewall"), fw("clear_volte_nsiot_firewall ccmni1"),
                              kUnforward};
// The hook chain's set-up (10 runs), then oem_data rebuilt (6).
constexpr int kStartupRuns = 16;

Outcome playStartup(int k) {
    test::noteContext("start-up killed after run " + std::to_string(k));
    return inSandbox([k](Sandbox& sb, Outcome* o) -> std::string {
        Printed printed;
        std::string first = "ip link set ccmni0 up || exit 1\nsnap fresh\n" + calls(kStartupSetup) +
                            "snap prepared\narm " + std::to_string(k == 0 ? 1000 : k) + "\n";
        if (!runScript(sb, first, &printed)) return "the device's script failed";
        if (printed.replies != std::vector<int>(kStartupSetup.size(), 0)) return "setup failed";
        // Killed, the new daemon never serves, and the restart says so.
        std::string err;
        if (sb.restart(&err) != (k == 0)) return "the restart: " + err;
        if (!runScript(sb, k == 0 ? "counted\n" : "killed\n", &printed)) return "no count";
        if (k != 0 && !sb.restart()) return "no restart";
        if (!runScript(sb, "snap restarted\n" + calls(kStartupClears) + "snap end\n", &printed)) {
            return "the device's script failed";
        }
        o->replies.assign(printed.replies.end() - kStartupClears.size(), printed.replies.end());
        return takeOutcome(printed, k == 0 ? Armed::kCounted : Armed::kKilled, false, o);
    });
}

class KillMatrixStartupTest : public SandboxTest {};

TEST_F(KillMatrixStartupTest, TheClearsLeaveAFreshDeviceAfterAKillAtEachRun) {
    std::vector<Cell> cells;
    for (int k = 0; k <= kStartupRuns; ++k) {
        if (!subset() || k <= 1 || k == kStartupRuns / 2 || k == kStartupRuns) {
            cells.push_back({Column::kA, k});
        }
    }
    std::vector<Outcome> outcomes =
            playAll(cells, [](const Cell& cell) { return playStartup(cell.k); });
    std::string table;
    for (size_t i = 0; i < cells.size(); ++i) {
        const Outcome& o = outcomes[i];
        SCOPED_TRACE("start-up killed after run " + std::to_string(cells[i].k));
        ASSERT_EQ(o.failure, "");
        if (cells[i].k == 0) {
            EXPECT_EQ(o.runsCounted, kStartupRuns);
        }
        EXPECT_EQ(differs(o.fresh.lines, o.end.lines), "");
        table += tableRow("Startup", "start-up killed; clears", cells[i], o) + "\n";
    }
    std::cout << kTableHeader << table;
}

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
std::string leaves(const Row& row, Column column) {
    const int runs = runsOf(row.runs, column);
    std::map<Residue, std::vector<int>> after;
    for (int k = 1; k <= runs; ++k) {
        Residue r = row.residue(column, k);
        if (r != Residue::kNone) after[r].push_back(k);
    }
    std::string text;
    for (const auto& [residue, ks] : after) {
        std::string when = static_cast<int>(ks.size()) == runs ? "every run"
                           : ks.size() == 1                    ? "run " + ranges(ks)
                                                               : "runs " + ranges(ks);
        // The cell with no kill comes after the last run.
        if (ks.back() == runs) when += " and none";
        text += (text.empty() ? "" : "; ") + kResidues.at(residue).name + " after " + when;
    }
    return text.empty() ? "nothing" : text;
}

std::string code(const Lines& lines) {
    std::string text;
    for (const std::string& line : lines) text += (text.empty() ? "`" : ", `") + line + "`";
    return text;
}

// "9, 6": the set's and the clear's runs, and after a restart theirs again where they differ.
std::string runsText(const Runs& runs) {
    std::string text = std::to_string(runs.set) + ", " + std::to_string(runs.clear);
    if (runs.setAgain != runs.set || runs.clearAgain != runs.clear) {
        text += " (again: " + std::to_string(runs.setAgain) + ", " +
                std::to_string(runs.clearAgain) + ")";
    }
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

// The cells of a Markdown table row.
Lines cellsOf(const std::string& line) {
    Lines cells;
    for (size_t at = 1; at < line.size();) {
        size_t bar = line.find(" |", at);
        if (bar == std::string::npos) break;
        cells.push_back(trim(line.substr(at, bar - at)));
        at = bar + 2;
    }
    return cells;
}

// The document's matrix table is this table's, and its residue table names exactly the residues
// the matrix allows, each with the command that removes it.
TEST(KillMatrixDoc, ListsEachRowAndEachResidue) {
    std::string table;
    std::set<Residue> used;
    for (const Row& row : kRows) {
        std::string set = "`" + row.set + "`";
        if (!row.setup.empty()) set += " after " + code(row.setup);
        table += "| " + std::string(row.title) + " | " + set + " | " + code(row.clear) + " | " +
                 runsText(row.runs) + " |";
        for (Column column : kKillColumns) {
            table += " " + leaves(row, column) + " |";
            for (int k = 1; k <= runsOf(row.runs, column); ++k) {
                Residue r = row.residue(column, k);
                if (r != Residue::kNone) used.insert(r);
            }
        }
        table += "\n";
    }
    std::string documented;
    for (const std::string& line :
         docTable("| Command | Set | Clear | Runs | (a) | (b) | (c) | (d) | (e) |")) {
        documented += line + "\n";
    }
    EXPECT_EQ(documented, table) << "docs/ANDROID.md's kill matrix table should read:\n" << table;

    std::map<std::string, std::string> listed;  // name: how it is removed
    for (const std::string& line :
         docTable("| Residue | After | Why the daemon cannot tell it from live state | "
                  "Removed by |")) {
        Lines cells = cellsOf(line);
        if (cells.size() == 4) listed[cells[0]] = cells[3];
    }
    std::set<std::string> names;
    for (Residue r : used) {
        const ResidueInfo& info = kResidues.at(r);
        names.insert(info.name);
        const std::string removal = info.removal.empty()
                                            ? "the clear once more"
                                            : "`" + info.removal.substr(sizeof("tavrin")) + "`";
        EXPECT_THAT(listed[info.name], ::testing::HasSubstr(removal)) << info.name;
    }
    std::set<std::string> listedNames;
    for (const auto& [name, removal] : listed) listedNames.insert(name);
    EXPECT_EQ(names, listedNames);
}

}  // namespace
}  // namespace android::tavrin
