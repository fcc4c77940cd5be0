/* os_daemon.h -- process set-up: daemonising, privileges and limits.
 *
 * os_daemonize turns the process into a daemon (detached from its terminal,
 * in a new session, standard descriptors on "/dev/null"). The privilege
 * calls switch the effective user and group to the real ones, for good or
 * for a while; any change that does not take effect ends the process with
 * abort(), so it never runs with other privileges than the ones asked for.
 * The identity calls act on the whole process (every thread).
 */
#ifndef LIBPAL_OS_POSIX_OS_DAEMON_H
#define LIBPAL_OS_POSIX_OS_DAEMON_H

#include <stdint.h>

/* 1: os_daemonize closes every descriptor up to the open-files limit;
 * 0 (default): only descriptors 0 to 2. Set by the "-s" table. */
extern uint32_t daemon_close_all_fd;

/* Ignores SIGPIPE (a write to a closed socket then fails with EPIPE instead
 * of ending the process). Returns 1. */
int os_socket_init_env(void);

/* Raises the limit of resource (RLIMIT_xxx) to unlimited, else to its hard
 * limit. 0 or -1. */
int os_ulimit(int resource);

/* Forks twice; the parent and the first child exit with status 0, and the
 * grandchild returns 0 as the daemon: a new session without a terminal,
 * SIGHUP ignored, the file-creation mask OS_PROCESS_UMASK (os_exe.h),
 * descriptors 0 to 2 (or all, see daemon_close_all_fd) closed and reopened
 * on "/dev/null". -1 (in the
 * caller's process) when a fork fails. Call it before any thread starts:
 * threads do not survive into the daemon. */
int os_daemonize(void);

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
