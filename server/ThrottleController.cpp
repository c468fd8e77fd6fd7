// Placeholder until throttling lands.
#include "ThrottleController.h"

namespace android {
namespace tavrin {

ThrottleController::ThrottleController() : modemRxKbps(-1), modemTxKbps(-1) {}
int ThrottleController::setInterfaceThrottle(const char*, int, int) { return -1; }
void ThrottleController::reset(const char*) {}
int ThrottleController::setModemThrottle(int, int) { return -1; }

}  // namespace tavrin
}  // namespace android
