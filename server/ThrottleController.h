/*
 * Bandwidth throttling with HTB qdiscs: egress on the interface itself, IPv4 ingress redirected
 * to the shared ifb0 device and shaped there.
 */
#pragma once

namespace android {
namespace tavrin {

class ThrottleController {
public:
    ThrottleController();
    virtual ~ThrottleController() {}

    // Replaces any earlier throttling of |interface|. A tx rate of -1 only removes it (its
    // ingress redirection too where its root qdisc is gone already); an rx rate of -1 throttles
    // egress only. Returns 0 or -1 (after undoing what it installed).
    int setInterfaceThrottle(const char* interface, int rx_kbps, int tx_kbps);
    // Removes the throttling of |interface| and ifb0's root qdisc; stops at the first failure.
    static void reset(const char* interface);
    // Remembers the rates and spreads them over the modem interfaces that are up.
    int setModemThrottle(int rx_kbps, int tx_kbps);

    // The rates last given to setModemThrottle, undivided; -1 until then.
    int modemRxKbps;
    int modemTxKbps;
};

}  // namespace tavrin
}  // namespace android
