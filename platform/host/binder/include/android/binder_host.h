/*
 * Host-only controls of the binder stand-in, for programs that host a service for a while
 * (tests, tools). The daemon does not use them.
 */
#pragma once

#include <sys/cdefs.h>

__BEGIN_DECLS

// Lets the pool go: each serving thread finishes the call it is in, ABinderProcess_joinThreadPool
// returns, every connection is closed, and every registered service is removed (its socket file
// unlinked, its object released). Safe to call from any thread, also when nothing is running.
void ABinderProcess_hostStop(void);

__END_DECLS
