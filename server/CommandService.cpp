/*
 * The binder service and the dispatcher.
 */
#define LOG_TAG "TavrinService"

#include "CommandService.h"

#include <android-base/logging.h>
#include <android/binder_manager.h>
#include <android/binder_process.h>
#include <log/log.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <memory>
#include <utility>

#include "TavrinUtils.h"

namespace android {
namespace tavrin {

using aidl::vendor::ombrel::hardware::tavrin::ITavrins;

namespace {

constexpr char kProgramWord[] = "tavrin";

// The key of the lines that no handler took.
constexpr int kRefusedKey = 0;

// Such a character inside a word reaches the tools as part of a name, and a saved rule set then
// holds whatever lines the caller wrote into it. Every byte received counts: the words end at a
// zero byte, and what stands before one must not run as if it were the whole line.
bool hasControlCharacter(const std::string& line) {
    for (unsigned char c : line) {
        if (c < 0x20 || c == 0x7f) return true;
    }
    return false;
}

// No word of any command is meant to hold anything else; format characters such as U+FEFF
// would reach the tools' words and the log as they are.
bool hasNonAscii(const std::string& line) {
    for (unsigned char c : line) {
        if (c > 0x7f) return true;
    }
    return false;
}

std::list<CommandDispatch*>* makeRegistry() {
    auto* list = new std::list<CommandDispatch*>();
    list->push_back(new FirewallCmd());
    list->push_back(new ThrottleCmd());
    list->push_back(new NetworkCmd());
    return list;
}

}  // namespace

std::vector<std::string> CommandService::commandKeys() {
    std::vector<std::string> keys = {"(refused)"};
    for (const CommandDispatch* handler : *commandList) {
        const std::string word = handler->commandWord;
        const std::vector<GrammarRow> rows = handler->grammar();
        handlerKeys.push_back({static_cast<int>(keys.size()), static_cast<int>(rows.size())});
        for (const GrammarRow& row : rows) {
            keys.push_back(word + " " + row.subcommand + (row.prefix ? ".N" : ""));
        }
        keys.push_back(word);
        keys.push_back(word + " (unknown)");
    }
    return keys;
}

CommandService::CommandService(int maxThreadCount, std::string name)
    : maxThreadCount(maxThreadCount),
      serviceName(std::move(name)),
      listenerThread(0),
      commandList(makeRegistry()),
      commandStats(commandKeys()) {
    pthread_mutex_init(&commandLock, nullptr);
}

CommandService::~CommandService() {
    for (CommandDispatch* handler : *commandList) delete handler;
    delete commandList;
    pthread_mutex_destroy(&commandLock);
}

int CommandService::startService() {
    int err = pthread_create(&listenerThread, nullptr, threadStart, this);
    if (err != 0) {
        ALOGE("pthread_create (%s)", strerror(err));
        return -1;
    }
    return 0;
}

void* CommandService::threadStart(void* service) {
    static_cast<CommandService*>(service)->runListener();
    pthread_exit(nullptr);
}

void CommandService::runListener() {
    ABinderProcess_setThreadPoolMaxThreadCount(maxThreadCount);
    const std::string instance = std::string(ITavrins::descriptor) + "/default";
    ALOGD("%s register service", instance.c_str());
    binder_exception_t status = AServiceManager_addService(asBinder().get(), instance.c_str());
    if (status != EX_NONE) {
        android::base::LogMessage("server/CommandService", 68, android::base::FATAL, LOG_TAG, -1)
                        .stream()
                << "Check failed: status == STATUS_OK ";
    }
    ABinderProcess_joinThreadPool();
    ALOGE("register %s EXIT\n", serviceName.c_str());
}

int CommandService::commandKey(int index, const CommandDispatch* handler, int argc,
                               char** argv) const {
    const HandlerKeys& keys = handlerKeys[index];
    if (argc <= 1) return keys.first + keys.rows;
    int row = handler->rowOf(argv[1]);
    return row >= 0 ? keys.first + row : keys.first + keys.rows + 1;
}

::ndk::ScopedAStatus CommandService::dispatchTavrinCmd(const std::string& cmd, bool* reply) {
    const int64_t start = steadyNowNs();
    // One copy of the line, split in place: each word is its own writable, zero-terminated
    // string that the handler may change, and all of them go with the one free.
    std::unique_ptr<char, decltype(&free)> line(strdup(cmd.c_str()), free);
    bool success = false;
    char* argv[kMaxWords];
    int argc = 0;
    bool tooMany = false;
    bool recorded = false;
    if (line == nullptr) {
        ALOGE("Command could not be copied\n");
        *reply = false;
        return ::ndk::ScopedAStatus(AStatus_newOk());
    }
    for (char* p = line.get();;) {
        while (*p == ' ') ++p;
        if (*p == '\0') break;
        if (argc == kMaxWords) {
            tooMany = true;
            break;
        }
        argv[argc++] = p;
        while (*p != '\0' && *p != ' ') ++p;
        if (*p == ' ') *p++ = '\0';
    }

    if (tooMany) {
        ALOGE("Command contains too many parameters\n");
    } else if (hasControlCharacter(cmd)) {
        ALOGE("Command contains a control character\n");
    } else if (hasNonAscii(cmd)) {
        ALOGE("Command contains a non-ASCII character");
    } else if (cmd.find('"') != std::string::npos) {
        // A saved rule set writes it as it is, and a restore reads it as the start of a quoted
        // word: a later round trip would change or add rules.
        ALOGE("Command contains a double quote\n");
    } else if (argc == 0) {
        ALOGE("Command is empty\n");
    } else if (strcmp(argv[0], kProgramWord) != 0) {
        ALOGE("unknown command %s\n", argv[0]);
    } else if (argc == 1) {
        ALOGE("Missing command %s\n", argv[0]);
    } else {
        bool matched = false;
        int key = kRefusedKey;
        int index = -1;
        pthread_mutex_lock(&commandLock);
        gToolStats.beginLine();
        for (CommandDispatch* handler : *commandList) {
            ++index;
            if (strcmp(handler->commandWord, argv[1]) != 0) continue;
            matched = true;
            // Before the handler, which may cut its words in place.
            key = commandKey(index, handler, argc - 1, argv + 1);
            success = handler->runCommand(argc - 1, argv + 1) == 0;
            if (!success) ALOGE("run command %s failed\n", handler->commandWord);
        }
        if (matched) commandStats.lineServed(key, cmd, success, start, &gToolStats.lineRuns());
        pthread_mutex_unlock(&commandLock);
        if (!matched) ALOGE("unknown command %s\n", argv[0]);
        recorded = matched;
    }
    if (!recorded) commandStats.lineServed(kRefusedKey, cmd, false, start, nullptr);
    *reply = success;
    return ::ndk::ScopedAStatus(AStatus_newOk());
}

}  // namespace tavrin
}  // namespace android
