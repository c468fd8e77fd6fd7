/*
 * Shared by the tests that drive whole command lines on the fake platform: the process's one
 * controller holder, and a fixture that dispatches through a service.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "CommandController.h"
#include "CommandService.h"
#include "FakePlatform.h"

namespace android {
namespace tavrin {
namespace testing {

// Installs the controller holder as main() does; one for the whole test process.
inline CommandController& installController() {
    static CommandController controller;
    gCommandController = &controller;
    return controller;
}

class CommandTest : public FakePlatformTest {
protected:
    static void SetUpTestSuite() { installController(); }

    // |reply| starts as |initial|, so that a test can tell the reply was written.
    bool dispatch(const std::string& line, bool initial = true) {
        bool reply = initial;
        EXPECT_TRUE(service.dispatchTavrinCmd(line, &reply).isOk());
        return reply;
    }

    // Made as the daemon makes it; the binder library allows no other way.
    std::shared_ptr<CommandService> made =
            ::ndk::SharedRefBase::make<CommandService>(10, "default");
    CommandService& service = *made;
};

}  // namespace testing
}  // namespace tavrin
}  // namespace android
