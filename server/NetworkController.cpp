/*
 * IPsec forwarding between two interfaces.
 */
#define LOG_TAG "TavrinNetwork"

#include "NetworkController.h"

#include <log/log.h>
#include <string.h>
#include <sys/socket.h>

#include <initializer_list>

#include "TavrinUtils.h"

namespace android {
namespace tavrin {

const char LOCAL_MANGLE_PREROUTING[] = "oem_mangle_pre";

namespace {

// Set on packets arriving on the source interface, matched again on their way out.
constexpr char kIpsecMark[] = "0x10000";
// The requester that holds IP forwarding on in the network daemon.
constexpr char kIpfwdRequester[] = "ipsec";

// A route table word is a table number. ip reads a name, a leading zero (octal) and "0x" its own
// way, 0 as main, and 253 to 255 are the kernel's default, main and local tables: a route in
// local is consulted before every policy rule.
bool isRouteTable(const char* word) {
    constexpr unsigned long long kMaxTable = 4294967295ULL;
    if (!isPlainNumber(word, kMaxTable)) return false;
    // A plain number has one spelling, so the reserved ones compare as text.
    for (const char* reserved : {"0", "253", "254", "255"}) {
        if (strcmp(word, reserved) == 0) return false;
    }
    return true;
}

// The destination reaches ip as the route's prefix: ip reads "help", "blackhole" and the like as
// words of its own.
bool isRouteDestination(const char* word, int family) {
    return strcmp(word, "default") == 0 || isNumericAddress(word, family);
}

}  // namespace

int NetworkController::forwardIpsec(char* fromIface, char* toIface, char* destination,
                                    char* routeTable, int family, int enable) {
    // The names become iptables and ip words: refuse anything that could read as an option, or
    // that ip would read as an interface index.
    if (!isIfaceName(fromIface)) return -1;
    if (!isDeviceName(toIface)) return -1;
    if (!isRouteTable(routeTable)) {
        ALOGE("not a route table: %s", routeTable);
        return -1;
    }
    // Only the two families run the route step.
    bool routed = family == AF_INET || family == AF_INET6;
    if (routed && !isRouteDestination(destination, family)) {
        ALOGE("not a route destination: %s", destination);
        return -1;
    }

    ALOGI("Setting IP forward enable = %d from %s to %s\n", enable, fromIface, toIface);
    const char* state = enable ? "enable" : "disable";
    const char* op = enable ? "-I" : "-D";
    const char* verb = enable ? "add" : "del";

    // Every step runs whatever the ones before it returned; nothing is rolled back.
    int res = execNdcCmd("ipfwd", state, kIpfwdRequester, nullptr);
    res |= execIptables(V4V6, "-t", "mangle", op, LOCAL_MANGLE_PREROUTING, "-i", fromIface, "-j",
                        "MARK", "--set-mark", kIpsecMark, nullptr);
    res |= execIptables(V4V6, "-t", "filter", op, "oem_fwd", "-i", fromIface, "-o", toIface, "-j",
                        "ACCEPT", nullptr);
    res |= execIptables(V4V6, "-t", "filter", op, "oem_out", "-o", toIface, "-m", "mark", "--mark",
                        kIpsecMark, "-j", "ACCEPT", nullptr);
    res |= execIptables(V4V6, "-t", "filter", op, "oem_input", "-i", toIface, "-j", "ACCEPT",
                        nullptr);
    res |= execIpCmd(family, "route", verb, destination, "dev", toIface, "table", routeTable,
                     nullptr);
    return res;
}

}  // namespace tavrin
}  // namespace android
