/*
 * Priority marking and the booster groups.
 *
 * Uid rules live in oem_priou and five-tuple rules in oem_priot; each booster group g (1 to 4)
 * has its own oem_priou_<g> and oem_priot_<g>, created on its first rule and linked from the
 * parent with one jump. Ten counters (two for the plain rules, four per kind for the groups)
 * count requests, not kernel rules: they drive the TCP ACK priority switch and tell a group
 * when its chain must be created. They are process-wide and rely on the dispatcher's lock.
 */
#include <android-base/stringprintf.h>
#include <arpa/inet.h>
#include <ifcutils/ifc.h>
#include <log/log.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "FirewallController.h"
#include "TavrinUtils.h"

namespace android {
namespace tavrin {

const char PRIORITY_UID_CHAIN[] = "oem_priou";
const char PRIORITY_TUPLE_CHAIN[] = "oem_priot";

namespace {

using android::base::StringPrintf;

constexpr char kTag[] = "TavrinFirewall";

constexpr char kPriorityMark[] = "0x80000000";

constexpr int kGroups = kBoosterGroups;
// Group chain names: "%s_%d" with its terminating zero.
constexpr size_t kGroupChainSize = 20;
// A booster request that finds this many counted requests starts from a clean state.
constexpr int kResetThreshold = 100;

const char* const gBoosterMark[kGroups] = {"0x80000000", "0x40000000", "0x20000000", "0x10000000"};

int prio_cnt_u = 0;
int prio_cnt_t = 0;
int gCountUid[kGroups] = {};
int gCountFtu[kGroups] = {};

int priorityTotal() {
    int total = prio_cnt_u + prio_cnt_t;
    for (int g = 0; g < kGroups; ++g) total += gCountUid[g] + gCountFtu[g];
    return total;
}

// Before a counted rule is added: leaving the idle state (nothing counted) is announced with 0,
// and a counter left below zero by earlier clears starts again from 0.
void armAckPrio(int* counter) {
    if (priorityTotal() <= 0) {
        *counter = 0;
        ifc_enable_ack_prio(0);
    }
}

// After a counter was lowered or zeroed: every return to the idle state is announced with 1.
void releaseAckPrio() {
    if (priorityTotal() <= 0) ifc_enable_ack_prio(1);
}

void countSet(int* counter) {
    armAckPrio(counter);
    ++*counter;
}

void countClear(int* counter) {
    --*counter;
    releaseAckPrio();
}

// The family of a five-tuple's addresses, as boosterIpMatchingCheck() gives it.
constexpr int kMixedFamilies = -1;
constexpr int kIpv4 = 0;
constexpr int kIpv6 = 1;
constexpr int kNoAddress = 2;

// "none" and a null pointer both stand for a five-tuple word that is not given.
bool given(const char* word) {
    return word != nullptr && strcmp(word, "none") != 0;
}

bool isIpv6(const char* addr) {
    return strchr(addr, ':') != nullptr;
}

struct FiveTuple {
    const char* sip;
    const char* dip;
    const char* sport;
    const char* dport;
    const char* proto;

    bool empty() const {
        return !given(sip) && !given(dip) && !given(sport) && !given(dport) && !given(proto);
    }
};

// The longest rule: -t filter <op> <chain> -p <proto> -s <sip> -d <dip> --sport <sport>
// --dport <dport> -j MARK --or-mark <mark>.
constexpr int kMaxRuleWords = 18;

// Runs the mark rule of a five-tuple that has passed its checks: |family| is kIpv4, kIpv6 or
// kNoAddress (then |t.proto| is given). An absent address becomes its family's wildcard; the
// ports need a protocol and are left out without one.
int runFiveTupleRule(const char* op, const char* chain, const char* mark, int family,
                     const FiveTuple& t) {
    // Zero-filled, so the words end with a null entry however many were filled in.
    const char* words[kMaxRuleWords + 1] = {"-t", "filter", op, chain};
    int n = 4;
    auto add = [&words, &n](const char* option, const char* value) {
        words[n++] = option;
        words[n++] = value;
    };
    bool withProto = given(t.proto);
    if (withProto) add("-p", t.proto);
    if (family != kNoAddress) {
        const char* any = family == kIpv6 ? "::/0" : "0.0.0.0/0";
        add("-s", given(t.sip) ? t.sip : any);
        add("-d", given(t.dip) ? t.dip : any);
    }
    if (withProto && given(t.sport)) add("--sport", t.sport);
    if (withProto && given(t.dport)) add("--dport", t.dport);
    add("-j", "MARK");
    add("--or-mark", mark);
    IptablesTarget target = family == kIpv4 ? V4 : family == kIpv6 ? V6 : V4V6;
    return execIptablesWords(target, false, words);
}

int runUidRule(const char* op, const char* chain, const char* uid, const char* mark) {
    return execIptables(V4V6, "-t", "filter", op, chain, "-m", "owner", "--uid-owner", uid, "-j",
                        "MARK", "--or-mark", mark, nullptr);
}

const char* logWord(const char* word) {
    return word != nullptr ? word : "(null)";
}

// The five words as the booster lines show them: the addresses cut to four characters, a null
// word as "(null)". The gaps are the blanks before "dport" and before "proto".
std::string tupleText(const FiveTuple& t, int dportGap, int protoGap) {
    return StringPrintf("sip: %.*s, dip: %.*s, sport: %s,%*sdport: %s,%*sproto: %s",
                        t.sip != nullptr ? 4 : 6, logWord(t.sip), t.dip != nullptr ? 4 : 6,
                        logWord(t.dip), logWord(t.sport), dportGap, "", logWord(t.dport), protoGap,
                        "", logWord(t.proto));
}

std::string entryTupleText(const FiveTuple& t) {
    return tupleText(t, 1, 13);
}
std::string ruleTupleText(const FiveTuple& t) {
    return tupleText(t, 13, 1);
}
std::string errorTupleText(const FiveTuple& t) {
    return tupleText(t, 17, 1);
}

// Empties a parent chain of its own rules and links again every group chain whose counter says
// it is active. Returns the OR of all runs, with -1 for a name that could not be formed.
int flushParent(FirewallController* fc, int* counter, const char* parent, const int* groupCounts) {
    *counter = 0;
    releaseAckPrio();
    int res = execIptables(V4V6, "-F", parent, "-t", "filter", nullptr);
    for (int g = 1; g <= kGroups; ++g) {
        if (groupCounts[g - 1] < 1) continue;
        char cname[kGroupChainSize] = {};
        if (fc->boosterGetGroupChainName(g, parent, cname) != 0) res |= -1;
        res |= execIptables(V4V6, "-t", "filter", "-A", parent, "-j", cname, nullptr);
    }
    return res;
}

// Flushes, unlinks and deletes a group chain, and zeroes its counter.
int clearGroup(const char* caller, int* groupCounts, int group, const char* parent,
               const char* cname) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, group: %d, cname: %s", caller,
                        group, cname);
    groupCounts[group - 1] = 0;
    releaseAckPrio();
    int res = execIptables(V4V6, "-t", "filter", "-F", cname, nullptr);
    res |= execIptables(V4V6, "-t", "filter", "-D", parent, "-j", cname, nullptr);
    res |= execIptables(V4V6, "-t", "filter", "-X", cname, nullptr);
    return res;
}

// Jumps deleted at most by one takeover, so that a tool which never refuses cannot hold the
// dispatcher's lock for ever. Earlier processes leave one jump per family, or a few.
constexpr int kMaxStaleJumps = 64;

// Deletes every jump from |parent| to |cname| in one family: the tool refuses once none is left,
// which is expected and so not logged. The families go apart because an interrupted process may
// have left them with different counts.
void unlinkAll(IptablesTarget family, const char* parent, const char* cname) {
    for (int i = 0; i < kMaxStaleJumps; ++i) {
        if (execIptablesSilently(family, "-t", "filter", "-D", parent, "-j", cname, nullptr) != 0) {
            return;
        }
    }
}

// Counts a set in a group, creating and linking its chain first when the group is idle.
// Returns the OR of the creation runs.
//
// An idle group's chain can still be in the kernel, left by an earlier process (whose counters
// started again from 0) or by one stopped in the middle of a reset. Then "-N" fails and the chain
// is taken over: emptied, unlinked wherever it is linked, and linked again once. The flush stands
// for the failed creation in the result: it fails only where the chain does not exist either.
int openGroup(int* groupCounts, int group, const char* parent, const char* cname) {
    int* counter = &groupCounts[group - 1];
    armAckPrio(counter);
    int res = 0;
    if (*counter == 0) {
        res = execIptables(V4V6, "-t", "filter", "-N", cname, nullptr);
        if (res != 0) {
            res = execIptables(V4V6, "-t", "filter", "-F", cname, nullptr);
            unlinkAll(V4, parent, cname);
            unlinkAll(V6, parent, cname);
        }
        res |= execIptables(V4V6, "-t", "filter", "-A", parent, "-j", cname, nullptr);
    }
    ++*counter;
    return res;
}

// Counts a clear in a group. A clear that finds nothing counted anywhere and its group already
// at 0 or below has nothing to match: the counter goes back to 0 and true is returned.
bool closeGroup(int* groupCounts, int group) {
    int* counter = &groupCounts[group - 1];
    int old = (*counter)--;
    if (priorityTotal() <= 0 && old <= 0) {
        *counter = 0;
        return true;
    }
    return false;
}

}  // namespace

bool FirewallController::checkFiveTupleWords(const char* sip, const char* sport, const char* dip,
                                             const char* dport) {
    constexpr int kMaxPort = 65535;
    int port;
    // In the order they stand on the line.
    const struct {
        const char* word;
        bool address;
    } kWords[] = {{sip, true}, {sport, false}, {dip, true}, {dport, false}};
    for (const auto& w : kWords) {
        if (!given(w.word)) continue;
        if (w.address && !isNumericAddress(w.word, 0)) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "not a numeric address: %s", w.word);
            return false;
        }
        if (!w.address && !checkNumberWord(w.word, kMaxPort, &port)) return false;
    }
    return true;
}

bool FirewallController::checkNumberWord(const char* word, int max, int* value) {
    if (readNumber(word, max, value)) return true;
    __android_log_print(ANDROID_LOG_ERROR, kTag, kNotANumber, word);
    return false;
}

bool FirewallController::checkUidWord(const char* uid, unsigned long max) {
    if (isPlainNumber(uid, max)) return true;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "not a uid: %s", uid);
    return false;
}

int FirewallController::setpriorityuid(int uid) {
    countSet(&prio_cnt_u);
    char text[16];
    snprintf(text, sizeof(text), "%d", uid);
    return runUidRule("-I", PRIORITY_UID_CHAIN, text, kPriorityMark);
}

int FirewallController::clearpriorityuid(int uid) {
    countClear(&prio_cnt_u);
    char text[16];
    snprintf(text, sizeof(text), "%d", uid);
    return execIptables(V4V6, "-D", PRIORITY_UID_CHAIN, "-t", "filter", "-m", "owner",
                        "--uid-owner", text, "-j", "MARK", "--or-mark", kPriorityMark, nullptr);
}

int FirewallController::clearpriorityuidall() {
    return flushParent(this, &prio_cnt_u, PRIORITY_UID_CHAIN, gCountUid);
}

int FirewallController::setprioritytoup(const char* sip, const char* sport, const char* dip,
                                        const char* dport, const char* proto) {
    if (!checkFiveTupleWords(sip, sport, dip, dport)) return -1;
    countSet(&prio_cnt_t);
    return addordelprioritytoup(sip, sport, dip, dport, proto, true);
}

int FirewallController::clearprioritytoup(const char* sip, const char* sport, const char* dip,
                                          const char* dport, const char* proto) {
    if (!checkFiveTupleWords(sip, sport, dip, dport)) return -1;
    countClear(&prio_cnt_t);
    return addordelprioritytoup(sip, sport, dip, dport, proto, false);
}

int FirewallController::clearprioritytoupall() {
    return flushParent(this, &prio_cnt_t, PRIORITY_TUPLE_CHAIN, gCountFtu);
}

int FirewallController::addordelprioritytoup(const char* sip, const char* sport, const char* dip,
                                             const char* dport, const char* proto, bool add) {
    FiveTuple t{sip, dip, sport, dport, proto};
    if (t.empty()) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "no valide parameters");
        return -1;
    }
    int family = boosterIpMatchingCheck(sip, dip, -1);
    if (family == kMixedFamilies) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "src ip type is not matching with dst ip type");
        return -2;
    }
    if (family == kNoAddress && !given(proto)) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "v4v6 invalide firewall rule");
        return 0;
    }
    return runFiveTupleRule(add ? "-I" : "-D", PRIORITY_TUPLE_CHAIN, kPriorityMark, family, t);
}

int FirewallController::boosterGetGroupChainName(int group, const char* pchain, char* newchain) {
    if (group < 1) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "[Booster]: %s, group: %d, pchain: %s, newchain: %s",
                            "boosterGetGroupChainName", group, pchain, newchain);
        return -1;
    }
    if (snprintf(newchain, kGroupChainSize, "%s_%d", pchain, group) < 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "[Booster]: %s, snprintf pchain: %s, group: %d fail",
                            "boosterGetGroupChainName", pchain, group);
        return -1;
    }
    return 0;
}

bool FirewallController::boosterConfigByUid(int group, bool set, const char* uid) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, group: %d, set: %d, uid: %s",
                        "boosterConfigByUid", group, set ? 1 : 0, uid);
    boosterResetAllIfNeed();
    char cname[kGroupChainSize] = {};
    if (boosterGetGroupChainName(group, PRIORITY_UID_CHAIN, cname) != 0) return true;
    if (group > kGroups) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, unsupported group: %d",
                            "boosterConfigByUid", group);
        return true;
    }
    if (!set && strcmp(uid, "-1") == 0) return boosterConfigByUidClearAll(group, cname) != 0;

    const char* mark = gBoosterMark[group - 1];
    if (set) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, group: %d, uid: %s, cname: %s",
                            "boosterConfigByUidSet", group, uid, cname);
        int res = openGroup(gCountUid, group, PRIORITY_UID_CHAIN, cname);
        res |= runUidRule("-I", cname, uid, mark);
        return res != 0;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, group: %d, uid: %s, cname: %s",
                        "boosterConfigByUidClear", group, uid, cname);
    if (closeGroup(gCountUid, group)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "[Booster]: %s, error? group: %d, uid: %s, cname: %s",
                            "boosterConfigByUidClear", group, uid, cname);
    }
    // The last rule of a group takes its whole chain with it.
    if (gCountUid[group - 1] == 0) return boosterConfigByUidClearAll(group, cname) != 0;
    return runUidRule("-D", cname, uid, mark) != 0;
}

bool FirewallController::boosterConfigByFTup(int group, bool set, const char* sip, const char* dip,
                                             const char* sport, const char* dport,
                                             const char* proto) {
    FiveTuple t{sip, dip, sport, dport, proto};
    __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, group: %d, set: %d, %s",
                        "boosterConfigByFTup", group, set ? 1 : 0, entryTupleText(t).c_str());
    boosterResetAllIfNeed();
    if (group > kGroups) {
        __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, unsupported group: %d",
                            "boosterConfigByFTup", group);
        return true;
    }
    char cname[kGroupChainSize] = {};
    if (boosterGetGroupChainName(group, PRIORITY_TUPLE_CHAIN, cname) != 0) return true;
    // Only five null words clear the group; five "none" words are one (refused) rule.
    if (!set && sip == nullptr && dip == nullptr && sport == nullptr && dport == nullptr &&
        proto == nullptr) {
        return boosterConfigByFTupClearAll(group, cname) != 0;
    }

    const char* step = set ? "boosterConfigByFTupSet" : "boosterConfigByFTupClear";
    __android_log_print(ANDROID_LOG_INFO, kTag, "[Booster]: %s, group: %d, cname: %s, %s", step,
                        group, cname, entryTupleText(t).c_str());
    if (set) {
        // Unlike the uid groups, a failed creation does not count: the rule run decides.
        openGroup(gCountFtu, group, PRIORITY_TUPLE_CHAIN, cname);
        return boosterConfigRulesByFTup(group, cname, true, sip, dip, sport, dport, proto) != 0;
    }
    if (closeGroup(gCountFtu, group)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "[Booster]: %s, error? group: %d, cname: %s, %s", step, group, cname,
                            errorTupleText(t).c_str());
    }
    if (gCountFtu[group - 1] == 0) return boosterConfigByFTupClearAll(group, cname) != 0;
    return boosterConfigRulesByFTup(group, cname, false, sip, dip, sport, dport, proto) != 0;
}

int FirewallController::boosterConfigByUidClearAll(int group, const char* cname) {
    return clearGroup("boosterConfigByUidClearAll", gCountUid, group, PRIORITY_UID_CHAIN, cname);
}

int FirewallController::boosterConfigByFTupClearAll(int group, const char* cname) {
    return clearGroup("boosterConfigByFTupClearAll", gCountFtu, group, PRIORITY_TUPLE_CHAIN, cname);
}

int FirewallController::boosterConfigRulesByFTup(int group, const char* cname, bool set,
                                                 const char* sip, const char* dip,
                                                 const char* sport, const char* dport,
                                                 const char* proto) {
    FiveTuple t{sip, dip, sport, dport, proto};
    auto logRule = [&](int priority, const char* fmt, const char* step, const std::string& text) {
        __android_log_print(priority, kTag, fmt, step, group, cname, set ? 1 : 0, text.c_str());
    };
    constexpr char kInfo[] = "[Booster]: %s, group: %d, cname: %s, set: %d, %s";
    constexpr char kEmpty[] = "[Booster]: %s, 1, group: %d, cname: %s, set: %d, %s";
    constexpr char kRefused[] = "[Booster]: %s, 2, group: %d, cname: %s, set: %d, %s";

    logRule(ANDROID_LOG_INFO, kInfo, "boosterConfigRulesByFTup", ruleTupleText(t));
    if (t.empty()) {
        logRule(ANDROID_LOG_ERROR, kEmpty, "boosterConfigRulesByFTup", errorTupleText(t));
        return -1;
    }
    int family = boosterIpMatchingCheck(sip, dip, -1);
    if (family == kMixedFamilies) {
        logRule(ANDROID_LOG_ERROR, kRefused, "boosterConfigRulesByFTup", errorTupleText(t));
        return -2;
    }
    const char* branch = family == kIpv4   ? "boosterConfigIpv4RulesByFTup"
                         : family == kIpv6 ? "boosterConfigIpv6RulesByFTup"
                                           : "boosterConfigIpv46RulesByFTup";
    logRule(ANDROID_LOG_INFO, kInfo, branch, ruleTupleText(t));
    if (family == kNoAddress && !given(proto)) {
        logRule(ANDROID_LOG_ERROR, kRefused, branch, errorTupleText(t));
        return 0;
    }
    return runFiveTupleRule(set ? "-I" : "-D", cname, gBoosterMark[group - 1], family, t);
}

int FirewallController::boosterIpMatchingCheck(const char* sip, const char* dip, int ipType) {
    bool withSip = given(sip);
    bool withDip = given(dip);
    if (!withSip && !withDip) return kNoAddress;
    if (withSip && withDip && isIpv6(sip) != isIpv6(dip)) return kMixedFamilies;
    int family = isIpv6(withSip ? sip : dip) ? kIpv6 : kIpv4;
    if (ipType == -1 || ipType == family) return family;
    return kMixedFamilies;
}

void FirewallController::boosterResetAllIfNeed() {
    if (priorityTotal() < kResetThreshold) return;
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "[Booster]: %s, WTF, prio_cnt_u: %d, prio_cnt_t: %d",
                        "boosterResetAllIfNeed", prio_cnt_u, prio_cnt_t);
    clearpriorityuidall();
    clearprioritytoupall();
    for (int g = 1; g <= kGroups; ++g) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "[Booster]: %s, WTF, gCountUid[%d]: %d, gCountFtu[%d]: %d, reset all",
                            "boosterResetAllIfNeed", g, gCountUid[g - 1], g, gCountFtu[g - 1]);
        char uidChain[kGroupChainSize] = {};
        boosterGetGroupChainName(g, PRIORITY_UID_CHAIN, uidChain);
        boosterConfigByUidClearAll(g, uidChain);
        char tupleChain[kGroupChainSize] = {};
        boosterGetGroupChainName(g, PRIORITY_TUPLE_CHAIN, tupleChain);
        boosterConfigByFTupClearAll(g, tupleChain);
    }
}

PriorityCounts FirewallController::priorityCounts() {
    PriorityCounts counts = {prio_cnt_u, prio_cnt_t, {}, {}, priorityTotal()};
    for (int g = 0; g < kGroups; ++g) {
        counts.groupUid[g] = gCountUid[g];
        counts.groupTuple[g] = gCountFtu[g];
    }
    return counts;
}

}  // namespace tavrin
}  // namespace android
