/*
 * What the run deadline adds to a tool run: the cheapest possible spawn through the host's
 * android_fork_execvp_ext (a static program that exits at once, its output discarded), bare and
 * with the deadline armed around it as the runners arm it, and the arming and disarming alone.
 * The bare spawn is measured twice, the second copy registered after the others: the spread
 * between the two is the noise floor that any difference of the guarded spawn is read against.
 * Run with interleaved repetitions so that the spawns share the machine's mood.
 */
#include <benchmark/benchmark.h>
#include <forkexecwrap/forkexecwrap.h>

#include "RunDeadline.h"

namespace android {
namespace tavrin {
namespace {

int spawn() {
    char* argv[] = {const_cast<char*>(TAVRIN_BENCH_EXIT_AT_ONCE), nullptr};
    int status = 0;
    int res =
            android_fork_execvp_ext(2, argv, &status, false, LOG_NONE, false, nullptr, nullptr, 0);
    return res != 0 ? res : status;
}

void BM_Spawn(benchmark::State& state) {
    for (auto _ : state) {
        if (spawn() != 0) state.SkipWithError("the program failed");
    }
}

void BM_SpawnUnderDeadline(benchmark::State& state) {
    for (auto _ : state) {
        runDeadlineArm();
        int result = spawn();
        bool late = runDeadlineDisarm();
        if (result != 0 || late) state.SkipWithError("the program failed or was late");
    }
}

// The watcher's whole cost per run, without the spawn.
void BM_ArmAndDisarm(benchmark::State& state) {
    for (auto _ : state) {
        runDeadlineArm();
        benchmark::DoNotOptimize(runDeadlineDisarm());
    }
}

BENCHMARK(BM_Spawn)->UseRealTime();
BENCHMARK(BM_SpawnUnderDeadline)->UseRealTime();
BENCHMARK(BM_ArmAndDisarm);
BENCHMARK(BM_Spawn)->Name("BM_SpawnAgain")->UseRealTime();

}  // namespace
}  // namespace tavrin
}  // namespace android

BENCHMARK_MAIN();
