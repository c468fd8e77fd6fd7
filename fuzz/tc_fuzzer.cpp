/*
 * Any tc command line through execTcCmd, on the fake platform. The first byte picks what the
 * run answers; the rest, up to a zero byte, is the command.
 *
 * Beyond what the sanitizers catch, it checks the splitter against the limits it promises:
 * a command of 255 characters or more is refused with "tc command too long", one whose line
 * (wrapper path included) has 254 or more, or more than 31 words, is refused silently, each with
 * -1 and E2BIG and no run. Any other command runs exactly once, as the tc wrapper with the
 * command split at every single blank (empty words kept), no status variable and the output
 * discarded, and its result is the routine's value unchanged.
 */
#include <errno.h>
#include <forkexecwrap/forkexecwrap.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "RecordingPlatform.h"
#include "TavrinUtils.h"

namespace {

using android::tavrin::testing::ExecResult;
using android::tavrin::testing::FakePlatform;

constexpr char kTcPath[] = "/system/bin/tc-wrapper-1.0";

// What the routine returns without a status variable: 0, a raw exit status, a signal, or its
// own failure.
const int kResults[] = {0, 1 << 8, 9, -1};

std::vector<std::string> splitAtBlanks(const std::string& line) {
    std::vector<std::string> words(1);
    for (char c : line) {
        if (c == ' ') {
            words.emplace_back();
        } else {
            words.back() += c;
        }
    }
    return words;
}

void check(bool ok) {
    if (!ok) __builtin_trap();
}

void checkRefused(int res, size_t logLines) {
    FakePlatform& fake = FakePlatform::get();
    check(res == -1 && errno == E2BIG && fake.execCalls.empty() && fake.logs.size() == logLines);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FakePlatform::get().reset();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    FakePlatform& fake = FakePlatform::get();
    fake.clearRecords();
    int result = kResults[data[0] & 3];
    fake.execHandler = [result](const std::vector<std::string>&) -> ExecResult {
        return {result, 0};
    };

    std::string command(reinterpret_cast<const char*>(data) + 1, size - 1);
    command.resize(strnlen(command.c_str(), command.size()));
    errno = 0;
    int res = android::tavrin::execTcCmd(command.c_str());

    std::string line = std::string(kTcPath) + " " + command;
    std::vector<std::string> words = splitAtBlanks(line);
    if (command.size() >= 255) {
        checkRefused(res, 1);
        check(fake.logs[0].text == "tc command too long");
    } else if (line.size() >= 254 || words.size() > 31) {
        checkRefused(res, 0);
    } else {
        check(fake.execCalls.size() == 1 && fake.logs.empty());
        const auto& run = fake.execCalls[0];
        check(run.argv == words && run.argc == static_cast<int>(words.size()));
        check(!run.withStatus && run.logTarget == LOG_NONE);
        check(res == result);
    }
    return 0;
}
