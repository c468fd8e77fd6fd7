// Placeholder until the throttle command lands.
#include "CommandController.h"

namespace android {
namespace tavrin {

int ThrottleCmd::runCommand(CommandRespondor*, int, char**) { return 0; }
int ThrottleCmd::runCommand(int, char**) { return -1; }

}  // namespace tavrin
}  // namespace android
