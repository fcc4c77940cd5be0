/* os_daemon.h -- process set-up: daemonising, privileges and limits.
 *
 * os_daemonize turns the process into a daemon (detached from its terminal,
 * in a new session, standard descriptors on "/dev/null"); the process that
 * was started stays until the daemon reports the end of its start, and its
 * exit status tells whether the start was complete. The privilege
 * calls switch the effective user and group to the real ones, for good or
 * for a while; any change that does not take effect ends the process with
 * abort(), so it never runs with other privileges than the ones asked for.
 * The identity calls act on the whole process (every thread).
 */
#ifndef LIBPAL_OS_POSIX_OS_DAEMON_H
#define LIBPAL_OS_POSIX_OS_DAEMON_H

#include <stdint.h>

/* 1: os_daemonize closes every descriptor up to the open-files limit,
 * except those the daemon goes on using (its start pipe, the log's file and
 * sockets, log2_fork_fds); 0 (default): only descriptors 0 to 2. Set by
 * the "-s" table. */
extern uint32_t daemon_close_all_fd;

/* Ignores SIGPIPE (a write to a closed socket then fails with EPIPE instead
 * of ending the process). Returns 1. */
int os_socket_init_env(void);

/* Raises the limit of resource (RLIMIT_xxx) to unlimited, else to its hard
 * limit. 0 or -1. */
int os_ulimit(int resource);

/* Forks twice and returns 0 in the grandchild, the daemon: a new session
 * without a terminal, SIGHUP ignored, the file-creation mask
 * OS_PROCESS_UMASK (os_exe.h), descriptors 0 to 2 (or all, see
 * daemon_close_all_fd) closed and reopened on "/dev/null". The first child
 * exits with status 0 at once. The process that called it waits until the
 * daemon's start has ended: it exits with status 0 once the daemon calls
 * os_daemon_start_done, and with status 1 when the daemon ends before that,
 * after the line "daemon startup failed: %s" on its standard error with the
 * last error the daemon passed on (os_daemon_start_error), or with "the
 * daemon ended before its start was complete". It waits with no signal
 * blocked, so that SIGINT and SIGTERM at their default action end the wait
 * (the daemon goes on). -1 (in the caller's process, logged) when a fork
 * or the pipe for the result cannot be made. Call it before any thread
 * starts: threads do not survive into the daemon. */
int os_daemonize(void);

/* In the daemon, during its start: passes the first len bytes of line (an
 * error the daemon logged; cut to 1024 bytes, newlines made blanks) to the
 * waiting process, which shows the last one passed when the start fails.
 * Only write(2) is used, and it never waits (a line that finds the pipe
 * full is lost): callable under any lock and from any thread. Does nothing
 * outside a daemon's start. */
void os_daemon_start_error(const char *line, int len);

/* In the daemon: its start is complete; the waiting process exits with
 * status 0. Later calls, and calls outside a daemon's start, do nothing.
 * Not to be called while another thread may call os_daemon_start_error. */
void os_daemon_start_done(void);

/* Switches the effective group and user to the real ones; a process whose
 * effective user is root also reduces its supplementary groups to its real
 * group. permanent 1 also sets the saved ids, so the change cannot be
 * undone; permanent 0 first saves the current effective ids and groups for
 * os_restore_privileges. A process whose real user is root keeps root. */
void os_drop_privileges(int permanent);

/* Regains the ids saved by the last temporary drop (effective user, then
 * group; root's supplementary groups too). Returns the saved user id when it
 * is not 0, else the result of setgroups; -1 when nothing was saved. */
int os_restore_privileges(void);

/* 1 when the effective user is root, else 0. */
int os_is_root(void);

#endif
