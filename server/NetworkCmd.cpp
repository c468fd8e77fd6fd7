// Placeholder until the network command lands.
#include "CommandController.h"

namespace android {
namespace tavrin {

int NetworkCmd::runCommand(CommandRespondor*, int, char**) { return 0; }
int NetworkCmd::runCommand(int, char**) { return -1; }

}  // namespace tavrin
}  // namespace android
