/*
 * Priority marking and booster groups, called on the controller directly: the counter and
 * ACK-priority switch machine, the five-tuple rules of both paths, and the exact log lines.
 *
 * The counters are process-wide and have no reset of their own, so every test first drives all
 * ten back to 0 with the clear-all operations. The counters themselves are file-local; a case
 * pins their values through what they decide: the switch calls, whether a group chain is created
 * or torn down, and which group chains a flush links again.
 */
#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "FakePlatform.h"
#include "FirewallController.h"
#include "PriorityEvents.h"

namespace android {
namespace tavrin {
namespace testing {
namespace {

using testing::ExecResult;
using testing::exitStatus;
using testing::FakePlatformTest;
using namespace testing;  // the expected events

using Op = std::function<int(FirewallController&)>;

// The uid rules of the plain path carry the same mark as booster group 1, 0x80000000. The chain
// tells them apart: oem_priou here, oem_priou_1 for the group.
Events prioUidSet(const std::string& uid) {
    return v4v6(uidRule("-I", "oem_priou", uid, "0x80000000"));
}
// Spelled out instead of built with uidRule because events are compared as exact text, and the
// plain clear names the operation and chain before "-t filter". The group clears further down do
// use uidRule with "-D".
Events prioUidClear(const std::string& uid) {
    return v4v6("-D oem_priou -t filter -m owner --uid-owner " + uid +
                " -j MARK --or-mark 0x80000000");
}
// Ends at the mark on purpose: each use appends the value it expects. The clear below is complete,
// because its mark is part of the rule text that "-D" has to repeat.
const std::string kPrioToup = "-t filter -I oem_priot -p tcp --dport 443 -j MARK --or-mark ";
const std::string kPrioToupClear =
        "-t filter -D oem_priot -p tcp --dport 443 -j MARK --or-mark 0x80000000";

// The helpers from here on build calls instead of making them, so the tables can hold them as data
// and the test can run them later on its own controller. The uid is captured by value, as the
// helper's argument is gone by then.
Op setUid(int uid) {
    return [uid](FirewallController& fc) { return fc.setpriorityuid(uid); };
}
Op clearUid(int uid) {
    return [uid](FirewallController& fc) { return fc.clearpriorityuid(uid); };
}
Op clearUidAll() {
    return [](FirewallController& fc) { return fc.clearpriorityuidall(); };
}
Op clearToupAll() {
    return [](FirewallController& fc) { return fc.clearprioritytoupall(); };
}
// A plain five-tuple rule: TCP to port 443.
Op setToup() {
    return [](FirewallController& fc) {
        // The plain path takes source address, source port, destination address, destination port,
        // protocol. The booster calls take both addresses first and then both ports, so arguments
        // cannot be copied from one path to the other.
        return fc.setprioritytoup("none", "none", "none", "443", "tcp");
    };
}
Op clearToup() {
    return [](FirewallController& fc) {
        return fc.clearprioritytoup("none", "none", "none", "443", "tcp");
    };
}
Op setToupArgs(const char* sip, const char* sport, const char* dip, const char* dport,
               const char* proto) {
    // This copies the pointers, not the text they point to. The strings must outlive the Op, which
    // string literals do.
    return [=](FirewallController& fc) {
        return fc.setprioritytoup(sip, sport, dip, dport, proto);
    };
}
Op groupUid(int group, bool set, const char* uid) {
    // The booster entry points return true for a failure, so 1 in the tables means failed and 0
    // means success, in line with the int results of the plain path.
    return [=](FirewallController& fc) { return fc.boosterConfigByUid(group, set, uid) ? 1 : 0; };
}
// A group five-tuple rule: TCP to port 443, or five null words (the group's clear-all when
// |set| is false).
Op groupToup(int group, bool set) {
    return [=](FirewallController& fc) {
        // The booster order is source address, destination address, source port, destination port,
        // protocol. With three "none" words in a row the difference from setprioritytoup does not
        // show here.
        return fc.boosterConfigByFTup(group, set, "none", "none", "none", "443", "tcp") ? 1 : 0;
    };
}
// The pointers are null, not the word "none". Five "none" words with |set| false are an ordinary
// clear of one rule, which the worker then refuses; five nulls with |set| false clear the whole
// group.
Op groupToupNulls(int group, bool set) {
    return [=](FirewallController& fc) {
        return fc.boosterConfigByFTup(group, set, nullptr, nullptr, nullptr, nullptr, nullptr) ? 1
                                                                                               : 0;
    };
}
// Repeats one call as a single step, so the step's expected events are those of all repetitions in
// a row. The results are ORed without stopping early: 0 means that every call returned 0, and all
// |n| calls are counted even if one fails.
Op times(int n, Op op) {
    return [=](FirewallController& fc) {
        int res = 0;
        for (int i = 0; i < n; ++i) res |= op(fc);
        return res;
    };
}

// Gives each test a controller whose counters are at 0 and an empty event list. The base SetUp has
// to run first, since resetting the counters already makes runs on the fake platform.
class PriorityTest : public FakePlatformTest {
protected:
    void SetUp() override {
        FakePlatformTest::SetUp();
        resetPriorityCounters(fc);
        // Drops the runs and switch calls that the counter reset has just made. Without this they
        // would stand in front of the first events a test compares.
        fake().reset();
    }
    // Other suites share the process: leave them the start state.
    void TearDown() override { resetPriorityCounters(fc); }

    // Runs whose line contains |pattern| exit with status 1; all others succeed.
    void failRunsWith(const std::string& pattern) {
        // The pattern is captured by value because the handler is called long after this helper
        // has returned.
        fake().execHandler = [pattern](const std::vector<std::string>& argv) -> ExecResult {
            std::string line;
            // Words are joined with single spaces, so a pattern may span words, as "-F oem_priou"
            // does. It is a plain substring match: "-F oem_priou" would also hit a flush of
            // oem_priou_2, and "_1" hits each run that names a group 1 chain.
            for (const auto& w : argv) line += w + " ";
            // The first field stays 0 in either case; the failure is carried by the exit status in
            // the second.
            return {0, line.find(pattern) != std::string::npos ? exitStatus(1) : 0};
        };
    }

    // One controller serves the whole test, but the counters do not live in it: a fresh controller
    // would still see the counts left by an earlier one.
    FirewallController fc;
};

// One step of a sequence: the call, its result (a bool result as 1 or 0), and the switch calls
// and runs it makes, in order. Runs matching |failing| exit with status 1.
struct Step {
    Op op;
    int result;
    // Compared as one list, so the place of a switch call among the runs matters. A first set
    // expects ack(0) before its runs, and a last clear expects ack(1) before its runs.
    Events events;
    // Empty means that no failure is installed, and the step's runs succeed.
    std::string failing = {};
};

// A sequence is independent of its neighbours, as the counters are reset before it. Its steps are
// not: each one starts from the counters the previous step left, so inserting, removing or
// reordering a step changes what the later ones must expect.
struct Sequence {
    const char* name;
    Op prepare;  // brings the counters to the state under test; its runs are not checked
    // Steps are reported from 1 in failure messages, in the order listed here.
    std::vector<Step> steps;
};

// Must stay above kSequences. Globals of one source file are initialised from top to bottom, and
// the table builds its strings from these two.
const std::string kG2 = "oem_priou_2";
// The mark halves with each group: 0x80000000 for group 1, 0x40000000 for 2, 0x20000000 for 3 and
// 0x10000000 for 4.
const std::string kMark2 = "0x40000000";

// Reading the repeated ack(1) in the last sequence: the set for group 3 meets a total of 98 + 1 +
// 1 = 100. The two flushes take away the 98, leaving uid group 1 and five-tuple group 2 with one
// each. Clearing uid group 1 brings the total to 1, so there is no call yet. Clearing five-tuple
// group 2 brings it to 0, and that clear-all and the four after it each announce 1 again, because
// the call depends on the total being 0 and not on a change: five calls in all.
const Sequence kSequences[] =
        {
                {"uid rules count up and back to idle",
                 nullptr,
                 {
                         {setUid(100), 0, cat({ack(0), prioUidSet("100")})},
                         // Duplicates are not detected: an identical second rule, no switch call.
                         {setUid(100), 0, prioUidSet("100")},
                         {clearUid(100), 0, prioUidClear("100")},
                         {clearUid(100), 0, cat({ack(1), prioUidClear("100")})},
                 }},
                {"clear below zero, then a set restarts the counter from 0",
                 nullptr,
                 {
                         {clearUid(100), 1, cat({ack(1), prioUidClear("100")}), "-D oem_priou"},
                         {setUid(100), 0, cat({ack(0), prioUidSet("100")})},
                         // The group keeps the total above 0 once prio_cnt_u is back at 0.
                         {groupUid(2, true, "7"), 0,
                          cat({openChain("oem_priou", kG2),
                               v4v6(uidRule("-I", kG2, "7", kMark2))})},
                         {clearUid(100), 0, prioUidClear("100")},
                         {groupUid(2, false, "7"), 0, cat({ack(1), dropChain("oem_priou", kG2)})},
                 }},
                {"five-tuple rules share the switch with uid rules",
                 nullptr,
                 {
                         {setToup(), 0, cat({ack(0), v4v6(kPrioToup + "0x80000000")})},
                         {setUid(1), 0, prioUidSet("1")},
                         {clearToup(), 0, v4v6(kPrioToupClear)},
                         {clearUid(1), 0, cat({ack(1), prioUidClear("1")})},
                 }},
                {"a refused five-tuple still counts",
                 nullptr,
                 {
                         {setToupArgs("none", "none", "none", "none", "none"), -1, ack(0)},
                         {setToupArgs("10.0.0.1", "none", "fe80::1", "none", "tcp"), -2, {}},
                         {setToupArgs("none", "80", "none", "none", "none"), 0, {}},
                         // Three sets counted: only the third clear goes idle.
                         {times(2, clearToup()), 0,
                          cat({v4v6(kPrioToupClear), v4v6(kPrioToupClear)})},
                         {clearToup(), 0, cat({ack(1), v4v6(kPrioToupClear)})},
                 }},
                {"uid group: created on the first set, deleted with the last clear",
                 nullptr,
                 {
                         {groupUid(2, true, "100"), 0,
                          cat({ack(0), openChain("oem_priou", kG2),
                               v4v6(uidRule("-I", kG2, "100", kMark2))})},
                         {groupUid(2, true, "101"), 0, v4v6(uidRule("-I", kG2, "101", kMark2))},
                         {groupUid(2, false, "100"), 0, v4v6(uidRule("-D", kG2, "100", kMark2))},
                         // The last clear takes the chain, not the uid's own rule.
                         {groupUid(2, false, "101"), 0, cat({ack(1), dropChain("oem_priou", kG2)})},
                 }},
                {"uid group: clear-all with uid -1 at any count",
                 times(3, groupUid(2, true, "100")),
                 {
                         {groupUid(2, false, "-1"), 0, cat({ack(1), dropChain("oem_priou", kG2)})},
                         {groupUid(2, true, "100"), 0,
                          cat({ack(0), openChain("oem_priou", kG2),
                               v4v6(uidRule("-I", kG2, "100", kMark2))})},
                 }},
                {"uid group: a clear from idle is the error? clear",
                 nullptr,
                 {
                         {groupUid(2, false, "100"), 1, cat({ack(1), dropChain("oem_priou", kG2)}),
                          "oem_priou_2"},
                         // The counter went back to 0, not -1: the next set creates the chain.
                         {groupUid(2, true, "100"), 0,
                          cat({ack(0), openChain("oem_priou", kG2),
                               v4v6(uidRule("-I", kG2, "100", kMark2))})},
                 }},
                {"uid group: clears beyond zero while other rules are counted",
                 times(3, setUid(1)),
                 {
                         // prio_cnt_u 3 keeps the total above 0: no error? line, the entry stays at
                         // -1.
                         {groupUid(2, false, "100"), 1, v4v6(uidRule("-D", kG2, "100", kMark2)),
                          "oem_priou_2"},
                         // At -1 the set does not create the chain; its insert fails.
                         {groupUid(2, true, "100"), 1, v4v6(uidRule("-I", kG2, "100", kMark2)),
                          "oem_priou_2"},
                         // Now at 0: created.
                         {groupUid(2, true, "100"), 0,
                          cat({openChain("oem_priou", kG2),
                               v4v6(uidRule("-I", kG2, "100", kMark2))})},
                 }},
                {"five-tuple group: a clear of one rule, then the last, then error? from idle",
                 times(2, groupToup(4, true)),
                 {
                         {groupToup(4, false), 0,
                          v4v6("-t filter -D oem_priot_4 -p tcp --dport 443 -j MARK "
                               "--or-mark 0x10000000")},
                         {groupToup(4, false), 0,
                          cat({ack(1), dropChain("oem_priot", "oem_priot_4")})},
                         {groupToup(4, false), 1,
                          cat({ack(1), dropChain("oem_priot", "oem_priot_4")}), "oem_priot_4"},
                         {groupToupNulls(4, false), 0,
                          cat({ack(1), dropChain("oem_priot", "oem_priot_4")})},
                 }},
                {"the clear-all words are ordinary arguments of a set",
                 nullptr,
                 {
                         // The uid "-1" goes to the tool like any uid.
                         {groupUid(1, true, "-1"), 0,
                          cat({ack(0), openChain("oem_priou", "oem_priou_1"),
                               v4v6(uidRule("-I", "oem_priou_1", "-1", "0x80000000"))})},
                         // Five null words: the group is opened and counted, the rule refused.
                         {groupToupNulls(2, true), 1, openChain("oem_priot", "oem_priot_2")},
                         // Counted, so the next set finds its chain in place.
                         {groupToup(2, true), 0,
                          v4v6("-t filter -I oem_priot_2 -p tcp --dport 443 -j MARK "
                               "--or-mark 0x40000000")},
                 }},
                {"flushes link again every active group chain and OR all runs",
                 [](FirewallController& fc) {
                     // Group 2 gets two rules and group 4 one, while 1 and 3 stay idle. The flush
                     // must therefore link exactly 2 and 4 again, and the clears that follow can
                     // tell the counts 2 and 1 apart.
                     groupUid(2, true, "1")(fc);
                     groupUid(2, true, "2")(fc);
                     groupUid(4, true, "3")(fc);
                     // The only plain uid rule. Clearing it takes the total from 4 to 3, which is
                     // why the clear-all step expects no ack(1).
                     return setUid(9)(fc);
                 },
                 {
                         // The flush fails, the appends succeed: still a failure.
                         {clearUidAll(), 1,
                          cat({v4v6("-F oem_priou -t filter"),
                               v4v6("-t filter -A oem_priou -j oem_priou_2"),
                               v4v6("-t filter -A oem_priou -j oem_priou_4")}),
                          "-F oem_priou"},
                         // The groups were untouched: 2 still needs two clears, 4 one.
                         {groupUid(2, false, "1"), 0, v4v6(uidRule("-D", kG2, "1", kMark2))},
                         {groupUid(4, false, "3"), 0, dropChain("oem_priou", "oem_priou_4")},
                         {groupUid(2, false, "2"), 0, cat({ack(1), dropChain("oem_priou", kG2)})},
                         {clearToupAll(), 0, cat({ack(1), v4v6("-F oem_priot -t filter")})},
                 }},
                {"the reset at a total of 100",
                 times(98, setUid(100)),
                 {
                         {groupUid(1, true, "7"), 0,
                          cat({openChain("oem_priou", "oem_priou_1"),
                               v4v6(uidRule("-I", "oem_priou_1", "7", "0x80000000"))})},
                         // At 99 still no reset; the total is now 100.
                         {groupToup(2, true), 0,
                          cat({openChain("oem_priot", "oem_priot_2"),
                               v4v6("-t filter -I oem_priot_2 -p tcp --dport 443 -j MARK "
                                    "--or-mark 0x40000000")})},
                         {groupUid(3, true, "200"), 0,
                          cat({v4v6("-F oem_priou -t filter"),
                               v4v6("-t filter -A oem_priou -j oem_priou_1"),
                               v4v6("-F oem_priot -t filter"),
                               v4v6("-t filter -A oem_priot -j oem_priot_2"),
                               dropChain("oem_priou", "oem_priou_1"),
                               dropChain("oem_priot", "oem_priot_1"),
                               dropChain("oem_priou", "oem_priou_2"), ack(1),
                               dropChain("oem_priot", "oem_priot_2"), ack(1),
                               dropChain("oem_priou", "oem_priou_3"), ack(1),
                               dropChain("oem_priot", "oem_priot_3"), ack(1),
                               dropChain("oem_priou", "oem_priou_4"), ack(1),
                               dropChain("oem_priot", "oem_priot_4"),
                               // The request itself, from all counters at 0.
                               ack(0), openChain("oem_priou", "oem_priou_3"),
                               v4v6(uidRule("-I", "oem_priou_3", "200", "0x20000000"))})},
                         // Only group 3 is counted now.
                         {groupUid(3, false, "200"), 0,
                          cat({ack(1), dropChain("oem_priou", "oem_priou_3")})},
                 }},
};

// Runs the table above. The checks are EXPECTs, so a sequence goes on after a wrong step; as the
// counters may then be off, the first failing step of a sequence is the one to look at.
TEST_F(PriorityTest, CounterAndSwitchMachine) {
    for (const auto& seq : kSequences) {
        SCOPED_TRACE(seq.name);
        // Needed for every sequence: some end with rules still counted, for example the one that
        // creates a group chain in its last step.
        resetPriorityCounters(fc);
        // A nullptr in the table gives an empty std::function, which tests false here. The result
        // of the preparation is ignored.
        if (seq.prepare) seq.prepare(fc);
        for (size_t i = 0; i < seq.steps.size(); ++i) {
            SCOPED_TRACE("step " + std::to_string(i + 1));
            const Step& step = seq.steps[i];
            // Drops the events of the preparation or the previous step, and also that step's
            // failure handler. Otherwise a step after a failing one would fail as well.
            fake().reset();
            if (!step.failing.empty()) failRunsWith(step.failing);
            // The call happens inside this check, so it has to stay ahead of the comparison of
            // events.
            EXPECT_EQ(step.result, step.op(fc));
            EXPECT_EQ(step.events, fake().events);
        }
    }
}

// A group chain in a modelled kernel, per family: whether it exists, its rules and the jumps to
// it from its parent. The model answers the group's runs as iptables would and fails the rest.
class StaleChainModel {
public:
    // The order of the fields is the one used in the braces of the case table: {true, 3, 2} is an
    // existing chain with three rules that is linked twice from its parent.
    struct State {
        bool exists;
        int rules;
        int jumps;
        // Needed by EXPECT_EQ, which compares the whole state of one family at once.
        bool operator==(const State& o) const {
            return exists == o.exists && rules == o.rules && jumps == o.jumps;
        }
    };

    // Index 0 of the state array is IPv4 and index 1 is IPv6; run() and the two accessors rely on
    // this.
    StaleChainModel(std::string parent, std::string cname, State v4, State v6)
        : parent_(std::move(parent)), cname_(std::move(cname)), state_{v4, v6} {}

    // argv: wrapper, -w, -t, filter, op, chain, ...
    ExecResult run(const std::vector<std::string>& argv) {
        // The families are kept apart, so "-N" can succeed for IPv4 and fail for IPv6 within one
        // request, as in the case of the interrupted reset.
        State& s = state_[argv[0].find("ip6tables") != std::string::npos ? 1 : 0];
        // Fixed positions: the table has to be named before the operation. A run written as "-D
        // oem_priou -t filter ..." would have "-t" here, match no branch and fail.
        const std::string& op = argv[4];
        const std::string& chain = argv[5];
        // Exactly eight words: the six leading ones, then "-j" and the group chain. A rule in the
        // parent with any further match is not taken for a jump.
        bool jump = chain == parent_ && argv.size() == 8 && argv[6] == "-j" && argv[7] == cname_;
        bool ok = false;
        if (op == "-N" && chain == cname_) {
            // Creating an existing chain fails and leaves its rules and jumps as they were. This
            // failure is what the takeover starts from.
            ok = !s.exists;
            s.exists = true;
        } else if (op == "-F" && chain == cname_) {
            // Flushing empties the chain but does not touch the jumps to it, so a flush alone
            // would not undo a double link.
            ok = s.exists;
            s.rules = 0;
        } else if (op == "-X" && chain == cname_) {
            // A chain can be deleted only when it is empty and nothing jumps to it. This makes the
            // later clear sensitive to the takeover: with two jumps left, removing one would not
            // be enough and "-X" would fail.
            ok = s.exists && s.rules == 0 && s.jumps == 0;
            if (ok) s.exists = false;
        } else if (op == "-A" && jump) {
            // Appending does not look for an existing jump. Linking a chain that is already linked
            // raises the number to 2 instead of failing.
            ok = s.exists;
            if (ok) ++s.jumps;
        } else if (op == "-D" && jump) {
            // Removes one jump per run and fails when none is left. That failure is the end signal
            // for the loop that unlinks a chain of unknown history.
            ok = s.jumps > 0;
            if (ok) --s.jumps;
        } else if (op == "-I" && chain == cname_) {
            // Rules are only counted, not stored, so the model checks that the chain exists but
            // not what the rule says. The text is checked through the event list.
            ok = s.exists;
            if (ok) ++s.rules;
        } else if (op == "-D" && chain == cname_) {
            // Any rule deletion succeeds while the count is above 0, whichever rule it names.
            ok = s.rules > 0;
            if (ok) --s.rules;
        }
        // Operations that match no branch arrive here with |ok| still false, so an unexpected run
        // shows up as a failed result.
        return {0, ok ? 0 : exitStatus(1)};
    }

    State v4() const { return state_[0]; }
    State v6() const { return state_[1]; }

private:
    std::string parent_;
    std::string cname_;
    State state_[2];
};

// A group chain left in the kernel by an earlier process: the first set finds "-N" failing and
// takes the chain over, emptied and linked exactly once in each family, whatever it found.
TEST_F(PriorityTest, FirstSetTakesOverAGroupChainLeftInTheKernel) {
    using State = StaleChainModel::State;
    const std::string uidRule1 = uidRule("-I", "oem_priou_1", "10011", "0x80000000");
    const std::string toupRule1 =
            "-t filter -I oem_priot_1 -p tcp --dport 443 -j MARK --or-mark 0x80000000";
    // "-D <parent> -j <cname>" in one family: |n| that succeed, then the one that fails.
    auto unlinks = [](Events (*family)(const std::string&), const std::string& parent,
                      const std::string& cname, int n) {
        // One run more than |n|, hence "<=": a chain linked twice needs three runs, two that
        // remove a jump and a third that fails and ends the loop. A chain with no link still gets
        // one run.
        Events runs;
        for (int i = 0; i <= n; ++i) {
            Events one = family("-t filter -D " + parent + " -j " + cname);
            runs.insert(runs.end(), one.begin(), one.end());
        }
        return runs;
    };
    // Expected order of a takeover. The unlinking must come before the append, because only then
    // does the single "-A" leave exactly one jump, whatever number was found.
    auto takeOver = [&](const std::string& parent, const std::string& cname, int v4Jumps,
                        int v6Jumps) {
        // Creation, flush and append each go to both families in turn, but the unlinking is
        // finished for IPv4 before it starts for IPv6, since the two may hold different numbers of
        // jumps.
        return cat({v4v6("-t filter -N " + cname), v4v6("-t filter -F " + cname),
                    unlinks(v4, parent, cname, v4Jumps), unlinks(v6, parent, cname, v6Jumps),
                    v4v6("-t filter -A " + parent + " -j " + cname)});
    };
    // |v4| and |v6| say what the kernel holds before the call, and the jump counts passed to
    // takeOver in |runs| must repeat the third field of each. In the five-tuple case {true, 1, 2}
    // and {true, 0, 0} give three unlink runs for IPv4 and one for IPv6.
    const struct {
        const char* name;
        Op op;
        std::string parent, cname;
        State v4, v6;  // as found
        Events runs;
        // It is 1 in all cases although up to three rules were found: the flush removes the old
        // ones before the new rule goes in.
        int rules;  // in the chain afterwards, per family
    } cases[] = {
            {"uid group, left by a daemon that was restarted",
             groupUid(1, true, "10011"),
             "oem_priou",
             "oem_priou_1",
             {true, 1, 1},
             {true, 1, 1},
             cat({ack(0), takeOver("oem_priou", "oem_priou_1", 1, 1), v4v6(uidRule1)}),
             1},
            {"uid group, linked twice by earlier restarts",
             groupUid(1, true, "10011"),
             "oem_priou",
             "oem_priou_1",
             {true, 3, 2},
             {true, 3, 2},
             cat({ack(0), takeOver("oem_priou", "oem_priou_1", 2, 2), v4v6(uidRule1)}),
             1},
            // Stopped in a reset after the IPv4 parent was flushed and the IPv4 chain deleted.
            {"uid group, stopped in the middle of a reset",
             groupUid(1, true, "10011"),
             "oem_priou",
             "oem_priou_1",
             {false, 0, 0},
             {true, 2, 1},
             cat({ack(0), takeOver("oem_priou", "oem_priou_1", 0, 1), v4v6(uidRule1)}),
             1},
            {"five-tuple group",
             groupToup(1, true),
             "oem_priot",
             "oem_priot_1",
             {true, 1, 2},
             {true, 0, 0},
             cat({ack(0), takeOver("oem_priot", "oem_priot_1", 2, 0), v4v6(toupRule1)}),
             1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetPriorityCounters(fc);
        fake().reset();
        StaleChainModel kernel(c.parent, c.cname, c.v4, c.v6);
        fake().execHandler = [&kernel](const std::vector<std::string>& argv) {
            return kernel.run(argv);
        };

        // Success, although "-N" failed in at least one family and each unlink loop ended in a
        // failing run. Those failures belong to the takeover and must not reach the caller.
        EXPECT_EQ(0, c.op(fc));
        EXPECT_EQ(c.runs, fake().events);
        // Both families end in the same state whatever they started from: the chain is there, with
        // the new rule alone and a single jump.
        EXPECT_EQ(kernel.v4(), (State{true, c.rules, 1}));
        EXPECT_EQ(kernel.v6(), (State{true, c.rules, 1}));

        // Counted once: the clear of the group's one rule takes the chain, and succeeds.
        fake().events.clear();
        // Only the event list was cleared above, not the whole fake, so the model still answers
        // and this clear works on the chain just taken over. The name decides which path has to
        // undo the set.
        EXPECT_EQ(0, c.cname == "oem_priou_1" ? groupUid(1, false, "10011")(fc)
                                              : groupToup(1, false)(fc));
        // The count must have been exactly 1 for this. At 2 the clear would delete a single rule
        // and keep the chain, and there would be no switch call.
        EXPECT_EQ(cat({ack(1), dropChain(c.parent, c.cname)}), fake().events);
        // The chain can go only because the takeover left one jump and the clear-all empties the
        // chain before deleting it.
        EXPECT_EQ(kernel.v4(), (State{false, 0, 0}));
        EXPECT_EQ(kernel.v6(), (State{false, 0, 0}));
    }
}

// "-N" failing where the chain cannot be there either (a tool that fails everything): the
// takeover's flush fails too, so the uid path reports it and the five-tuple path goes by its
// rule run, as for any failed creation.
TEST_F(PriorityTest, FailedCreationThatIsNoLeftOverStillFails) {
    // Fails each run that names the group 1 chain. That includes the link and unlink runs in the
    // parent, as they name it as their target.
    failRunsWith("_1");
    EXPECT_EQ(1, groupUid(1, true, "5")(fc));
    // No failure cuts the request short. Creation and flush fail, each unlink loop stops after its
    // first run, and the append and the rule are still tried.
    EXPECT_EQ(cat({ack(0), v4v6("-t filter -N oem_priou_1"), v4v6("-t filter -F oem_priou_1"),
                   v4("-t filter -D oem_priou -j oem_priou_1"),
                   v6("-t filter -D oem_priou -j oem_priou_1"),
                   v4v6("-t filter -A oem_priou -j oem_priou_1"),
                   v4v6(uidRule("-I", "oem_priou_1", "5", "0x80000000"))}),
              fake().events);

    // Only the rule run succeeds.
    fake().reset();
    // Goes by the operation word, so the chain's creation, flush, unlinking and linking fail while
    // the insert of the rule succeeds.
    fake().execHandler = [](const std::vector<std::string>& argv) {
        return ExecResult{0, argv[4] == "-I" ? 0 : exitStatus(1)};
    };
    // The result is 0 here: the five-tuple path returns what the rule run gave and drops the
    // failures from preparing the chain. The uid path above reported them.
    EXPECT_EQ(0, groupToup(1, true)(fc));
    // No ack(0) in front: the uid request above was counted although it failed, so the total was
    // already 1.
    EXPECT_EQ(cat({v4v6("-t filter -N oem_priot_1"), v4v6("-t filter -F oem_priot_1"),
                   v4("-t filter -D oem_priot -j oem_priot_1"),
                   v6("-t filter -D oem_priot -j oem_priot_1"),
                   v4v6("-t filter -A oem_priot -j oem_priot_1"),
                   v4v6("-t filter -I oem_priot_1 -p tcp --dport 443 -j MARK --or-mark "
                        "0x80000000")}),
              fake().events);
}

// The five-tuple rules, written once for both paths: {op}, {chain} and {mark} stand for what
// each path puts there.
struct TupleCase {
    // The fields follow the argument order of the plain path, with each port next to its address.
    // Keep this in mind when adding a row, as the booster table further down is ordered
    // differently.
    const char* name;
    const char* sip;
    const char* sport;
    const char* dip;
    const char* dport;
    const char* proto;
    // -1 when all five words are absent, -2 when the two addresses are of different families. 0
    // does not prove that a rule was made: ports without address or protocol give 0 and no run.
    int result;
    const char* target;  // "v4", "v6", "v4v6", or nullptr for no run
    const char* rule;
};

// Three rules decide the text. One address selects its family, and the missing side becomes that
// family's wildcard: only fe80::1 as destination gives "-s ::/0 -d fe80::1" for IPv6. Without an
// address the rule goes to both families and has no "-s" or "-d". Ports appear only together with
// a protocol; without one they are dropped, and if there is no address either, nothing is left to
// run.
const TupleCase kTupleCases[] = {
        {"protocol only", "none", "none", "none", "none", "udp", 0, "v4v6",
         "-t filter {op} {chain} -p udp -j MARK --or-mark {mark}"},
        {"protocol and both ports, source port first", "none", "1000", "none", "2000", "tcp", 0,
         "v4v6",
         "-t filter {op} {chain} -p tcp --sport 1000 --dport 2000 -j MARK --or-mark {mark}"},
        {"protocol and source port", "none", "80", "none", "none", "tcp", 0, "v4v6",
         "-t filter {op} {chain} -p tcp --sport 80 -j MARK --or-mark {mark}"},
        {"IPv4 source only: wildcard destination", "192.168.1.2", "none", "none", "none", "none", 0,
         "v4", "-t filter {op} {chain} -s 192.168.1.2 -d 0.0.0.0/0 -j MARK --or-mark {mark}"},
        {"IPv4 both, ports without protocol are left out", "10.0.0.1", "1000", "10.0.0.2", "2000",
         "none", 0, "v4",
         "-t filter {op} {chain} -s 10.0.0.1 -d 10.0.0.2 -j MARK --or-mark {mark}"},
        {"IPv4 full five-tuple", "10.0.0.1", "1000", "10.0.0.2", "2000", "tcp", 0, "v4",
         "-t filter {op} {chain} -p tcp -s 10.0.0.1 -d 10.0.0.2 --sport 1000 --dport 2000 -j MARK "
         "--or-mark {mark}"},
        {"IPv4 destination network with protocol and destination port", "none", "none",
         "10.1.0.0/16", "53", "udp", 0, "v4",
         "-t filter {op} {chain} -p udp -s 0.0.0.0/0 -d 10.1.0.0/16 --dport 53 -j MARK --or-mark "
         "{mark}"},
        {"explicit IPv4 wildcards", "0.0.0.0/0", "none", "0.0.0.0/0", "none", "icmp", 0, "v4",
         "-t filter {op} {chain} -p icmp -s 0.0.0.0/0 -d 0.0.0.0/0 -j MARK --or-mark {mark}"},
        {"IPv6 destination only, source port left out", "none", "80", "fe80::1", "none", "none", 0,
         "v6", "-t filter {op} {chain} -s ::/0 -d fe80::1 -j MARK --or-mark {mark}"},
        {"IPv6 source with protocol and source port", "2001:db8::1", "5000", "none", "none", "udp",
         0, "v6",
         "-t filter {op} {chain} -p udp -s 2001:db8::1 -d ::/0 --sport 5000 -j MARK --or-mark "
         "{mark}"},
        {"IPv6 both with protocol and both ports", "2001:db8::1", "1", "::/0", "2", "tcp", 0, "v6",
         "-t filter {op} {chain} -p tcp -s 2001:db8::1 -d ::/0 --sport 1 --dport 2 -j MARK "
         "--or-mark {mark}"},
        {"IPv4-mapped IPv6 pair", "::ffff:10.0.0.1", "none", "::ffff:10.0.0.2", "none", "none", 0,
         "v6",
         "-t filter {op} {chain} -s ::ffff:10.0.0.1 -d ::ffff:10.0.0.2 -j MARK --or-mark {mark}"},
        // "None" is not the absent word: it goes to the tool like any protocol.
        {"absent is exactly none", "none", "none", "none", "none", "None", 0, "v4v6",
         "-t filter {op} {chain} -p None -j MARK --or-mark {mark}"},
        {"nothing given", "none", "none", "none", "none", "none", -1, nullptr, nullptr},
        {"IPv4 source, IPv6 destination", "10.0.0.1", "none", "fe80::1", "none", "tcp", -2, nullptr,
         nullptr},
        {"IPv6 source, IPv4 destination", "fe80::1", "80", "10.0.0.2", "443", "none", -2, nullptr,
         nullptr},
        {"IPv4-mapped IPv6 source, IPv4 destination", "::ffff:10.0.0.1", "none", "10.0.0.2", "none",
         "none", -2, nullptr, nullptr},
        {"ports only", "none", "80", "none", "443", "none", 0, nullptr, nullptr},
        {"source port only", "none", "80", "none", "none", "none", 0, nullptr, nullptr},
};

// Takes the rule by value and edits that copy, so the shared table text stays usable for the other
// operation and path.
std::string fill(std::string rule, const std::string& op, const std::string& chain,
                 const std::string& mark) {
    // The first pair spells out its type, which gives the braced list an element type that the
    // other two can convert to.
    for (auto [key, value] :
         {std::pair<std::string, std::string>{"{op}", op}, {"{chain}", chain}, {"{mark}", mark}}) {
        // Replaces the first occurrence only, so a rule must contain each placeholder exactly
        // once. If one is missing, find() returns npos and replace() throws std::out_of_range.
        rule.replace(rule.find(key), key.size(), value);
    }
    return rule;
}

Events expectedRuns(const TupleCase& c, const std::string& op, const std::string& chain,
                    const std::string& mark) {
    // Must come first: rows without a run have a null |rule| as well, and a std::string cannot be
    // built from a null pointer.
    if (c.target == nullptr) return {};
    std::string rule = fill(c.rule, op, chain, mark);
    std::string target = c.target;
    // Any text other than "v4" or "v6" counts as both families, so a misspelt target in the table
    // would show up as unexpected extra runs.
    return target == "v4" ? v4(rule) : target == "v6" ? v6(rule) : v4v6(rule);
}

// Sends each row through four calls: insert and delete, on the plain and on the booster path.
// These are the workers below the counting calls, so the expected events hold rule runs alone,
// with no switch call and no chain creation.
TEST_F(PriorityTest, FiveTupleRulesOfBothPaths) {
    for (const auto& c : kTupleCases) {
        SCOPED_TRACE(c.name);
        // Insert and delete must give the same text apart from the operation, since "-D" finds a
        // rule by its full specification.
        for (bool add : {true, false}) {
            std::string op = add ? "-I" : "-D";
            fake().reset();
            EXPECT_EQ(c.result,
                      fc.addordelprioritytoup(c.sip, c.sport, c.dip, c.dport, c.proto, add));
            EXPECT_EQ(expectedRuns(c, op, "oem_priot", "0x80000000"), fake().events);

            fake().reset();
            // The arguments are reordered for the booster path. The chain name is passed in, while
            // the mark comes from the group number: 3 gives 0x20000000.
            EXPECT_EQ(c.result, fc.boosterConfigRulesByFTup(3, "oem_priot_3", add, c.sip, c.dip,
                                                            c.sport, c.dport, c.proto));
            EXPECT_EQ(expectedRuns(c, op, "oem_priot_3", "0x20000000"), fake().events);
        }
    }
}

// The booster path also takes a null pointer for an absent word.
TEST_F(PriorityTest, BoosterFiveTupleTakesNullAsAbsent) {
    // In booster order, both addresses before both ports. The rows mix null with "none" to show
    // that either counts as absent, also side by side in one call.
    struct {
        const char *sip, *dip, *sport, *dport, *proto;
        int result;
        Events runs;
    } cases[] = {
            {nullptr, "fe80::1", nullptr, nullptr, nullptr, 0,
             v6("-t filter -I oem_priot_2 -s ::/0 -d fe80::1 -j MARK --or-mark 0x40000000")},
            {nullptr, "none", nullptr, "53", "udp", 0,
             v4v6("-t filter -I oem_priot_2 -p udp --dport 53 -j MARK --or-mark 0x40000000")},
            {"10.0.0.1", nullptr, "none", nullptr, nullptr, 0,
             v4("-t filter -I oem_priot_2 -s 10.0.0.1 -d 0.0.0.0/0 -j MARK --or-mark 0x40000000")},
            {nullptr, nullptr, nullptr, nullptr, nullptr, -1, {}},
            {nullptr, "none", "80", nullptr, "none", 0, {}},
    };
    for (const auto& c : cases) {
        fake().reset();
        // The worker is called directly, because five nulls sent to boosterConfigByFTup with |set|
        // false would be a clear-all and never reach the rules.
        EXPECT_EQ(c.result, fc.boosterConfigRulesByFTup(2, "oem_priot_2", true, c.sip, c.dip,
                                                        c.sport, c.dport, c.proto));
        EXPECT_EQ(c.runs, fake().events);
    }
}

// Uses single addresses so that the rule goes to one family: there is one run, and its exit code
// alone is the result. The code comes back as the plain number, 2 for exitStatus(2), and not
// merely as "failed".
TEST_F(PriorityTest, FiveTupleRunFailureIsTheResult) {
    fake().pushExecResult({0, exitStatus(2)});
    EXPECT_EQ(2, fc.addordelprioritytoup("10.0.0.1", "none", "none", "none", "none", true));
    fake().pushExecResult({0, exitStatus(1)});
    EXPECT_EQ(1, fc.boosterConfigRulesByFTup(1, "oem_priot_1", false, "fe80::1", nullptr, nullptr,
                                             nullptr, nullptr));
}

// The check returns the family found: 0 for IPv4, 1 for IPv6, 2 when neither address is given, and
// -1 for a conflict. An ipType of -1 accepts what it finds, while the other values demand a
// family, so an IPv4 address with ipType 1 gives -1. Without addresses the answer is 2 for each
// type. An IPv4-mapped address counts as IPv6 and so conflicts with a plain IPv4 one.
TEST_F(PriorityTest, IpMatchingCheck) {
    const char* v4a = "10.0.0.1";
    const char* v6a = "fe80::1";
    struct {
        const char *sip, *dip;
        int byType[4];  // ipType -1, 0, 1, 2
    } cases[] = {
            {nullptr, nullptr, {2, 2, 2, 2}},
            {nullptr, "none", {2, 2, 2, 2}},
            {"none", "none", {2, 2, 2, 2}},
            {v4a, nullptr, {0, 0, -1, -1}},
            {"none", v4a, {0, 0, -1, -1}},
            {v4a, "10.0.0.2", {0, 0, -1, -1}},
            {v6a, nullptr, {1, -1, 1, -1}},
            {nullptr, v6a, {1, -1, 1, -1}},
            {v6a, "::1", {1, -1, 1, -1}},
            {v4a, v6a, {-1, -1, -1, -1}},
            {"::ffff:10.0.0.1", v4a, {-1, -1, -1, -1}},
    };
    for (const auto& c : cases) {
        for (int type = -1; type <= 2; ++type) {
            // Types start at -1, so the column is type + 1. The message replaces null pointers
            // with a word, because streaming a null char pointer is undefined behaviour.
            EXPECT_EQ(c.byType[type + 1], fc.boosterIpMatchingCheck(c.sip, c.dip, type))
                    << (c.sip ? c.sip : "null") << " " << (c.dip ? c.dip : "null") << " " << type;
        }
    }
}

// The caller supplies the buffer, 20 bytes including the terminating zero.
TEST_F(PriorityTest, GroupChainName) {
    char name[20] = {};
    EXPECT_EQ(0, fc.boosterGetGroupChainName(3, "oem_priot", name));
    EXPECT_STREQ("oem_priot_3", name);

    // Cut to the buffer, never past it.
    char longName[20] = {};
    // The full name would be "oem_priou_2147483647", 20 characters plus the terminator, one byte
    // too many. It is cut to 19 characters, and the call still returns 0, so the result does not
    // reveal the cut. The function sets no upper limit on the group; its callers refuse numbers
    // above 4.
    EXPECT_EQ(0, fc.boosterGetGroupChainName(2147483647, "oem_priou", longName));
    EXPECT_STREQ("oem_priou_214748364", longName);

    // Zero and negative groups are refused here, with -1 and the buffer left as an empty string.
    // That is why the expected log line ends right after "newchain: ".
    for (int group : {0, -3}) {
        fake().reset();
        char empty[20] = {};
        EXPECT_EQ(-1, fc.boosterGetGroupChainName(group, "oem_priou", empty));
        EXPECT_STREQ("", empty);
        EXPECT_EQ(Events{"6 TavrinFirewall [Booster]: boosterGetGroupChainName, group: " +
                         std::to_string(group) + ", pchain: oem_priou, newchain: "},
                  fake().logLines());
    }
}

// Group numbers out of range: refused before any counter changes or run.
TEST_F(PriorityTest, GroupOutOfRange) {
    // There are two refusals with different log lines. Groups of 0 or below fail while the chain
    // name is built, and numbers above 4 are stopped as unsupported by the entry function. The
    // clear-all forms are refused in the same way. The wide gap before "proto:" is part of the
    // logged text and has to match.
    struct {
        Op op;
        Events logs;
    } cases[] = {
            {groupUid(0, true, "1"),
             {"4 TavrinFirewall [Booster]: boosterConfigByUid, group: 0, set: 1, uid: 1",
              "6 TavrinFirewall [Booster]: boosterGetGroupChainName, group: 0, pchain: oem_priou, "
              "newchain: "}},
            {groupUid(-3, false, "-1"),
             {"4 TavrinFirewall [Booster]: boosterConfigByUid, group: -3, set: 0, uid: -1",
              "6 TavrinFirewall [Booster]: boosterGetGroupChainName, group: -3, pchain: "
              "oem_priou, newchain: "}},
            {groupUid(5, true, "1"),
             {"4 TavrinFirewall [Booster]: boosterConfigByUid, group: 5, set: 1, uid: 1",
              "4 TavrinFirewall [Booster]: boosterConfigByUid, unsupported group: 5"}},
            {groupToupNulls(12, false),
             {"4 TavrinFirewall [Booster]: boosterConfigByFTup, group: 12, set: 0, sip: (null), "
              "dip: (null), sport: (null), dport: (null),             proto: (null)",
              "4 TavrinFirewall [Booster]: boosterConfigByFTup, unsupported group: 12"}},
            {groupToup(0, true),
             {"4 TavrinFirewall [Booster]: boosterConfigByFTup, group: 0, set: 1, sip: none, "
              "dip: none, sport: none, dport: 443,             proto: tcp",
              "6 TavrinFirewall [Booster]: boosterGetGroupChainName, group: 0, pchain: oem_priot, "
              "newchain: "}},
    };
    for (const auto& c : cases) {
        fake().reset();
        EXPECT_EQ(1, c.op(fc));
        EXPECT_EQ(c.logs, fake().logLines());
        // No events at all: neither a switch call nor a run may happen before the group number is
        // accepted.
        EXPECT_TRUE(fake().events.empty());
    }
    // Still the start state: the next set announces 0 and creates its chain.
    fake().reset();
    // Had a refused request been counted, this set would lack the ack(0) or, for its own group,
    // the chain creation.
    EXPECT_FALSE(fc.boosterConfigByUid(1, true, "1"));
    EXPECT_EQ(cat({ack(0), openChain("oem_priou", "oem_priou_1"),
                   v4v6(uidRule("-I", "oem_priou_1", "1", "0x80000000"))}),
              fake().events);
}

// The messages are compared letter by letter, including their spelling, so a correction in the
// controller has to be made here too. The last row shows that a rule that goes through logs
// nothing.
TEST_F(PriorityTest, PriorityFiveTupleLogLines) {
    // Plain-path order again, each port after its address.
    struct {
        const char *sip, *sport, *dip, *dport, *proto;
        Events logs;
    } cases[] = {
            {"none", "none", "none", "none", "none", {"6 TavrinFirewall no valide parameters"}},
            {"10.0.0.1",
             "none",
             "fe80::1",
             "none",
             "tcp",
             {"6 TavrinFirewall src ip type is not matching with dst ip type"}},
            {"none",
             "80",
             "none",
             "none",
             "none",
             {"4 TavrinFirewall v4v6 invalide firewall rule"}},
            {"none", "none", "none", "443", "tcp", {}},
    };
    for (const auto& c : cases) {
        fake().reset();
        // The result is not looked at here; the five-tuple table above covers it for the same
        // kinds of input.
        fc.addordelprioritytoup(c.sip, c.sport, c.dip, c.dport, c.proto, true);
        EXPECT_EQ(c.logs, fake().logLines());
    }
}

TEST_F(PriorityTest, BoosterFiveTupleLogLines) {
    // A set with IPv4 addresses (cut to four characters) from the start state.
    EXPECT_FALSE(fc.boosterConfigByFTup(3, true, "10.0.0.1", "10.0.0.2", "1000", "2000", "tcp"));
    // One line from each level the request passes: the entry, the set, the family choice and the
    // IPv4 worker. Both addresses are logged as "10.0", so the log cannot tell them apart.
    EXPECT_EQ((Events{
                      "4 TavrinFirewall [Booster]: boosterConfigByFTup, group: 3, set: 1, sip: "
                      "10.0, dip: 10.0, sport: 1000, dport: 2000,             proto: tcp",
                      "4 TavrinFirewall [Booster]: boosterConfigByFTupSet, group: 3, cname: "
                      "oem_priot_3, sip: 10.0, dip: 10.0, sport: 1000, dport: 2000,             "
                      "proto: tcp",
                      "4 TavrinFirewall [Booster]: boosterConfigRulesByFTup, group: 3, cname: "
                      "oem_priot_3, set: 1, sip: 10.0, dip: 10.0, sport: 1000,             dport: "
                      "2000, proto: tcp",
                      "4 TavrinFirewall [Booster]: boosterConfigIpv4RulesByFTup, group: 3, cname: "
                      "oem_priot_3, set: 1, sip: 10.0, dip: 10.0, sport: 1000,             dport: "
                      "2000, proto: tcp",
              }),
              fake().logLines());
    // The cut affects the log only. The rule itself carries both addresses in full.
    EXPECT_EQ(cat({ack(0), openChain("oem_priot", "oem_priot_3"),
                   v4("-t filter -I oem_priot_3 -p tcp -s 10.0.0.1 -d 10.0.0.2 --sport 1000 "
                      "--dport 2000 -j MARK --or-mark 0x20000000")}),
              fake().events);

    // The refusals of the worker, each after the request was counted; no rule run.
    const struct {
        // The rows depend on their order. The set above left the count at 1, the first row raises
        // it to 2, the clear in the second lowers it to 1, and the third raises it to 2 again.
        // With the clear first, it would be the group's last one and drop the chain instead of
        // reaching the worker.
        const char* name;
        bool set;
        const char *sip, *dip, *sport, *dport, *proto;
        bool result;
        // The ports-only request logs five lines because it gets one level deeper, into the
        // dual-family branch, before it is refused. The other two stop in the worker above it,
        // with four.
        size_t lineCount;
        size_t index;
        std::string line;
    } refusals[] = {
            {"ports only: format 2 from the dual-family branch, a success", true, nullptr, nullptr,
             nullptr, "53", nullptr, false, 5, 4,
             "6 TavrinFirewall [Booster]: boosterConfigIpv46RulesByFTup, 2, group: 3, cname: "
             "oem_priot_3, set: 1, sip: (null), dip: (null), sport: (null),                 "
             "dport: 53, proto: (null)"},
            {"five none words are no clear-all: format 1", false, "none", "none", "none", "none",
             "none", true, 4, 3,
             "6 TavrinFirewall [Booster]: boosterConfigRulesByFTup, 1, group: 3, cname: "
             "oem_priot_3, set: 0, sip: none, dip: none, sport: none,                 dport: "
             "none, proto: none"},
            {"mixed families: format 2 from the worker itself", true, "fe80::1", "10.0.0.2",
             nullptr, nullptr, "tcp", true, 4, 3,
             "6 TavrinFirewall [Booster]: boosterConfigRulesByFTup, 2, group: 3, cname: "
             "oem_priot_3, set: 1, sip: fe80, dip: 10.0, sport: (null),                 dport: "
             "(null), proto: tcp"},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.name);
        fake().reset();
        // Ports alone count as a success and return false, while the other two refusals return
        // true. In each row the request has changed the counter by then.
        EXPECT_EQ(r.result,
                  fc.boosterConfigByFTup(3, r.set, r.sip, r.dip, r.sport, r.dport, r.proto));
        Events logs = fake().logLines();
        // An ASSERT, because the next line indexes into the list and would read past its end if
        // lines were missing.
        ASSERT_EQ(r.lineCount, logs.size());
        EXPECT_EQ(r.line, logs[r.index]);
        EXPECT_TRUE(fake().events.empty());
    }

    // Three sets and one clear leave the group counted; a clear-all takes the chain and, with
    // nothing else counted, announces 1.
    fake().reset();
    // Removes the group's remaining two counts in one call. Clearing rule by rule would have taken
    // two.
    EXPECT_FALSE(fc.boosterConfigByFTup(3, false, nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(
            (Events{"4 TavrinFirewall [Booster]: boosterConfigByFTup, group: 3, set: 0, sip: "
                    "(null), dip: (null), sport: (null), dport: (null),             proto: (null)",
                    "4 TavrinFirewall [Booster]: boosterConfigByFTupClearAll, group: 3, cname: "
                    "oem_priot_3"}),
            fake().logLines());
    EXPECT_EQ(cat({ack(1), dropChain("oem_priot", "oem_priot_3")}), fake().events);
}

// Follows one uid through a set, its clear and one clear too many. The shared text is built up
// from pieces, so each step shows only where its lines differ.
TEST_F(PriorityTest, BoosterUidLogLines) {
    const std::string head = "4 TavrinFirewall [Booster]: ";
    const std::string entry = head + "boosterConfigByUid, group: 2, set: ";
    const std::string clear =
            head + "boosterConfigByUidClear, group: 2, uid: 100, cname: oem_priou_2";
    const std::string clearAll = head + "boosterConfigByUidClearAll, group: 2, cname: oem_priou_2";
    // The second step logs both the clear and the clear-all: the last clear of a group hands over
    // to the clear-all, which removes the chain. The third takes the same way from a count of 0
    // and adds the "error?" line between the two.
    const struct {
        bool set;
        Events logs;
    } steps[] = {
            {true,
             {entry + "1, uid: 100",
              head + "boosterConfigByUidSet, group: 2, uid: 100, cname: oem_priou_2"}},
            {false, {entry + "0, uid: 100", clear, clearAll}},
            // Nothing counted any more: the next clear is the error? clear.
            {false,
             {entry + "0, uid: 100", clear,
              "6 TavrinFirewall [Booster]: boosterConfigByUidClear, error? group: 2, uid: 100, "
              "cname: oem_priou_2",
              clearAll}},
    };
    for (const auto& step : steps) {
        fake().reset();
        // False at all three steps, the surplus clear included: the "error?" line is only a log
        // entry, and the result depends on the runs, which succeed here.
        EXPECT_FALSE(fc.boosterConfigByUid(2, step.set, "100"));
        EXPECT_EQ(step.logs, fake().logLines());
    }
}

// The five-tuple counterpart of the surplus clear: nothing is counted, so the request ends in a
// clear-all.
TEST_F(PriorityTest, BoosterFiveTupleErrorClearLogLine) {
    EXPECT_FALSE(fc.boosterConfigByFTup(1, false, "2001:db8::5", nullptr, "none", "80", "tcp"));
    Events logs = fake().logLines();
    // Four lines: the entry, the clear, the "error?" line at index 2 and the clear-all.
    ASSERT_EQ(4u, logs.size());
    EXPECT_EQ(
            "6 TavrinFirewall [Booster]: boosterConfigByFTupClear, error? group: 1, cname: "
            "oem_priot_1, sip: 2001, dip: (null), sport: none,                 dport: 80, "
            "proto: tcp",
            logs[2]);
    // The chain is dropped, but the rule named in the request is never deleted by itself, so its
    // arguments appear in the log and in no run.
    EXPECT_EQ(cat({ack(1), dropChain("oem_priot", "oem_priot_1")}), fake().events);
}

// Covers the log of a full reset with all kinds of rules counted. The counts differ (1 for uid
// group 2, 2 for five-tuple group 4, 99 plain uid rules and 1 plain five-tuple rule), so a mix-up
// between counters would show in the text.
TEST_F(PriorityTest, ResetLogLines) {
    // The booster requests first: each of them would reset at a total of 100.
    fc.boosterConfigByUid(2, true, "5");
    // Both requests are counted for five-tuple group 4, with different protocols. The reset line
    // for that group must therefore show 2.
    fc.boosterConfigByFTup(4, true, nullptr, nullptr, nullptr, nullptr, "udp");
    fc.boosterConfigByFTup(4, true, nullptr, nullptr, nullptr, nullptr, "tcp");
    // The plain setters do not check the limit. The total goes from 3 to 102 here and to 103 with
    // the next call, and no reset happens until a booster request arrives.
    for (int i = 0; i < 99; ++i) fc.setpriorityuid(1);
    fc.setprioritytoup("none", "none", "none", "443", "tcp");
    fake().reset();

    // A clear request triggers the reset too, as the check comes before the request is carried
    // out. The uid "-1" then makes it a clear-all of group 1, which still runs on the already
    // empty group and adds the last three runs per tool to the total.
    EXPECT_FALSE(fc.boosterConfigByUid(1, false, "-1"));
    Events wtf;
    for (const auto& line : fake().logLines()) {
        // Keeps the reset's own lines and leaves out those of the clear-alls it makes and of the
        // request itself.
        if (line.find("WTF") != std::string::npos) wtf.push_back(line);
    }
    // The first line shows the plain counters before the flushes. Four group lines follow even
    // though two of the groups are idle: the reset clears every group from 1 to 4, counted or not.
    EXPECT_EQ((Events{
                      "6 TavrinFirewall [Booster]: boosterResetAllIfNeed, WTF, prio_cnt_u: 99, "
                      "prio_cnt_t: 1",
                      // After the two flushes, each group as it stands when its turn comes.
                      "6 TavrinFirewall [Booster]: boosterResetAllIfNeed, WTF, gCountUid[1]: 0, "
                      "gCountFtu[1]: 0, reset all",
                      "6 TavrinFirewall [Booster]: boosterResetAllIfNeed, WTF, gCountUid[2]: 1, "
                      "gCountFtu[2]: 0, reset all",
                      "6 TavrinFirewall [Booster]: boosterResetAllIfNeed, WTF, gCountUid[3]: 0, "
                      "gCountFtu[3]: 0, reset all",
                      "6 TavrinFirewall [Booster]: boosterResetAllIfNeed, WTF, gCountUid[4]: 0, "
                      "gCountFtu[4]: 2, reset all",
              }),
              wtf);
    // 2 flushes, 2 re-links and 24 clear-all runs, each in both tools; then the request's own
    // clear-all of group 1.
    EXPECT_EQ(2u * (2 + 2 + 24 + 3), fake().execCalls.size());
}

}  // namespace
}  // namespace testing
}  // namespace tavrin
}  // namespace android
