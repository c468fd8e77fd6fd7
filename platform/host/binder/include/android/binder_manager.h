/*
 * Host stand-in: service registration and look-up. On the host an instance is a Unix-domain
 * socket at $TAVRIN_HOST_ROOT/dev/socket/<instance> (TAVRIN_HOST_ROOT defaults to "/").
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

__BEGIN_DECLS

// EX_NONE when |binder| (a local object) is registered under |instance|: its socket exists,
// mode 0660, and is served by the pool's threads. EX_ILLEGAL_ARGUMENT for an invalid instance
// name or object, EX_ILLEGAL_STATE when the socket cannot be made, or when a live service
// already answers there. A stale socket left by an ended process is replaced.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance)
        __attribute__((warn_unused_result));

// A remote object connected to |instance|, or null (errno set) when nothing serves it.
AIBinder* AServiceManager_checkService(const char* instance);

__END_DECLS
