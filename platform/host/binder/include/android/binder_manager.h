/*
 * Host stand-in: service registration and look-up. On the host an instance is a Unix-domain
 * socket at $TAVRIN_HOST_ROOT/dev/socket/<instance> (TAVRIN_HOST_ROOT defaults to "/").
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

__BEGIN_DECLS

// EX_NONE when |binder| (a local object) is registered under |instance|: its socket exists,
// mode 0660, and is served by the pool's threads. A name registered before by this process is
// given the new object (connections made before keep the old one). EX_ILLEGAL_ARGUMENT for an
// invalid name (1 to 127 of A-Z, a-z, 0-9, '.', '_', '-' and '/') or object, EX_ILLEGAL_STATE
// when the socket cannot be made, or when another live process answers there. A stale socket
// left by an ended process is replaced.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance)
        __attribute__((warn_unused_result));

// The local object itself (a new strong reference) when this process registered |instance|;
// otherwise a remote object connected to it. Null, with errno set, when nothing serves it or the
// name is invalid (EINVAL).
AIBinder* AServiceManager_checkService(const char* instance);

__END_DECLS
