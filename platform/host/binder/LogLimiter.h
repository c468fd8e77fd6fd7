/*
 * Lines of one kind of event at the front door: the first kLogBurst of each minute one by one,
 * then only their number, written with the first line of a later minute or when the services
 * are stopped. Not locked: its owner's lock guards it.
 */
#pragma once

#include <android/log.h>

#include <chrono>

#include "Internal.h"

namespace android {
namespace binder_host {

class LogLimiter {
public:
    LogLimiter(int priority, const char* what) : mPriority(priority), mWhat(what) {}

    // True when this event gets its own line.
    bool allow() {
        auto now = std::chrono::steady_clock::now();
        if (now - mWindowStart >= std::chrono::minutes(1)) {
            flush();
            mWindowStart = now;
        }
        if (mLogged == kLogBurst) {
            ++mSuppressed;
            return false;
        }
        ++mLogged;
        return true;
    }

    // Writes the number of the events not logged, and starts afresh.
    void flush() {
        if (mSuppressed > 0) {
            __android_log_print(mPriority, "binder",
                                "%u more %s, not logged one by one (%d a minute)", mSuppressed,
                                mWhat, kLogBurst);
        }
        mSuppressed = 0;
        mLogged = 0;
        mWindowStart = {};
    }

private:
    const int mPriority;
    const char* const mWhat;
    std::chrono::steady_clock::time_point mWindowStart{};
    int mLogged = 0;
    unsigned mSuppressed = 0;
};

}  // namespace binder_host
}  // namespace android
