/*
 * A private network namespace for the calling thread, for tests that need real interfaces
 * (up flags, ARP entries). Needs root; tests that use it skip without. While it is entered the
 * recording platform lets the interface ioctls and the ARP table through to the kernel.
 */
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "RecordingPlatform.h"

namespace android {
namespace tavrin {
namespace testing {

class ScopedNetns {
public:
    // Enters a fresh namespace; ok() is false when that was not possible.
    ScopedNetns() {
        if (geteuid() != 0) return;
        original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        if (original_ < 0) return;
        entered_ = unshare(CLONE_NEWNET) == 0;
        if (entered_) FakePlatform::get().realNetwork = true;
    }
    ~ScopedNetns() {
        if (entered_) {
            setns(original_, CLONE_NEWNET);
            FakePlatform::get().realNetwork = wasReal_;
        }
        if (original_ >= 0) close(original_);
    }
    ScopedNetns(const ScopedNetns&) = delete;
    ScopedNetns& operator=(const ScopedNetns&) = delete;

    bool ok() const { return entered_; }

    // Runs a shell command inside the namespace (children inherit the thread's namespace).
    static bool sh(const std::string& cmd) {
        return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
    }

    // A veth pair |name| <-> |peer|, both in this namespace, brought up when |up|.
    static bool addVeth(const std::string& name, const std::string& peer, bool up) {
        if (!sh("ip link add " + name + " type veth peer name " + peer)) return false;
        return !up || (sh("ip link set " + name + " up") && sh("ip link set " + peer + " up"));
    }

private:
    int original_ = -1;
    bool entered_ = false;
    bool wasReal_ = FakePlatform::get().realNetwork;
};

#define TAVRIN_REQUIRE_NETNS(ns)                                             \
    do {                                                                     \
        if (!(ns).ok()) GTEST_SKIP() << "needs root and network namespaces"; \
    } while (0)

}  // namespace testing
}  // namespace tavrin
}  // namespace android
