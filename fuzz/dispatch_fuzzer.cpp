/*
 * Any command line into dispatchTavrinCmd, on the fake platform with log capture on. The first
 * byte picks how every tool run ends and the build type the failure lines are written for, so
 * the failure paths are walked too; the rest is the line, embedded zero bytes included.
 *
 * Beyond what the sanitizers catch, it checks that no line can choose the program a run starts:
 * entry 0 of every argument vector is one of the fixed wrapper paths.
 */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "CommandController.h"
#include "CommandService.h"
#include "RecordingPlatform.h"

namespace {

using android::tavrin::CommandController;
using android::tavrin::CommandService;
using android::tavrin::testing::ExecResult;
using android::tavrin::testing::FakePlatform;

const char* const kPrograms[] = {
        "/system/bin/iptables-wrapper-1.0", "/system/bin/ip6tables-wrapper-1.0",
        "/system/bin/ndc-wrapper-1.0",      "/system/bin/ip-wrapper-1.0",
        "/system/bin/tc-wrapper-1.0",
};

// Success, exit status 1, ended by SIGKILL, and the routine's own failure.
const ExecResult kOutcomes[] = {{0, 0}, {0, 1 << 8}, {0, 9}, {-1, 0}};

bool isWrapper(const std::string& program) {
    for (const char* p : kPrograms) {
        if (program == p) return true;
    }
    return false;
}

CommandService* service() {
    static CommandService* instance = [] {
        FakePlatform::get().reset();
        android::tavrin::gCommandController = new CommandController();
        return new CommandService(10, "default");
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CommandService* dispatcher = service();
    FakePlatform& fake = FakePlatform::get();
    uint8_t mode = size > 0 ? data[0] : 0;
    ExecResult outcome = kOutcomes[mode & 3];
    fake.execHandler = [outcome](const std::vector<std::string>&) { return outcome; };
    fake.properties["ro.build.type"] = (mode & 4) != 0 ? "userdebug" : "user";

    std::string line(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                     size > 0 ? size - 1 : 0);
    bool reply = false;
    dispatcher->dispatchTavrinCmd(line, &reply);

    for (const auto& run : fake.execCalls) {
        if (run.argv.empty() || !isWrapper(run.argv[0])) __builtin_trap();
    }
    fake.clearRecords();
    return 0;
}
