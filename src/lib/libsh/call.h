/* call.h -- the "show" texts and "call" functions every program using the
 * shell gets.
 *
 * show: info (program summary), memory (allocator counters), llog (the
 * log's last lines), dvar (every setting as name=value).
 * call: kill (exit 0 at once), null (SIGSEGV in the calling thread),
 * thread_except (SIGSEGV in a new thread), stack_over (a thread that uses
 * most of its stack), tlog (one log line per level). The first four end
 * the process or test the fatal-signal handler; they exist for testing a
 * deployment and end the session's reply before acting.
 * Log tag "mish".
 */
#ifndef LIBSH_CALL_H
#define LIBSH_CALL_H

/* Registers the built-in rvars and fvars in the shell's managers. 0. */
int libsh_call_init(void);

/* The "info" text (a new string). */
char *libsh_info_get(void);

#endif
