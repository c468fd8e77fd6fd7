/*
 * The dispatcher's own cost per command on the fake platform: splitting, the lock, the grammar,
 * building every argument vector and decoding every result. No process is started, so this is
 * what the daemon adds on top of its tool runs. The fake's recording of each run is included.
 */
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "CommandController.h"
#include "CommandService.h"
#include "RecordingPlatform.h"

namespace android {
namespace tavrin {
namespace {

using testing::FakePlatform;

CommandService& service() {
    static CommandController* controller = [] {
        FakePlatform::get().reset();
        return new CommandController();
    }();
    gCommandController = controller;
    static std::shared_ptr<CommandService> instance =
            ndk::SharedRefBase::make<CommandService>(10, "default");
    return *instance;
}

bool dispatch(const std::string& line) {
    bool reply = false;
    service().dispatchTavrinCmd(line, &reply);
    return reply;
}

void runLine(benchmark::State& state, const std::string& line, bool expected) {
    FakePlatform::get().reset();
    size_t runs = 0;
    for (auto _ : state) {
        if (dispatch(line) != expected) state.SkipWithError("unexpected reply");
        runs += FakePlatform::get().execCalls.size();
        FakePlatform::get().clearRecords();
    }
    state.counters["runs"] =
            benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kAvgIterations);
}

void BM_NoRun(benchmark::State& state) {
    runLine(state, "tavrin throttle cat wlan0 rx", true);
}

void BM_TwoRuns(benchmark::State& state) {
    runLine(state, "tavrin firewall set_uid_fw_rule 100 mobile allow", true);
}

void BM_TenRuns(benchmark::State& state) {
    runLine(state, "tavrin network forward enable wlan0 ccmni0 10.1.0.0/16 100 2", true);
}

// A booster request that finds 100 counted requests resets every chain and counter first. The
// counters are raised again outside the timed part before each request.
void BM_BoosterReset(benchmark::State& state) {
    FakePlatform::get().reset();
    size_t runs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < 100; ++i)
            dispatch("tavrin firewall priority_set_uid 10" + std::to_string(i));
        FakePlatform::get().clearRecords();
        state.ResumeTiming();
        if (!dispatch("tavrin firewall priority_set_uid.1 2000")) {
            state.SkipWithError("unexpected reply");
        }
        runs += FakePlatform::get().execCalls.size();
        FakePlatform::get().clearRecords();
    }
    state.counters["runs"] =
            benchmark::Counter(static_cast<double>(runs), benchmark::Counter::kAvgIterations);
}

// Refused before any handler: the floor of the dispatcher itself.
void BM_Refused(benchmark::State& state) {
    runLine(state, "shell firewall set_nsiot_firewall", false);
}

// The dump with its ring of latest lines full, each line with a failed run, written to
// /dev/null: how long it holds the command lock.
void BM_Dump(benchmark::State& state) {
    FakePlatform::get().reset();
    for (int i = 0; i < 40; ++i) {
        FakePlatform::get().pushExecResult({0, 256});
        dispatch("tavrin firewall set_uid_fw_rule 10" + std::to_string(i) + " mobile allow");
    }
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (auto _ : state) {
        if (service().dump(fd, nullptr, 0) != STATUS_OK) state.SkipWithError("dump failed");
    }
    close(fd);
}

BENCHMARK(BM_Refused);
BENCHMARK(BM_NoRun);
BENCHMARK(BM_TwoRuns);
BENCHMARK(BM_TenRuns);
BENCHMARK(BM_BoosterReset);
BENCHMARK(BM_Dump);

}  // namespace
}  // namespace tavrin
}  // namespace android

BENCHMARK_MAIN();
