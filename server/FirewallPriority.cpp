// Placeholder until priority marking and the booster groups land.
#include "FirewallController.h"

namespace android {
namespace tavrin {

int FirewallController::setpriorityuid(int) { return -1; }
int FirewallController::clearpriorityuid(int) { return -1; }
int FirewallController::clearpriorityuidall() { return -1; }
int FirewallController::setprioritytoup(const char*, const char*, const char*, const char*, const char*) { return -1; }
int FirewallController::clearprioritytoup(const char*, const char*, const char*, const char*, const char*) { return -1; }
int FirewallController::clearprioritytoupall() { return -1; }
int FirewallController::addordelprioritytoup(const char*, const char*, const char*, const char*, const char*, bool) { return -1; }
int FirewallController::boosterGetGroupChainName(int, const char*, char*) { return -1; }
bool FirewallController::boosterConfigByUid(int, bool, const char*) { return true; }
bool FirewallController::boosterConfigByFTup(int, bool, const char*, const char*, const char*, const char*, const char*) { return true; }
int FirewallController::boosterConfigByUidClearAll(int, const char*) { return -1; }
int FirewallController::boosterConfigByFTupClearAll(int, const char*) { return -1; }
int FirewallController::boosterConfigRulesByFTup(int, const char*, bool, const char*, const char*, const char*, const char*, const char*) { return -1; }
int FirewallController::boosterIpMatchingCheck(const char*, const char*, int) { return -1; }
void FirewallController::boosterResetAllIfNeed() {}

}  // namespace tavrin
}  // namespace android
