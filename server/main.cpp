/*
 * tavrin: the vendor network-policy daemon. It reads no configuration and takes no options;
 * everything it does comes from the command lines it is sent.
 */
#define LOG_TAG "Tavrin"

#include <log/log.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <memory>

#include "CommandController.h"
#include "CommandService.h"

using android::tavrin::CommandController;
using android::tavrin::CommandService;
using android::tavrin::gCommandController;

int main() {
    gCommandController = new CommandController();

    // Blocked before any thread exists, so that every later thread inherits it: a caller that
    // goes away must not end the daemon.
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGPIPE);
    if (sigprocmask(SIG_BLOCK, &blocked, nullptr) != 0) {
        ALOGW("WARNING: SIGPIPE not blocked\n");
    }

    std::shared_ptr<CommandService> service =
            ndk::SharedRefBase::make<CommandService>(10, "default");
    ALOGI(" Create CommandService  successfully");
    if (service->startService() != 0) {
        ALOGE("Unable to start CommandService");
        exit(1);
    }
    while (true) sleep(30);
}
