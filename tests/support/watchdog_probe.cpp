// A test binary that never ends by itself, for watchdog_test.sh: it registers a teardown that
// creates the file argv[1], notes a step, starts a child that sleeps (its pid into argv[2]) and
// waits for ever.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "Watchdog.h"

extern char** environ;

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    const std::string marker = argv[1];
    android::tavrin::test::onEnd([marker] { std::ofstream(marker) << "torn down\n"; });
    android::tavrin::test::noteContext("the probe");
    android::tavrin::test::noteStep("sleep 100");
    char sleep[] = "/bin/sleep";
    char hundred[] = "100";
    char* args[] = {sleep, hundred, nullptr};
    pid_t child;
    if (posix_spawn(&child, sleep, nullptr, nullptr, args, environ) != 0) return 3;
    std::ofstream(argv[2]) << child << "\n";
    while (true) pause();
}
