/*
 * The binder service: registration under its instance name, and the dispatcher that turns one
 * command line into a handler call under one process-wide lock.
 */
#pragma once

#include <aidl/vendor/ombrel/hardware/tavrin/BnTavrins.h>
#include <pthread.h>

#include <list>
#include <string>

#include "CommandController.h"

namespace android {
namespace tavrin {

class CommandService : public aidl::vendor::ombrel::hardware::tavrin::BnTavrins {
public:
    CommandService(int maxThreadCount, std::string name);
    ~CommandService() override;

    // Starts the listener thread: 0, or -1 when it cannot be created.
    int startService();
    static void* threadStart(void* service);
    // Registers the service and serves calls on the calling thread; aborts when the
    // registration fails.
    void runListener();

    ::ndk::ScopedAStatus dispatchTavrinCmd(const std::string& cmd, bool* reply) override;

    // The most words a command line may hold, the program word included.
    static constexpr int kMaxWords = 26;
    // The command words' handlers, in the order the dispatcher tries them.
    const std::list<CommandDispatch*>& commands() const { return *commandList; }

private:
    int maxThreadCount;
    std::string serviceName;
    pthread_t listenerThread;
    // Held from the registry walk until the handler returns: one command runs at a time.
    pthread_mutex_t commandLock;
    std::list<CommandDispatch*>* commandList;
};

}  // namespace tavrin
}  // namespace android
