/*
 * Host stand-in: run a program, wait for it, and optionally copy its output into the log.
 */
#pragma once

#include <stdbool.h>
#include <sys/cdefs.h>

__BEGIN_DECLS

#define LOG_NONE 0
#define LOG_ALOG 1

// Runs argv[0] with argv (up to its first null entry) and waits for it. With |status| given it
// returns 0 once the wait status is stored there, non-zero when the child could not be started
// or waited for; without it, the wait status itself (0 only if the child exited normally with
// status 0), or -1 when the child could not be started or waited for. |log_target|
// LOG_ALOG copies the child's stdout and stderr line by line into the log, LOG_NONE discards
// them. |abbreviated|, |file_path| and the options are accepted and unused on the host.
int android_fork_execvp_ext(int argc, char* argv[], int* status, bool ignore_int_quit,
                            int log_target, bool abbreviated, char* file_path, void* opts,
                            int opts_len);

__END_DECLS
