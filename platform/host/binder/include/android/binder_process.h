/*
 * Host stand-in: the binder thread pool.
 *
 * As on the device, the threads that join serve calls, and the pool starts threads of its own
 * only once ABinderProcess_startThreadPool has been called. A process that never starts the pool
 * is served by its joining thread alone, one call at a time.
 */
#pragma once

#include <stdbool.h>
#include <stdint.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

// How many threads the pool may start besides the threads that join it (15 until set). Taken
// when the pool is started.
bool ABinderProcess_setThreadPoolMaxThreadCount(uint32_t numThreads);
// Starts the pool's own threads, up to the maximum count; a second call does nothing.
void ABinderProcess_startThreadPool(void);
// The calling thread serves incoming calls; returns only when the pool lets it go.
void ABinderProcess_joinThreadPool(void);

__END_DECLS
