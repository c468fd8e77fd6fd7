/*
 * The binder service: registration under its instance name, and the dispatcher that turns one
 * command line into a handler call under one process-wide lock.
 */
#pragma once

#include <aidl/vendor/ombrel/hardware/tavrin/BnTavrins.h>
#include <pthread.h>

#include <list>
#include <string>
#include <vector>

#include "CommandController.h"
#include "ServiceStats.h"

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
    // Writes what the daemon knows of itself to |fd|: every section, or those that |args| name
    // ("-h" lists them). Plain text; it takes the command lock while it reads.
    binder_status_t dump(int fd, const char** args, uint32_t numArgs) override;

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

    // Where a handler's keys stand in |commandStats|: one per grammar row from |first| on, then
    // its command word alone, then an unknown subcommand.
    struct HandlerKeys {
        int first;
        int rows;
    };
    // Fills |handlerKeys| and gives the names of all keys, the refused lines' first.
    std::vector<std::string> commandKeys();
    // The line's key for the handler at |index| of the registry.
    int commandKey(int index, const CommandDispatch* handler, int argc, char** argv) const;
    std::vector<HandlerKeys> handlerKeys;
    CommandStats commandStats;
};

}  // namespace tavrin
}  // namespace android
