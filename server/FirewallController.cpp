/*
 * Tethering forwarding and the USB client, the test-mode DNS firewalls, and the interface and
 * uid policy rules. Every chain written here belongs to the platform's own firewall set-up,
 * which creates and links it before the daemon runs.
 */
#define LOG_TAG "TavrinFirewall"

#include "FirewallController.h"

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <errno.h>
#include <log/log.h>
#include <net/if.h>
#include <stdio.h>
#include <string.h>

#include "TavrinUtils.h"

namespace android {
namespace tavrin {

namespace {

constexpr char kForwardChain[] = "oem_fwd";
constexpr char kNatPreChain[] = "oem_nat_pre";
constexpr char kDataChain[] = "oem_data";
constexpr char kCtaMobileChain[] = "oem_cta_mobile";
constexpr char kCtaAllChain[] = "oem_cta_all";
constexpr char kMangleOutputChain[] = "oem_mangle_post";

constexpr char kClientProperty[] = "vendor.net.rndis.client";
constexpr char kArpTable[] = "/proc/net/arp";
// A complete ARP entry (ATF_COM) has these flags, or ones that begin with them.
constexpr char kCompleteFlags[] = "0x2";

// The test networks whose names the NSIOT firewall lets through, in the order of its rules.
const char* const kNsiotPatterns[] = {"spirent", "nsiottest", "3gppnetwork"};
// Output the NSIOT firewall drops when the VoLTE one is open too.
const char* const kCellularOutputs[] = {"cc+", "wwan+", "ppp+"};
const char* const kVoltePatterns[] = {"xcap", "bsf"};

// Which test-mode firewall is open. Process memory only: both start closed, and start-up
// closes the filters in the kernel to match (closeTestModeFirewalls).
bool openNsiotFlag = false;
bool openVolteNsiotFlag = false;
// The interface the VoLTE firewall was opened with, while it is open: its clear removes that
// interface's accept, whatever word the clear names.
char openVolteInterface[IFNAMSIZ + 1] = "";

// The longest chain name the tool accepts.
constexpr size_t kMaxChainName = 28;
// PLMN interface names are cut to fit an interface name field.
constexpr size_t kPlmnNameSize = 16;

bool hasPrefix(const char* s, const char* prefix) {
    return strncmp(s, prefix, strlen(prefix)) == 0;
}

bool isCellularName(const char* name) {
    return hasPrefix(name, "cc") || hasPrefix(name, "wwan");
}

bool isTetheringName(const char* name) {
    return hasPrefix(name, "rndis") || hasPrefix(name, "usb");
}

bool isUsbClientDevice(const char* name) {
    return hasPrefix(name, "rndis") || hasPrefix(name, "mdbr") || hasPrefix(name, "usb");
}

bool isAsciiAlnum(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// An interface word must name one interface: iptables reads "cc+" as every interface whose name
// begins with cc, and "+" as every interface.
bool checkIfaceWord(const char* word) {
    if (isIfaceName(word)) return true;
    ALOGE("not an interface name: %s", word);
    return false;
}

// A chain word must name a chain: "-F" takes an optional operand, so a word such as
// "--table=nat" would be read as an option and flush another table.
bool isChainName(const char* name) {
    size_t len = strlen(name);
    if (len == 0 || len > kMaxChainName) return false;
    if (!isAsciiAlnum(name[0]) && name[0] != '_') return false;
    for (size_t i = 1; i < len; ++i) {
        char c = name[i];
        if (!isAsciiAlnum(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// The two rule shapes of the DNS filters: a query that carries |pattern| passes, every other
// one is dropped.
int dnsAcceptRule(const char* op, const char* pattern) {
    return execIptables(V4V6, "-t", "filter", op, kDataChain, "-p", "udp", "--dport", "53", "-m",
                        "string", "--string", pattern, "--algo", "bm", "-j", "ACCEPT", nullptr);
}

int dnsDropRule(const char* op) {
    return execIptables(V4V6, "-t", "filter", op, kDataChain, "-p", "udp", "--dport", "53", "-j",
                        "DROP", nullptr);
}

int appendIpv4DataRule(const char* match, const char* value, const char* target) {
    return execIptables(V4, "-t", "filter", "-A", kDataChain, match, value, "-j", target, nullptr);
}

int volteInterfaceRule(const char* op, const char* interface) {
    return execIptables(V4, "-t", "filter", op, kDataChain, "-o", interface, "-j", "ACCEPT",
                        nullptr);
}

// oem_data as the platform set it up: the two priority jumps, whatever it held.
int rebuildDataChain() {
    int res = execIptables(V4V6, "-t", "filter", "-F", kDataChain, nullptr);
    res |= execIptables(V4V6, "-t", "filter", "-A", kDataChain, "-j", PRIORITY_UID_CHAIN, nullptr);
    res |= execIptables(V4V6, "-t", "filter", "-A", kDataChain, "-j", PRIORITY_TUPLE_CHAIN,
                        nullptr);
    return res;
}

const char* insertOrDelete(FirewallRule rule) {
    return rule == ALLOW ? "-I" : "-D";
}

}  // namespace

int FirewallController::setUdpForwarding(const char* inInterface, const char* extInterface,
                                         const char* ipAddr) {
    if (inInterface == nullptr || extInterface == nullptr || ipAddr == nullptr) {
        ALOGE("setUdpForwarding: invalid args");
        return -1;
    }
    if (!isCellularName(extInterface) || !isTetheringName(inInterface)) {
        ALOGE("setUdpForwarding: extInterface %s and inInterface %s is not permitted", extInterface,
              inInterface);
        return -1;
    }
    ALOGD("setUdpForwarding: %s-%s", inInterface, extInterface);
    struct in_addr addr;
    if (inet_pton(AF_INET, ipAddr, &addr) != 1) {
        ALOGE("setUdpForwarding: invalid IPv4 address");
        return -1;
    }
    if (!checkIfaceWord(inInterface) || !checkIfaceWord(extInterface)) return -1;

    // Flushing first makes a second call replace the pair rather than add another.
    int res = execIptables(V4, "-F", kForwardChain, nullptr);
    res |= execIptables(V4, "-I", kForwardChain, "-i", inInterface, "-o", extInterface, "-j",
                        "ACCEPT", nullptr);
    res |= execIptables(V4, "-I", kForwardChain, "-i", extInterface, "-o", inInterface, "-j",
                        "ACCEPT", nullptr);
    res |= execIptables(V4, "-t", "nat", "-F", kNatPreChain, nullptr);
    res |= execIptables(V4, "-t", "nat", "-I", kNatPreChain, "-i", extInterface, "-j", "DNAT",
                        "--to", ipAddr, nullptr);
    return res;
}

int FirewallController::clearUdpForwarding(const char* inInterface, const char* extInterface) {
    if (inInterface != nullptr && extInterface != nullptr) {
        ALOGD("clearUdpForwarding: %s-%s", inInterface, extInterface);
        if (!checkIfaceWord(inInterface) || !checkIfaceWord(extInterface)) return -1;
    } else {
        ALOGW("clearUdpForwarding: invalid args");
    }
    int res = execIptables(V4, "-F", kForwardChain, nullptr);
    res |= execIptables(V4, "-t", "nat", "-F", kNatPreChain, nullptr);
    property_set(kClientProperty, "");
    return res;
}

int FirewallController::getUsbClientIp(const char* interface) {
    if (!checkIfaceWord(interface)) return -1;
    FILE* arp = fopen(kArpTable, "re");
    if (arp == nullptr) {
        int err = errno;
        ALOGE("open file:%s failed\n", kArpTable);
        return -err;
    }

    char line[128];
    char candidate[17] = "";
    bool found = false;
    if (fgets(line, sizeof(line), arp) != nullptr) {
        ALOGD("arp head: %s", line);
        while (fgets(line, sizeof(line), arp) != nullptr) {
            char addr[17];
            char flags[9];
            char device[17];
            if (sscanf(line, "%16s %*8s %8s %*18s %*16s %16s", addr, flags, device) < 3) continue;
            ALOGD("IP addr = %s, flag=%s, dev=%s\n", addr, flags, device);
            if (!isUsbClientDevice(device)) continue;
            // The last matching entry stands in when none is complete.
            memcpy(candidate, addr, strlen(addr) + 1);
            found = true;
            if (hasPrefix(flags, kCompleteFlags)) {
                ALOGI("find rndis client: %s\n", addr);
                break;
            }
        }
    }
    fclose(arp);

    if (!found) {
        ALOGW("can't find %s client!", interface);
        return 0;
    }
    property_set(kClientProperty, candidate);
    return 0;
}

int FirewallController::setNsiotFirewall() {
    if (openNsiotFlag) {
        ALOGD("Nsiot already opened!");
        return 0;
    }
    int res = 0;
    if (openVolteNsiotFlag) {
        // Behind the VoLTE rules at the head, so that what they accept still passes.
        for (const char* pattern : kNsiotPatterns) res |= dnsAcceptRule("-A", pattern);
        res |= dnsDropRule("-A");
        res |= appendIpv4DataRule("-d", "1.1.1.1", "ACCEPT");
        res |= appendIpv4DataRule("-d", "1.2.3.4", "ACCEPT");
        for (const char* output : kCellularOutputs) res |= appendIpv4DataRule("-o", output, "DROP");
    } else {
        // Each insert goes to the head: the accepts end up in front of the drop.
        res |= dnsDropRule("-I");
        for (const char* pattern : kNsiotPatterns) res |= dnsAcceptRule("-I", pattern);
        res |= appendIpv4DataRule("-o", "ppp+", "DROP");
    }
    openNsiotFlag = true;
    return res;
}

int FirewallController::clearNsiotFirewall() {
    if (!openNsiotFlag) {
        ALOGE("clearNsiotFirewall invalid,openNsiotFlag = flase");
        return 0;
    }
    int res = rebuildDataChain();
    openNsiotFlag = false;
    return res;
}

int FirewallController::setVolteNsiotFirewall(const char* interface) {
    if (interface == nullptr) {
        ALOGE("setVolteNsiotFirewall: Error iface");
        return -1;
    }
    if (!checkIfaceWord(interface)) return -1;
    if (openVolteNsiotFlag) {
        ALOGD("VolteNsiot already opened!");
        return 0;
    }
    int res = 0;
    for (const char* pattern : kVoltePatterns) res |= dnsAcceptRule("-I", pattern);
    res |= volteInterfaceRule("-I", interface);
    snprintf(openVolteInterface, sizeof(openVolteInterface), "%s", interface);
    openVolteNsiotFlag = true;
    return res;
}

int FirewallController::clearVolteNsiotFirewall(const char* interface) {
    if (interface == nullptr) {
        ALOGE("clearVolteNsiotFirewall: Error iface");
        return -1;
    }
    if (!checkIfaceWord(interface)) return -1;
    if (!openVolteNsiotFlag) return 0;
    // A caller whose IMS interface changed since the set names another one: the accept it would
    // leave at the head of oem_data lets that interface's output pass the DNS drop and the
    // priority jumps, and no later command could find it.
    if (strcmp(openVolteInterface, interface) != 0) {
        ALOGW("clearVolteNsiotFirewall: %s was opened, not %s", openVolteInterface, interface);
    }
    // A rule that is already gone (flushed with the NSIOT firewall) only fails in the tool.
    volteInterfaceRule("-D", openVolteInterface);
    for (const char* pattern : kVoltePatterns) dnsAcceptRule("-D", pattern);
    openVolteNsiotFlag = false;
    return 0;
}

int FirewallController::setInterfaceForChainRule(const char* interface, ChildChain chain,
                                                 FirewallRule rule) {
    if (!isIfaceName(interface)) {
        errno = ENOENT;
        return -1;
    }
    if (chain != DOZABLE && chain != POWERSAVE) {
        ALOGW("UnSupport child chain: %d", chain);
        return 0;
    }
    const char* op = insertOrDelete(rule);
    int res = execIptables(V4V6, op, "fw_INPUT", "-i", interface, "-j", "RETURN", nullptr);
    res |= execIptables(V4V6, op, "fw_OUTPUT", "-o", interface, "-j", "RETURN", nullptr);
    return res;
}

int FirewallController::setUidFwRule(int uid, FirewallChinaRule chain, FirewallRule rule) {
    char uidText[16];
    snprintf(uidText, sizeof(uidText), "%d", uid);
    return execIptables(V4V6, insertOrDelete(rule),
                        chain == MOBILE ? kCtaMobileChain : kCtaAllChain, "-m", "owner",
                        "--uid-owner", uidText, "-j", "DROP", nullptr);
}

int FirewallController::clearFwChain(const char* chain) {
    if (chain == nullptr) {
        ALOGE("Chain is NULL");
        return 0;
    }
    if (chain[0] == '\0') {
        ALOGD("Clear all chain");
        return execIptables(V4V6, "-F", nullptr);
    }
    if (!isChainName(chain)) {
        ALOGE("clearFwChain: %s is not a chain name", chain);
        return -1;
    }
    return execIptables(V4V6, "-F", chain, nullptr);
}

int FirewallController::setUidNFQueueRule(int uid, FirewallAction action) {
    char uidText[16];
    snprintf(uidText, sizeof(uidText), "%d", uid);
    // The queue number is the uid, so the listener knows whose packets it holds.
    return execIptables(V4V6, "-t", "filter", action == ADD ? "-A" : "-D", kCtaAllChain, "-p",
                        "all", "-j", "NFQUEUE", "-m", "owner", "--uid-owner", uidText,
                        "--queue-num", uidText, nullptr);
}

int FirewallController::setPlmnIfaceRule(const char* channel, int mask, FirewallRule rule) {
    if (!isIfaceName(channel)) {
        ALOGI("setPlmnIfaceRule: %s is not interface name", channel);
        return -1;
    }
    if (!isCellularName(channel)) {
        ALOGI("setPlmnIfaceRule: %s channel is not supported", channel);
        return -1;
    }
    const char* op = insertOrDelete(rule);
    unsigned int bits = static_cast<unsigned int>(mask);
    int res = 0;
    for (unsigned int i = 0; i < 32; ++i) {
        if ((bits & (1u << i)) == 0) continue;
        char name[kPlmnNameSize];
        // A name cut to fit is still used; only a formatting error stops the loop.
        if (snprintf(name, sizeof(name), "%s%u", channel, i) < 0) {
            ALOGI("setPlmnIfaceRule: %s%u snprintf length %d fail.", channel, i,
                  static_cast<int>(kPlmnNameSize));
            return -1;
        }
        res |= execIptables(V4V6, "-t", "mangle", op, kMangleOutputChain, "-o", name, "-j", "DROP",
                            nullptr);
    }
    return res;
}

// The flags live in this process's memory, the filters in the kernel: a process killed inside a
// clear leaves part of a filter that no later clear could find (a clear with its flag closed
// runs nothing), and every clear would answer true. Start-up closes both filters, as the flags
// start, so that a phone never stays in test mode across a restart.
int FirewallController::closeTestModeFirewalls() {
    return rebuildDataChain();
}

bool FirewallController::isNsiotFirewallOpen() {
    return openNsiotFlag;
}

bool FirewallController::isVolteNsiotFirewallOpen() {
    return openVolteNsiotFlag;
}

}  // namespace tavrin
}  // namespace android
