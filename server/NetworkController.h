/*
 * IPsec forwarding between two interfaces.
 */
#pragma once

namespace android {
namespace tavrin {

// The mangle chain the daemon recreates at every start and that holds the IPsec mark rule.
extern const char LOCAL_MANGLE_PREROUTING[];

class NetworkController {
public:
    // Switches forwarding from |fromIface| to |toIface| on (|enable| non-zero) or off: ndc ipfwd,
    // four rules in both families and a route in |routeTable| for |family| (2 or 10; any other
    // family leaves the route out). -1 for a malformed interface name, else the OR of the runs.
    int forwardIpsec(char* fromIface, char* toIface, char* destination, char* routeTable,
                     int family, int enable);
};

}  // namespace tavrin
}  // namespace android
