/*
 * Every iptables rule operation behind the "firewall" command word.
 *
 * The class holds no data: the little state it has (the test-mode firewall flags, the priority
 * counters) is process-wide and relies on the dispatcher's lock, which lets one command run at a
 * time. Operations return 0 for success; refused arguments give -1 before anything runs, and the
 * results of several tool runs are combined with a bitwise OR. A failed run never stops the runs
 * after it, and nothing is rolled back.
 */
#pragma once

namespace android {
namespace tavrin {

// The priority chains of the filter table: uid marks, and five-tuple marks. Each is also the
// parent of its booster group chains, and oem_data jumps to both.
extern const char PRIORITY_UID_CHAIN[];
extern const char PRIORITY_TUPLE_CHAIN[];

constexpr int kBoosterGroups = 4;

// The priority counters of the plain rules and of booster groups 1 to 4, and their total.
struct PriorityCounts {
    int uid;
    int tuple;
    int groupUid[kBoosterGroups];
    int groupTuple[kBoosterGroups];
    int total;
};

// The highest uid word: of the booster forms, which hand the word to the tool as it stands (a
// range such as "0-4294967294" would match every uid), and of the other uid forms, which pass it
// on as an int.
constexpr unsigned long kMaxToolUid = 4294967294UL;
constexpr unsigned long kMaxIntUid = 2147483647UL;

enum FirewallRule { DENY = 0, ALLOW = 1 };
enum ChildChain { NONE = 0, DOZABLE = 1, STANDBY = 2, POWERSAVE = 3, INVALID_CHAIN = 4 };
enum FirewallChinaRule { MOBILE = 0, ALL = 1 };
enum FirewallAction { ADD = 0, DELETE = 1 };

class FirewallController {
public:
    // Tethering forwarding and the USB client.
    int setUdpForwarding(const char* inInterface, const char* extInterface, const char* ipAddr);
    int clearUdpForwarding(const char* inInterface, const char* extInterface);
    int getUsbClientIp(const char* interface);

    // Test-mode DNS firewalls.
    int setNsiotFirewall();
    int clearNsiotFirewall();
    int setVolteNsiotFirewall(const char* interface);
    int clearVolteNsiotFirewall(const char* interface);
    // Start-up: oem_data rebuilt as an open NSIOT clear leaves it, in both families.
    int closeTestModeFirewalls();

    // Interface and uid policy rules.
    int setInterfaceForChainRule(const char* interface, ChildChain chain, FirewallRule rule);
    int setUidFwRule(int uid, FirewallChinaRule chain, FirewallRule rule);
    int clearFwChain(const char* chain);
    int setUidNFQueueRule(int uid, FirewallAction action);
    int setPlmnIfaceRule(const char* channel, int mask, FirewallRule rule);

    // Priority marking: uids in oem_priou, five-tuples in oem_priot.
    int setpriorityuid(int uid);
    int clearpriorityuid(int uid);
    int clearpriorityuidall();
    int setprioritytoup(const char* sip, const char* sport, const char* dip, const char* dport,
                        const char* proto);
    int clearprioritytoup(const char* sip, const char* sport, const char* dip, const char* dport,
                          const char* proto);
    int clearprioritytoupall();
    int addordelprioritytoup(const char* sip, const char* sport, const char* dip, const char* dport,
                             const char* proto, bool add);
    // |newchain| is a zero-filled buffer of 20 characters.
    int boosterGetGroupChainName(int group, const char* pchain, char* newchain);

    // Booster groups 1 to 4. The two entry points return true on failure.
    bool boosterConfigByUid(int group, bool set, const char* uid);
    bool boosterConfigByFTup(int group, bool set, const char* sip, const char* dip,
                             const char* sport, const char* dport, const char* proto);
    int boosterConfigByUidClearAll(int group, const char* cname);
    int boosterConfigByFTupClearAll(int group, const char* cname);
    int boosterConfigRulesByFTup(int group, const char* cname, bool set, const char* sip,
                                 const char* dip, const char* sport, const char* dport,
                                 const char* proto);
    int boosterIpMatchingCheck(const char* sip, const char* dip, int ipType);
    void boosterResetAllIfNeed();

    // The words that reach iptables as a five-tuple, or as a uid, must be what they claim: an
    // address "none" or numeric with an optional prefix length of its family, a port "none" or
    // a plain number up to 65535 ("1:65535" is a range); a uid in plain decimal, at most |max|
    // (kMaxToolUid or kMaxIntUid). A number word is a plain number up to |max|, read into
    // |*value|. Otherwise an ERROR line names the word and false is returned.
    bool checkFiveTupleWords(const char* sip, const char* sport, const char* dip,
                             const char* dport);
    bool checkNumberWord(const char* word, int max, int* value);
    bool checkUidWord(const char* uid, unsigned long max);

    // The process-wide state, as it stands between two commands.
    static bool isNsiotFirewallOpen();
    static bool isVolteNsiotFirewallOpen();
    static PriorityCounts priorityCounts();
};

}  // namespace tavrin
}  // namespace android
