/*
 * The deadline of a tool run. A run that has not ended kRunDeadlineSeconds after it started is
 * killed, so that a tool stuck on a lock (iptables -w waits on the xtables lock as long as it is
 * held) or on a peer (ndc waits on the network daemon) cannot hold the dispatcher's lock, and with
 * it every caller, for longer.
 *
 * The platform routine blocks until its child ends and does not hand back the child's pid, so
 * the watcher finds the child itself: the process's own child, of which there is one at a time
 * while a run is armed, since runs are serialised (under the dispatcher's lock, or at start-up
 * before the service exists). One watcher thread, started with the first run, serves every run;
 * arming and disarming cost a short lock and a clock reading, and wake the watcher only when it
 * has no earlier deadline to wake for.
 */
#pragma once

#include <stdint.h>

namespace android {
namespace tavrin {

constexpr int kRunDeadlineSeconds = 10;

// Brackets one platform call: runDeadlineArm() right before it, runDeadlineDisarm() right after
// it returned, on the same thread, one run at a time. Disarming tells whether the run outlasted
// the deadline, by the clock: the watcher has then killed the child if it was still running.
void runDeadlineArm();
bool runDeadlineDisarm();

// SIGKILL to every process whose parent is |parent|, found in /proc; returns how many were
// signalled. A process's pid is held through a pidfd while its parent is checked, so a pid
// that was reused meanwhile is left alone.
int killChildrenOf(int parent);

namespace testing {

// The clock the deadline is measured by, in nanoseconds (the monotonic clock unless set);
// nullptr restores it. After moving a clock of its own past a deadline, a test calls
// wakeRunWatcher() so that the watcher looks at once instead of at its next planned wake.
void setRunClock(int64_t (*now)());
void wakeRunWatcher();

}  // namespace testing
}  // namespace tavrin
}  // namespace android
