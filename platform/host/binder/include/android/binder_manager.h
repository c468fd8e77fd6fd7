/*
 * Host stand-in: service registration. On the host an instance is a Unix-domain socket at
 * $TAVRIN_HOST_ROOT/dev/socket/<instance>.
 */
#pragma once

#include <android/binder_ibinder.h>
#include <android/binder_status.h>

__BEGIN_DECLS

// EX_NONE when |binder| is registered under |instance|.
binder_exception_t AServiceManager_addService(AIBinder* binder, const char* instance);

__END_DECLS
