// Placeholder until the reply channel lands.
#include "CommandController.h"

namespace android {
namespace tavrin {

void CommandRespondor::sendMsg(int, const char*, bool) {}

}  // namespace tavrin
}  // namespace android
