// Placeholder until IPsec forwarding lands.
#include "NetworkController.h"

namespace android {
namespace tavrin {

const char LOCAL_MANGLE_PREROUTING[] = "oem_mangle_pre";

int NetworkController::forwardIpsec(char*, char*, char*, char*, int, int) { return -1; }

}  // namespace tavrin
}  // namespace android
