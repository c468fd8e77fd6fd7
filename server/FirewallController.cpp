// Placeholder until the tethering, test-mode firewall and policy operations land.
#include "FirewallController.h"

namespace android {
namespace tavrin {

int FirewallController::setUdpForwarding(const char*, const char*, const char*) { return -1; }
int FirewallController::clearUdpForwarding(const char*, const char*) { return -1; }
int FirewallController::getUsbClientIp(const char*) { return -1; }
int FirewallController::setNsiotFirewall() { return -1; }
int FirewallController::clearNsiotFirewall() { return -1; }
int FirewallController::setVolteNsiotFirewall(const char*) { return -1; }
int FirewallController::clearVolteNsiotFirewall(const char*) { return -1; }
int FirewallController::setInterfaceForChainRule(const char*, ChildChain, FirewallRule) { return -1; }
int FirewallController::setUidFwRule(int, FirewallChinaRule, FirewallRule) { return -1; }
int FirewallController::clearFwChain(const char*) { return -1; }
int FirewallController::setUidNFQueueRule(int, FirewallAction) { return -1; }
int FirewallController::setPlmnIfaceRule(const char*, int, FirewallRule) { return -1; }

}  // namespace tavrin
}  // namespace android
