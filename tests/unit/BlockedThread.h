/*
 * Whether another thread of this process sleeps on a lock, read from the kernel: lets a test
 * hold a lock until a second thread provably waits for it, without timing anything.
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

// True while thread |tid| is blocked in futex(), where a contended mutex puts it.
inline bool sleepsOnLock(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/syscall");
    std::string first;
    in >> first;
    return !first.empty() && first != "running" && std::stol(first) == SYS_futex;
}

}  // namespace testing
}  // namespace tavrin
}  // namespace android
