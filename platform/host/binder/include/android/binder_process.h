/*
 * Host stand-in: the binder thread pool.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

// The largest number of threads that serve calls at once, the joining thread included (0 is
// taken as 1). Takes effect at the next join.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// The calling thread serves incoming calls; returns only when the pool lets it go.
void ABinderProcess_joinThreadPool(void);

__END_DECLS
