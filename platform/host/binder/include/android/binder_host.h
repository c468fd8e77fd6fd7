/*
 * Host-only controls of the binder stand-in, for programs that host a service for a while
 * (tests, tools). The daemon does not use them.
 */
#pragma once

#include <stdbool.h>
#include <sys/cdefs.h>

struct AIBinder;

__BEGIN_DECLS

// Lets the pool go: each serving thread finishes the call it is in, ABinderProcess_joinThreadPool
// returns, every connection is closed, and every registered service is removed (its socket file
// unlinked, its object released). Safe to call from any thread, also when nothing is running.
void ABinderProcess_hostStop(void);

// True when the last call made through the proxy |binder| failed before any of its request went
// out: too large to send, or the service had closed the connection already (to make room for
// another caller, say; the call then failed with STATUS_DEAD_OBJECT). Such a call can be made
// again on a new connection and still be made only once; one whose reply was lost after it was
// sent cannot. False for a local object.
bool AIBinder_hostLastCallUnsent(struct AIBinder* binder);

// A proxy over a new connection to |instance|'s socket, also when this process serves it
// (AServiceManager_checkService then gives the local object): for tests of the transport. Null,
// with errno set, when nothing serves it.
struct AIBinder* AServiceManager_hostConnect(const char* instance);

__END_DECLS
