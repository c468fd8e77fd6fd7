/*
 * The "firewall" command word: a table of subcommands, walked in order, each with its word test,
 * its word count, the controller operation it calls and the line written for a wrong count.
 */
#define LOG_TAG "TavrinDispatch"

#include <log/log.h>
#include <stdlib.h>
#include <string.h>

#include "CommandController.h"

namespace android {
namespace tavrin {

namespace {

FirewallController& firewall() {
    return gCommandController->firewallController;
}

constexpr int kMaxMask = 2147483647;

// The arguments of each call are worked out left to right, so that a command with two bad
// words logs them in the order they stand on the line.

// A uid word as the int the controller takes. As by atoi, "u10123" and "4294967296" would be
// uid 0, root; such a word is refused (with its line) and nothing runs.
bool takeUid(const char* word, int* uid) {
    if (!firewall().checkUidWord(word, kMaxIntUid)) return false;
    *uid = atoi(word);
    return true;
}

int setUdpForwarding(char** argv) {
    return firewall().setUdpForwarding(argv[2], argv[3], argv[4]);
}

int clearUdpForwarding(char** argv) {
    return firewall().clearUdpForwarding(argv[2], argv[3]);
}

int getUsbClient(char** argv) {
    return firewall().getUsbClientIp(argv[2]);
}

int setNsiotFirewall(char**) {
    return firewall().setNsiotFirewall();
}

int clearNsiotFirewall(char**) {
    return firewall().clearNsiotFirewall();
}

int setVolteNsiotFirewall(char** argv) {
    return firewall().setVolteNsiotFirewall(argv[2]);
}

int clearVolteNsiotFirewall(char** argv) {
    return firewall().clearVolteNsiotFirewall(argv[2]);
}

int setPlmnIfaceRule(char** argv) {
    // Bit 31 stays out of reach: as by atoi, "0x10" was mask 0, and "-1" every bit.
    int mask;
    if (!firewall().checkNumberWord(argv[3], kMaxMask, &mask)) return -1;
    FirewallRule rule = FirewallCmd::parseRule(argv[4]);
    return firewall().setPlmnIfaceRule(argv[2], mask, rule);
}

int setUidFwRule(char** argv) {
    int uid;
    if (!takeUid(argv[2], &uid)) return -1;
    FirewallChinaRule chain = strcmp(argv[3], "mobile") == 0 ? MOBILE : ALL;
    FirewallRule rule = FirewallCmd::parseRule(argv[4]);
    return firewall().setUidFwRule(uid, chain, rule);
}

int clearFwChain(char** argv) {
    return firewall().clearFwChain(argv[2]);
}

int setInterfaceForChainRule(char** argv) {
    ChildChain chain = FirewallCmd::parseChildChain(argv[3]);
    FirewallRule rule = FirewallCmd::parseRule(argv[4]);
    return firewall().setInterfaceForChainRule(argv[2], chain, rule);
}

int setPriorityUid(char** argv) {
    int uid;
    if (!takeUid(argv[2], &uid)) return -1;
    return firewall().setpriorityuid(uid);
}

int clearPriorityUid(char** argv) {
    int uid;
    if (!takeUid(argv[2], &uid)) return -1;
    return firewall().clearpriorityuid(uid);
}

int clearPriorityUidAll(char**) {
    return firewall().clearpriorityuidall();
}

int setPriorityToup(char** argv) {
    return firewall().setprioritytoup(argv[2], argv[3], argv[4], argv[5], argv[6]);
}

int clearPriorityToup(char** argv) {
    return firewall().clearprioritytoup(argv[2], argv[3], argv[4], argv[5], argv[6]);
}

int clearPriorityToupAll(char**) {
    return firewall().clearprioritytoupall();
}

int setNfqueueFwRule(char** argv) {
    int uid;
    if (!takeUid(argv[2], &uid)) return -1;
    FirewallAction action = strcmp(argv[3], "add") == 0 ? ADD : DELETE;
    return firewall().setUidNFQueueRule(uid, action);
}

// The booster forms answer true for failure, which the handler returns as 1.
int boosterSetUid(char** argv) {
    return boosterConfigByUid(argv[1], argv[2], 1);
}

int boosterClearUid(char** argv) {
    return boosterConfigByUid(argv[1], argv[2], -1);
}

int boosterClearUidAll(char** argv) {
    return boosterConfigByUid(argv[1], "-1", 0);
}

int boosterSetToup(char** argv) {
    return boosterConfigByFTup(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], 1);
}

int boosterClearToup(char** argv) {
    return boosterConfigByFTup(argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], -1);
}

int boosterClearToupAll(char** argv) {
    return boosterConfigByFTup(argv[1], nullptr, nullptr, nullptr, nullptr, nullptr, 0);
}

enum class Match { kExact, kPrefix };

// No word-count or word-length requirement.
constexpr int kAny = 0;

// kMissingWordsUsage is the usage line that names the command and subcommand words; every
// other usage line is written as it stands.
struct Subcommand {
    Match match;
    const char* text;
    // For a prefix: the whole word's length, or kAny. A prefix that holds on a word of another
    // length passes the row over.
    size_t wordLength;
    int argc;
    int (*call)(char** argv);
    const char* usage;
    // The reply form knows only the rows that have this: its 500 text for a wrong count (empty
    // where any count is taken).
    const char* replyUsage;
};

// A row that the reply form does not know.
constexpr const char* kNoReply = nullptr;

// The usage texts of the priority rows, the same in both forms.
constexpr char kSetUidUsage[] = "Usage: firewall priority_set_uid <uid>";
constexpr char kClearUidUsage[] = "Usage: firewall priority_clear_uid <uid>";
constexpr char kClearUidAllUsage[] = "Usage: firewall priority_clear_all";
constexpr char kSetToupUsage[] =
        "Usage: firewall priority_set_toup <src_ip> <src_port> <dst_ip, <dst_port>, <protocol>";
constexpr char kClearToupUsage[] =
        "Usage: firewall priority_clear_toup <src_ip> <src_port> <dst_ip, <dst_port>, <protocol>";
constexpr char kClearToupAllUsage[] = "Usage: firewall priority_clear_toup_all";

// Order matters: the first row whose test holds decides, so each exact word comes before the
// prefix rows that would also take it.
const Subcommand kSubcommands[] = {
        {Match::kExact, "set_udp_forwarding", kAny, 5, setUdpForwarding, kMissingWordsUsage,
         "Usage: firewall set_udp_forwarding internalInterface externalInterface ipAddr"},
        {Match::kExact, "clear_udp_forwarding", kAny, 4, clearUdpForwarding, kMissingWordsUsage,
         "Usage: firewall clear_udp_forwarding internalInterface externalInterface"},
        {Match::kExact, "get_usb_client", kAny, 3, getUsbClient, kMissingWordsUsage,
         "Usage: firewall get_usb_client interface"},
        {Match::kExact, "set_nsiot_firewall", kAny, kAny, setNsiotFirewall, nullptr, ""},
        {Match::kExact, "clear_nsiot_firewall", kAny, kAny, clearNsiotFirewall, nullptr, ""},
        {Match::kExact, "set_volte_nsiot_firewall", kAny, 3, setVolteNsiotFirewall,
         kMissingWordsUsage, "Usage: firewall set_volte_nsiot_firewall <interface>"},
        {Match::kExact, "clear_volte_nsiot_firewall", kAny, 3, clearVolteNsiotFirewall,
         kMissingWordsUsage, "Usage: firewall clearVolteNsiotFirewall <interface>"},
        {Match::kExact, "set_plmn_iface_rule", kAny, 5, setPlmnIfaceRule, kMissingWordsUsage,
         "Usage: firewall set_plmn_iface_rule <channel> <mask> <allow|deny>"},
        {Match::kExact, "set_uid_fw_rule", kAny, 5, setUidFwRule, kMissingWordsUsage, kNoReply},
        {Match::kExact, "clear_fw_chain", kAny, 3, clearFwChain, kMissingWordsUsage, kNoReply},
        {Match::kExact, "set_interface_for_chain_rule", kAny, 5, setInterfaceForChainRule,
         kMissingWordsUsage,
         "Usage: firewall set_interface_for_chain_rule <interface> <dozable|powersave> "
         "<allow|deny>"},
        {Match::kExact, "priority_set_uid", kAny, 3, setPriorityUid, kSetUidUsage, kSetUidUsage},
        {Match::kPrefix, "priority_set_uid", kAny, 3, boosterSetUid,
         "[Booster]: firewall priority_set_uid <uid>", kNoReply},
        {Match::kExact, "priority_clear_uid", kAny, 3, clearPriorityUid, kClearUidUsage,
         kClearUidUsage},
        {Match::kPrefix, "priority_clear_uid", 20, 3, boosterClearUid,
         "[Booster]: firewall priority_clear_uid <uid>", kNoReply},
        {Match::kExact, "priority_clear_uid_all", kAny, 2, clearPriorityUidAll, kClearUidAllUsage,
         kClearUidAllUsage},
        {Match::kPrefix, "priority_clear_uid_all", 24, 2, boosterClearUidAll,
         "[Booster]: firewall priority_clear_uid_all", kNoReply},
        {Match::kExact, "priority_set_toup", kAny, 7, setPriorityToup, kSetToupUsage,
         kSetToupUsage},
        {Match::kPrefix, "priority_set_toup", kAny, 7, boosterSetToup,
         "[Booster]: firewall priority_set_toup", kNoReply},
        {Match::kExact, "priority_clear_toup", kAny, 7, clearPriorityToup, kClearToupUsage,
         kClearToupUsage},
        {Match::kPrefix, "priority_clear_toup", 21, 7, boosterClearToup,
         "[Booster]: firewall priority_clear_toup", kNoReply},
        {Match::kExact, "priority_clear_toup_all", kAny, 2, clearPriorityToupAll,
         kClearToupAllUsage, kClearToupAllUsage},
        {Match::kPrefix, "priority_clear_toup_all", 25, 2, boosterClearToupAll,
         "[Booster]: firewall priority_clear_toup_all", kNoReply},
        {Match::kExact, "set_nfqueue_fw_rule", kAny, 4, setNfqueueFwRule, kMissingWordsUsage,
         kNoReply},
};

bool matches(const Subcommand& row, const char* word) {
    if (row.match == Match::kExact) return strcmp(word, row.text) == 0;
    if (strncmp(word, row.text, strlen(row.text)) != 0) return false;
    return row.wordLength == kAny || strlen(word) == row.wordLength;
}

const Subcommand* findSubcommand(const char* word) {
    for (const Subcommand& row : kSubcommands) {
        if (matches(row, word)) return &row;
    }
    return nullptr;
}

}  // namespace

std::vector<GrammarRow> FirewallCmd::grammar() const {
    std::vector<GrammarRow> rows;
    for (const Subcommand& row : kSubcommands) {
        std::string usage;
        if (row.usage == kMissingWordsUsage) {
            usage = missingWordsUsage(commandWord, row.text);
        } else if (row.usage != nullptr) {
            usage = row.usage;
        }
        // Any count still needs the subcommand word.
        int minWords = row.argc == kAny ? 2 : row.argc;
        int maxWords = row.argc == kAny ? kAnyWords : row.argc;
        rows.push_back({row.text, row.match == Match::kPrefix, minWords, maxWords, usage});
    }
    return rows;
}

int FirewallCmd::rowOf(const char* subcommand) const {
    const Subcommand* row = findSubcommand(subcommand);
    return row != nullptr ? static_cast<int>(row - kSubcommands) : -1;
}

int FirewallCmd::runCommand(int argc, char** argv) {
    if (argc <= 1) {
        ALOGE("Missing command using %s\n", argv[0]);
        return -1;
    }
    const Subcommand* row = findSubcommand(argv[1]);
    if (row == nullptr) {
        ALOGE("Unknown firewall %s command\n", argv[1]);
        return -1;
    }
    if (row->argc == kAny || argc == row->argc) return row->call(argv);
    if (row->usage == kMissingWordsUsage) {
        ALOGE(kMissingWordsUsage, argv[0], argv[1]);
    } else {
        ALOGE("%s", row->usage);
    }
    // A command with the wrong number of words did nothing, so it must not be answered as a
    // success.
    return -1;
}

FirewallRule FirewallCmd::parseRule(const char* word) {
    if (strcmp(word, "allow") == 0) return ALLOW;
    if (strcmp(word, "deny") == 0) return DENY;
    ALOGE("failed to parse uid rule (%s)", word);
    return ALLOW;
}

ChildChain FirewallCmd::parseChildChain(const char* word) {
    static const struct {
        const char* word;
        ChildChain chain;
    } kChains[] = {
            {"dozable", DOZABLE},
            {"standby", STANDBY},
            {"powersave", POWERSAVE},
            {"none", NONE},
    };
    for (const auto& c : kChains) {
        if (strcmp(word, c.word) == 0) return c.chain;
    }
    ALOGE("failed to parse child firewall chain (%s)", word);
    return INVALID_CHAIN;
}

// Every command is answered with exactly one reply; a malformed one with 500.
int FirewallCmd::runCommand(CommandRespondor* cli, int argc, char** argv) {
    if (argc <= 1) {
        cli->sendMsg(500, "Missing command", false);
        return 0;
    }
    for (const Subcommand& row : kSubcommands) {
        if (row.replyUsage == kNoReply || !matches(row, argv[1])) continue;
        if (row.argc == kAny || argc == row.argc) {
            sendGenericOkFail(cli, row.call(argv));
        } else {
            cli->sendMsg(500, row.replyUsage, false);
        }
        return 0;
    }
    cli->sendMsg(500, "Unknown firewall command", false);
    return 0;
}

void FirewallCmd::sendGenericOkFail(CommandRespondor* cli, int cond) {
    if (cond == 0) {
        cli->sendMsg(200, "Firewall command succeeded", false);
    } else {
        cli->sendMsg(400, "Firewall command failed", false);
    }
}

}  // namespace tavrin
}  // namespace android

namespace {

// Cuts |cmd| at its first '.' and takes the group number after it. Returns false, having
// written the line and set |*failed|, when there is nothing for a group to act on.
bool takeGroup(const char* caller, char* cmd, int* group, bool* failed) {
    if (cmd == nullptr) {
        ALOGE("[Booster]: %s, error cmd: %s", caller, "(null)");
        *failed = true;
        return false;
    }
    char* dot = strchr(cmd, '.');
    if (dot != nullptr) *dot = '\0';
    if (dot == nullptr || dot[1] == '\0') {
        // The forms without a group predate the booster groups; they are accepted and ignored.
        ALOGE("[Booster]: old cmd %s, not integrated now\n", cmd);
        *failed = false;
        return false;
    }
    // A group is decimal: as by atoi, ".2x" and ".4294967298" were group 2. Its range is the
    // controller's to refuse.
    constexpr int kMaxGroup = 2147483647;
    auto& firewall = android::tavrin::gCommandController->firewallController;
    if (!firewall.checkNumberWord(dot + 1, kMaxGroup, group)) {
        *failed = true;
        return false;
    }
    return true;
}

}  // namespace

bool boosterConfigByUid(char* cmd, const char* uid, int op) {
    int group = 0;
    bool failed = false;
    if (!takeGroup("boosterConfigByUid", cmd, &group, &failed)) return failed;
    // "-1" clears the whole group: the clear-all's own word, and a caller's of the one-uid clear.
    bool wholeGroup = op != 1 && strcmp(uid, "-1") == 0;
    auto& firewall = android::tavrin::gCommandController->firewallController;
    if (!wholeGroup && !firewall.checkUidWord(uid, android::tavrin::kMaxToolUid)) return true;
    return firewall.boosterConfigByUid(group, op == 1, uid);
}

bool boosterConfigByFTup(char* cmd, const char* sip, const char* sport, const char* dip,
                         const char* dport, const char* proto, int op) {
    int group = 0;
    bool failed = false;
    if (!takeGroup("boosterConfigByFTup", cmd, &group, &failed)) return failed;
    auto& firewall = android::tavrin::gCommandController->firewallController;
    if (!firewall.checkFiveTupleWords(sip, sport, dip, dport)) return true;
    // The controller takes the five-tuple with both addresses first.
    return firewall.boosterConfigByFTup(group, op == 1, sip, dip, sport, dport, proto);
}
