/*
 * Tool runner and interface utilities.
 *
 * Every change the daemon makes to the kernel's packet filtering, traffic control and routing
 * goes through the runners below, each of which runs one fixed wrapper executable and waits for
 * it. Results: 0 when the tool exited with status 0, its exit status (1..255), 10 when it was
 * killed by a signal, or the exec routine's own failure value.
 */
#pragma once

#include <array>
#include <cstddef>
#include <type_traits>
#include <utility>

namespace android {
namespace tavrin {

enum IptablesTarget { V4 = 0, V6 = 1, V4V6 = 2 };

// The runners proper: |words| is an array of the caller's words ended by a null entry. The
// forms below take the words as arguments instead.
int execIptablesWords(IptablesTarget target, bool silent, const char* const* words);
int execNdcWords(const char* command, const char* const* words);
int execIpWords(int family, const char* const* words);

namespace internal {
// The word arguments of a runner as one null-terminated array: const char* words, the last of
// them nullptr, which is checked when compiling.
template <typename... Words>
std::array<const char*, sizeof...(Words)> wordArray(Words... words) {
    using Last = decltype((std::declval<Words>(), ...));
    static_assert(std::is_same_v<std::decay_t<Last>, std::nullptr_t> &&
                          (std::is_convertible_v<Words, const char*> && ...),
                  "words are const char* ending in nullptr");
    return {words...};
}
}  // namespace internal

// execIptables(V4V6, "-t", "filter", "-F", chain, nullptr). V4V6 runs iptables, then ip6tables,
// and ORs the results; any other target value runs nothing and gives 0.
template <typename... Words>
int execIptables(IptablesTarget target, Words... words) {
    return execIptablesWords(target, false, internal::wordArray(words...).data());
}

// The same with no failure line and the tool's output discarded.
template <typename... Words>
int execIptablesSilently(IptablesTarget target, Words... words) {
    return execIptablesWords(target, true, internal::wordArray(words...).data());
}

template <typename... Words>
int execNdcCmd(const char* command, Words... words) {
    return execNdcWords(command, internal::wordArray(words...).data());
}

// |family| 2 (AF_INET) runs "ip -4", 10 (AF_INET6) "ip -6"; any other runs nothing and gives 0.
template <typename... Words>
int execIpCmd(int family, Words... words) {
    return execIpWords(family, internal::wordArray(words...).data());
}

// |command| is a line of words separated by single blanks, without the program name.
int execTcCmd(const char* command);

// For each name of the null-terminated |childChains|: unhooks, flushes and deletes the chain
// (silently), then creates it and hooks it into |parentChain| with |op| ("-I" or "-A").
void createChildChains(IptablesTarget target, const char* table, const char* op,
                       const char* parentChain, const char** childChains);

// True when |name| has the form of an interface name: 1 to 15 characters (what the kernel's name
// field holds with its terminator), the first an ASCII letter or digit, the rest letters, digits,
// '-', ':' or '_'.
bool isIfaceName(const char* name);

// True when |name| is an interface name that ip and tc take as a device: they read "if" followed
// by digits only as an interface index, so "if1" would name lo.
bool isDeviceName(const char* name);

// True when |word| is decimal digits without a leading zero, at most |max|: the tools read a
// leading zero as octal, "0x" as hexadecimal, and a sign, a range or a name as something else
// again.
bool isPlainNumber(const char* word, unsigned long long max);

// Every word taken as a number is read with this: a plain number (isPlainNumber) of at most |max|
// goes to |*value|. As by atoi, "0x10" was 0, "2x" 2 and "4294967295" -1; such a word is
// refused, and its caller writes kNotANumber with it.
bool readNumber(const char* word, int max, int* value);
constexpr char kNotANumber[] = "not a number: %s";

// True when |word| is a numeric address, optionally with "/" and a prefix length of its family:
// IPv6 when it holds a ':', else IPv4; |family| AF_INET or AF_INET6 requires that family, 0 takes
// either. inet_pton never resolves a name, and the tools would: with the dispatcher's lock held,
// for as long as the resolver takes.
bool isNumericAddress(const char* word, int family);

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
