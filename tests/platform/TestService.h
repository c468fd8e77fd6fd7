/*
 * A small ITavrins service for the transport tests, served by the real stand-in on a throw-away
 * host root. "t <a> <b>" answers whether a + b is even; "block" waits until released. Its dump
 * is one line, "dump" and each argument in brackets, and with the arguments "tools tools" it
 * answers STATUS_TIMED_OUT after it.
 */
#pragma once

#include <aidl/vendor/ombrel/hardware/tavrin/BnTavrins.h>
#include <android/binder_host.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "PlatformTestSupport.h"
#include "TestTime.h"

namespace android {
namespace tavrin {
namespace platform_test {

using aidl::vendor::ombrel::hardware::tavrin::BnTavrins;
using aidl::vendor::ombrel::hardware::tavrin::ITavrins;

inline std::string instanceName() {
    return std::string(ITavrins::descriptor) + "/default";
}

// The answer the service gives to "t <a> <b>".
inline bool expectedReply(int a, int b) {
    return (a + b) % 2 == 0;
}

class TestService : public BnTavrins {
public:
    ndk::ScopedAStatus dispatchTavrinCmd(const std::string& cmd, bool* reply) override {
        std::unique_lock<std::mutex> lock(mutex);
        commands.push_back(cmd);
        threads.insert(std::this_thread::get_id());
        maxBusy = std::max(maxBusy, ++busy);
        if (cmd == "block") {
            ++blocked;
            changed.notify_all();
            changed.wait(lock, [this] { return released; });
            *reply = true;
        } else {
            int a, b;
            *reply = sscanf(cmd.c_str(), "t %d %d", &a, &b) == 2 && expectedReply(a, b);
        }
        --busy;
        return ndk::ScopedAStatus::ok();
    }

    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override {
        std::string text = "dump";
        for (uint32_t i = 0; i < numArgs; ++i) text.append(" [").append(args[i]).append("]");
        text += "\n";
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++dumps;
        }
        ssize_t n = write(fd, text.data(), text.size());
        if (n != static_cast<ssize_t>(text.size())) return STATUS_UNKNOWN_ERROR;
        // As the daemon's dump answers a reader too slow for it.
        return text == "dump [tools] [tools]\n" ? STATUS_TIMED_OUT : STATUS_OK;
    }

    // Waits until |count| calls are blocked; false after a generous deadline.
    bool waitBlocked(int count) {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, test::scaled(std::chrono::seconds(30)),
                                [&] { return blocked >= count; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
    template <typename T>
    T locked(const T& field) {
        std::lock_guard<std::mutex> lock(mutex);
        return field;
    }
    void clearCalls() {
        std::lock_guard<std::mutex> lock(mutex);
        commands.clear();
    }
    std::vector<std::string> calls() {
        std::lock_guard<std::mutex> lock(mutex);
        return commands;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> commands;
    std::set<std::thread::id> threads;
    int dumps = 0;
    int busy = 0;
    int maxBusy = 0;
    int blocked = 0;
    bool released = false;
};

// Registers a TestService on a fresh host root and serves it as the daemon does: the pool's
// maximum set to 10 and one thread joining. A fixture that starts the pool gets up to
// |poolThreads()| more.
class ServedTest : public ::testing::Test {
protected:
    virtual uint32_t poolThreads() const { return 10; }
    virtual bool startsPool() const { return false; }

    void SetUp() override {
        service = ndk::SharedRefBase::make<TestService>();
        ABinderProcess_setThreadPoolMaxThreadCount(poolThreads());
        ASSERT_EQ(AServiceManager_addService(service->asBinder().get(), instanceName().c_str()),
                  EX_NONE);
        if (startsPool()) ABinderProcess_startThreadPool();
        pool = std::thread([] { ABinderProcess_joinThreadPool(); });
    }
    void TearDown() override {
        service->release();
        ABinderProcess_hostStop();
        pool.join();
    }

    // A proxy over a new connection, as another process has it (this one's checkService gives
    // the service itself).
    static std::shared_ptr<ITavrins> connect() {
        ndk::SpAIBinder binder(AServiceManager_hostConnect(instanceName().c_str()));
        EXPECT_NE(binder.get(), nullptr) << strerror(errno);
        return binder.get() != nullptr ? ITavrins::fromBinder(binder) : nullptr;
    }

    std::string socketPath() const { return root / ("dev/socket/" + instanceName()); }

    TempRoot root;
    LogCapture log;
    std::shared_ptr<TestService> service;
    std::thread pool;
};

}  // namespace platform_test
}  // namespace tavrin
}  // namespace android
