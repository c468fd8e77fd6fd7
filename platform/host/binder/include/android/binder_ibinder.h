/*
 * Host stand-in: the binder object handle.
 */
#pragma once

#include <sys/cdefs.h>

__BEGIN_DECLS

typedef struct AIBinder AIBinder;

void AIBinder_incStrong(AIBinder* binder);
void AIBinder_decStrong(AIBinder* binder);

__END_DECLS
