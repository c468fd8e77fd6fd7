/*
 * Bandwidth throttling with HTB qdiscs: egress on the interface itself, IPv4 ingress redirected
 * to the shared ifb0 device and shaped there.
 */
#define LOG_TAG "TavrinThrottle"

#include "ThrottleController.h"

#include <errno.h>
#include <log/log.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "TavrinUtils.h"

namespace android {
namespace tavrin {

namespace {

// Longer names are cut: every tc command and log line uses the first 64 characters.
constexpr size_t kMaxIfaceName = 64;
constexpr size_t kSetCommandSize = 512;
constexpr size_t kResetCommandSize = 128;

const char* const MODEM_IFACES[] = {"ccmni0", "ccmni1", "ccmni2"};
constexpr int kModemIfaceCount = sizeof(MODEM_IFACES) / sizeof(MODEM_IFACES[0]);

// Formats one tc command into |buf| and runs it. A command that does not fit is refused rather
// than run cut short, which could name another device or lose its last words.
__attribute__((format(printf, 3, 4))) int runTc(char* buf, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    int len = vsnprintf(buf, size, format, args);
    va_end(args);
    if (len < 0 || static_cast<size_t>(len) >= size) {
        errno = E2BIG;
        return -1;
    }
    return execTcCmd(buf);
}

// The errno of ifc_up() is the one reported, whatever closing the bracket does to it.
int bringUpIfb() {
    ifc_init();
    int res = ifc_up("ifb0");
    int err = errno;
    ifc_close();
    errno = err;
    return res;
}

// Which of reset()'s deletions of the interface's own qdiscs failed, if any.
enum class Failed { kNone, kRoot, kIngress };

// reset()'s first two deletions, the second only when the first succeeded; a failure is logged.
Failed deleteOwnQdiscs(const char* interface) {
    ALOGI("reset %s qdisc", interface);
    char cmd[kResetCommandSize];
    Failed failed = Failed::kNone;
    if (runTc(cmd, sizeof(cmd), "qdisc del dev %s root", interface)) {
        failed = Failed::kRoot;
    } else if (runTc(cmd, sizeof(cmd), "qdisc del dev %s ingress", interface)) {
        failed = Failed::kIngress;
    }
    if (failed != Failed::kNone) ALOGE("Fail to execute %s", cmd);
    return failed;
}

void deleteIfbRoot() {
    char cmd[kResetCommandSize];
    if (runTc(cmd, sizeof(cmd), "qdisc del dev ifb0 root")) ALOGE("Fail to execute %s", cmd);
}

// Whether a failed set-up had added ifb0's root qdisc (its step e succeeded).
enum class IfbRoot { kNotAdded, kAdded };

// Logs the failed step with the errno it left, then undoes whatever the steps before it added.
// ifb0's root qdisc is shared by every throttled interface: once this set-up has added it, it
// goes even where the interface's own deletions stopped first (at the ingress qdisc that was
// never added), or no later set-up could add it again. The caller is told the step's errno, not
// what the undoing left.
int failThrottle(const char* what, const char* ifn, IfbRoot ifbRoot = IfbRoot::kNotAdded) {
    int err = errno;
    ALOGE("%s (%s)", what, strerror(err));
    if (deleteOwnQdiscs(ifn) == Failed::kNone || ifbRoot == IfbRoot::kAdded) deleteIfbRoot();
    errno = err;
    return -1;
}

// The clear of a throttle: reset(), and the ingress redirection even where the root qdisc is
// gone already. A daemon killed right after the first deletion of a rate change leaves the
// ingress filter redirecting to ifb0's class: reset() would stop at the missing root, and the
// interface stay throttled on the way in while the clear answered true.
void clearThrottle(const char* ifn) {
    Failed failed = deleteOwnQdiscs(ifn);
    if (failed == Failed::kRoot) {
        char cmd[kResetCommandSize];
        if (runTc(cmd, sizeof(cmd), "qdisc del dev %s ingress", ifn)) return;
        failed = Failed::kNone;
    }
    if (failed == Failed::kNone) deleteIfbRoot();
}

// A non-negative rate is shared out evenly; -1 (and any other negative rate) passes unchanged.
int shareOf(int kbps, int n) {
    return kbps >= 0 ? kbps / n : kbps;
}

}  // namespace

ThrottleController::ThrottleController() : modemRxKbps(-1), modemTxKbps(-1) {}

int ThrottleController::setInterfaceThrottle(const char* interface, int rx_kbps, int tx_kbps) {
    char ifn[kMaxIfaceName + 1] = {};
    strncpy(ifn, interface, kMaxIfaceName);

    if (tx_kbps == -1) {
        clearThrottle(ifn);
        return 0;
    }
    reset(ifn);

    char cmd[kSetCommandSize];
    if (runTc(cmd, sizeof(cmd), "qdisc add dev %s root handle 1: htb default 1 r2q 1000", ifn)) {
        return failThrottle("Failed to add root qdisc", ifn);
    }
    if (runTc(cmd, sizeof(cmd), "class add dev %s parent 1: classid 1:1 htb rate %dkbit", ifn,
              tx_kbps)) {
        return failThrottle("Failed to add egress throttling class", ifn);
    }
    if (rx_kbps == -1) {
        ALOGI("setInterfaceThrottle success but NO RX, ifn = %s", ifn);
        return 0;
    }
    if (bringUpIfb()) return failThrottle("Failed to up ifb0", ifn);
    if (runTc(cmd, sizeof(cmd), "qdisc add dev ifb0 root handle 1: htb default 1 r2q 1000")) {
        return failThrottle("Failed to add root ifb qdisc", ifn);
    }
    if (runTc(cmd, sizeof(cmd), "class add dev ifb0 parent 1: classid 1:1 htb rate %dkbit",
              rx_kbps)) {
        return failThrottle("Failed to add ingress throttling class", ifn, IfbRoot::kAdded);
    }
    if (runTc(cmd, sizeof(cmd), "qdisc add dev %s ingress", ifn)) {
        return failThrottle("Failed to add ingress qdisc", ifn, IfbRoot::kAdded);
    }
    if (runTc(cmd, sizeof(cmd),
              "filter add dev %s parent ffff: protocol ip prio 10 u32 match u32 0 0 flowid 1:1 "
              "action mirred egress redirect dev ifb0",
              ifn)) {
        return failThrottle("Failed to add ifb filter", ifn, IfbRoot::kAdded);
    }
    ALOGI("setInterfaceThrottle success, ifn = %s", ifn);
    return 0;
}

void ThrottleController::reset(const char* interface) {
    if (deleteOwnQdiscs(interface) == Failed::kNone) deleteIfbRoot();
}

int ThrottleController::setModemThrottle(int rx_kbps, int tx_kbps) {
    // Stored first: "throttle cat modem" reports what was asked for, whatever happens next.
    modemRxKbps = rx_kbps;
    modemTxKbps = tx_kbps;

    bool up[kModemIfaceCount] = {};
    int n = 0;
    unsigned int mask = 0;
    ifc_init();
    for (int i = 0; i < kModemIfaceCount; ++i) {
        // An interface whose flags cannot be read counts as down.
        unsigned int isUp = 0;
        ifc_is_up(MODEM_IFACES[i], &isUp);
        if (isUp != 1) continue;
        up[i] = true;
        ++n;
        mask |= 1u << i;
        ALOGD("%s is up, n = %d, mask = 0x%x", MODEM_IFACES[i], n, mask);
    }
    ifc_close();

    if (n == 0) {
        ALOGE("setModemThrottle: no modem interface is up !");
        return -1;
    }
    int rx = shareOf(rx_kbps, n);
    int tx = shareOf(tx_kbps, n);
    // Every up interface is tried; the result says whether all of them took the throttling.
    int res = 0;
    for (int i = 0; i < kModemIfaceCount; ++i) {
        if (!up[i]) continue;
        ALOGD("setModemThrottle for %s: rx %d, tx %d !", MODEM_IFACES[i], rx, tx);
        if (setInterfaceThrottle(MODEM_IFACES[i], rx, tx) != 0) res = -1;
    }
    return res;
}

}  // namespace tavrin
}  // namespace android
