/*
 * The controller holder, the command handlers and the reply channel.
 *
 * A handler's plain runCommand() is what the dispatcher calls: argv[0] is the handler's own
 * command word, argc counts the words from it on (so it is at least 1), and each word is a
 * writable copy owned by the dispatcher that the handler may change in place but must not keep.
 * It returns 0 for success. The reply form answers over a connected socket instead, with one
 * "<code> <command number> <text>" line, and always returns 0.
 */
#pragma once

#include <string>
#include <vector>

#include "FirewallController.h"
#include "NetworkController.h"
#include "ThrottleController.h"

namespace android {
namespace tavrin {

class CommandController {
public:
    // Installs the daemon's mangle PREROUTING hook chain, then closes the test-mode filters.
    CommandController();

    FirewallController firewallController;
    ThrottleController throttleController;
    NetworkController networkController;
};

// Written once by main() before any other thread exists; the handlers reach every controller
// through it.
extern CommandController* gCommandController;

// The reply channel of a connected socket. It neither opens nor closes |socketFd|.
class CommandRespondor {
public:
    CommandRespondor(int socketFd, int commandNumber)
        : socketFd(socketFd), commandNumber(commandNumber) {}

    // Writes "<code> <commandNumber> <message>" (with " (<strerror(errno)>)" when |addErrno|)
    // and its terminating zero byte. Failures are only logged.
    void sendMsg(int code, const char* message, bool addErrno);

    int socketFd;
    int commandNumber;
};

// The line logged for a subcommand given the wrong number of words, with the command and the
// subcommand word.
constexpr char kMissingWordsUsage[] = "Missing command using %s %s\n";
std::string missingWordsUsage(const char* command, const char* subcommand);

// One subcommand as a handler's grammar takes it, so that the commands can be listed from the
// grammar itself.
struct GrammarRow {
    const char* subcommand;  // the word, or what the word begins with when |prefix|
    bool prefix;
    // The numbers of words taken, counted from the command word on. kAnyWords as the most: as
    // many as a command line holds.
    int minWords;
    int maxWords;
    std::string usage;  // the line logged for a wrong count, as logged; empty if none
};
constexpr int kAnyWords = 0;

class CommandDispatch {
public:
    explicit CommandDispatch(const char* commandWord) : commandWord(commandWord) {}
    virtual ~CommandDispatch() {}

    virtual int runCommand(CommandRespondor* cli, int argc, char** argv) = 0;
    virtual int runCommand(int argc, char** argv) = 0;
    // Every subcommand, in the order the grammar tries them.
    virtual std::vector<GrammarRow> grammar() const = 0;
    // The index in grammar() of the row that takes |subcommand|, or -1 for none.
    virtual int rowOf(const char* subcommand) const = 0;

    const char* const commandWord;
};

class FirewallCmd : public CommandDispatch {
public:
    FirewallCmd() : CommandDispatch("firewall") {}
    int runCommand(CommandRespondor* cli, int argc, char** argv) override;
    int runCommand(int argc, char** argv) override;
    std::vector<GrammarRow> grammar() const override;
    int rowOf(const char* subcommand) const override;

    static FirewallRule parseRule(const char* word);
    static ChildChain parseChildChain(const char* word);
    // 200 "Firewall command succeeded" for 0, 400 "Firewall command failed" otherwise.
    static void sendGenericOkFail(CommandRespondor* cli, int cond);
};

class ThrottleCmd : public CommandDispatch {
public:
    ThrottleCmd() : CommandDispatch("throttle") {}
    int runCommand(CommandRespondor* cli, int argc, char** argv) override;
    int runCommand(int argc, char** argv) override;
    std::vector<GrammarRow> grammar() const override;
    int rowOf(const char* subcommand) const override;
};

class NetworkCmd : public CommandDispatch {
public:
    NetworkCmd() : CommandDispatch("network") {}
    int runCommand(CommandRespondor* cli, int argc, char** argv) override;
    int runCommand(int argc, char** argv) override;
    std::vector<GrammarRow> grammar() const override;
    int rowOf(const char* subcommand) const override;
};

}  // namespace tavrin
}  // namespace android

// The booster group forms of the priority commands ("priority_set_uid.2" and the like): |cmd| is
// the subcommand word, cut in place at its first '.'. |op| is 1 to set, -1 to clear one rule, 0
// to clear the whole group. They return true on failure; a word without a group is an old form,
// logged and answered with success.
bool boosterConfigByUid(char* cmd, const char* uid, int op);
bool boosterConfigByFTup(char* cmd, const char* sip, const char* sport, const char* dip,
                         const char* dport, const char* proto, int op);
