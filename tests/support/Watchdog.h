// What a test binary that is ended says, and what it leaves.
//
// ctest kills a test that outlives its TIMEOUT with SIGKILL: the test could neither say where
// it was nor remove its sandboxes and daemons. Under ctest (TAVRIN_TEST_TIMEOUT holds the
// test's TIMEOUT, tests/CMakeLists.txt), a watchdog ends the binary a little earlier itself, and
// a SIGTERM, SIGINT or SIGHUP ends it the same way: it prints the test that was running and each
// thread's last step (the command it waited on, and for how long), runs every teardown still
// registered, and exits with status 1 (128 + the signal).
#pragma once

#include <functional>
#include <string>

namespace android::tavrin::test {

// What the calling thread is about to wait on (a command line); shown, after the thread's
// context (what it is playing: a kill matrix cell), if the binary is ended meanwhile.
void noteStep(const std::string& step);
void noteContext(const std::string& context);

// Registers |teardown| to run if the binary is ended before forgetTeardown(id). It runs on the
// watchdog's thread while the test's threads still run: it must only end what it names (a
// sandbox's `down`, a kill of one pid) and take no lock a test thread may hold.
int onEnd(std::function<void()> teardown);
void forgetTeardown(int id);

// Once the binary is being ended, holds every thread but the watchdog's here until it exits: a
// test thread's next command must then not start (the watchdog has killed the ones running, and
// tears down). Otherwise returns at once. exit() holds the same way.
void holdIfEnding();

}  // namespace android::tavrin::test
