/*
 * Host stand-in: stability, for the generated interface code of a platform or vendor build
 * (BINDER_STABILITY_SUPPORT).
 */
#pragma once

#include <android/binder_ibinder.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

// The private flag that such a build's generated proxies pass with every call: the call comes
// from code of this partition (here, as the daemon's: the vendor's).
#define FLAG_PRIVATE_LOCAL 0x10000000

// Marks a local object as part of the stable vendor interface.
void AIBinder_markVintfStability(AIBinder* binder);

__END_DECLS
