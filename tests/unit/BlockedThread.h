/*
 * Whether another thread of this process sleeps on a lock, or in another system call, read from
 * the kernel: lets a test hold a lock until a second thread provably waits for it, or signal a
 * thread provably blocked, without timing anything.
 */
#pragma once

#include <sys/syscall.h>
#include <sys/types.h>

#include <fstream>
#include <string>

namespace android {
namespace tavrin {
namespace testing {

// The calling thread's kernel id, to hand to sleepsOnLock() from another thread.
inline pid_t threadId() {
    return static_cast<pid_t>(syscall(SYS_gettid));
}

// True while thread |tid| is blocked in the system call |number|.
inline bool blockedIn(pid_t tid, long number) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    return !first.empty() && first != "running" && std::stol(first) == number;
}

// True while thread |tid| is blocked in futex(), where a contended mutex puts it.
inline bool sleepsOnLock(pid_t tid) {
    return blockedIn(tid, SYS_futex);
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
