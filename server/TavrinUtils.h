/*
 * Tool runner and interface utilities.
 *
 * Every change the daemon makes to the kernel's packet filtering, traffic control and routing
 * goes through the runners below, each of which runs one fixed wrapper executable and waits for
 * it. Results: 0 when the tool exited with status 0, its exit status (1..255), 10 when it was
 * killed by a signal, or the exec routine's own failure value.
 */
#pragma once

namespace android {
namespace tavrin {

enum IptablesTarget { V4 = 0, V6 = 1, V4V6 = 2 };

// The variadic words are const char* ended by a null pointer.
int execIptables(IptablesTarget target, ...);
int execIptablesSilently(IptablesTarget target, ...);
int execNdcCmd(const char* command, ...);
int execIpCmd(int family, ...);
// |command| is a line of words separated by single blanks, without the program name.
int execTcCmd(const char* command);

// For each name of the null-terminated |childChains|: unhooks, flushes and deletes the chain
// (silently), then creates it and hooks it into |parentChain| with |op| ("-I" or "-A").
void createChildChains(IptablesTarget target, const char* table, const char* op,
                       const char* parentChain, const char** childChains);

// True when |name| has the form of an interface name: 1 to 16 characters, the first an ASCII
// letter or digit, the rest letters, digits, '-', ':' or '_'.
bool isIfaceName(const char* name);

// A bracket: ifc_init() locks the interface socket (opening it if needed) and always returns
// with the lock held, 0 when the socket is open, -1 when it could not be opened. Every ifc_init()
// is matched by one ifc_close(), which closes the socket and unlocks once. ifc_is_up() and
// ifc_up() are called only inside a bracket, on the thread that opened it.
int ifc_init();
void ifc_close();
int ifc_is_up(const char* name, unsigned int* isUp);
int ifc_up(const char* name);

}  // namespace tavrin
}  // namespace android
