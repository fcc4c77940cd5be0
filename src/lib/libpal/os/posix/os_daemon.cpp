/* os_daemon.cpp -- daemonising, privilege drop and restore, resource
 * limits and the SIGPIPE set-up.
 *
 * The forks here run in a process that may already log and buffer output:
 * stdio buffers are flushed before each fork and the exiting parents leave
 * with _exit, so nothing is written twice and no exit handler runs in a
 * process that is only handing over to its child. The process that was
 * started leaves only once the daemon's start has ended, with its result:
 * a pipe carries it (see "the start result" below). */
#include "libpal/os/posix/os_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "libpal/env/os_log.h"
#include "libpal/os/os_exe.h"

#define TAG "pal"

uint32_t daemon_close_all_fd = 0;

int os_socket_init_env(void)
{
    signal(SIGPIPE, SIG_IGN);
    return 1;
}

int os_ulimit(int resource)
{
    struct rlimit old, rl;

    if (getrlimit(resource, &old) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "getrlimit [%d] error:", resource);
        return -1;
    }
    rl.rlim_cur = rl.rlim_max = RLIM_INFINITY;
    if (setrlimit(resource, &rl) != 0) {
        log_verb(TAG, "rlim.rlim_max=%d\n", (int)old.rlim_max);
        rl.rlim_cur = rl.rlim_max = old.rlim_max;
        if (setrlimit(resource, &rl) != 0) {
            LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "setrlimit [%d] error:", resource);
            return -1;
        }
    }
    return 0;
}

/* Closes descriptors lo..hi-1 except the nkeep ones in keep. */
static void close_fds(unsigned lo, unsigned hi, const int *keep, int nkeep)
{
    for (int i = 0; i < nkeep; i++) {
        if (keep[i] >= (int)lo && keep[i] < (int)hi) {
            close_fds(lo, (unsigned)keep[i], keep, nkeep);
            close_fds((unsigned)keep[i] + 1, hi, keep, nkeep);
            return;
        }
    }
    if (hi <= lo)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, lo, hi - 1, 0) == 0)
        return;
#endif
    for (unsigned fd = lo; fd < hi; fd++)
        close((int)fd);
}

/* ---- the start result ------------------------------------------------------
 *
 * The starting process and the daemon share a pipe: the daemon holds the
 * write end (close-on-exec, so no program it runs keeps it open) until its
 * start has ended; the starting process reads the other end. A line of text
 * is an error the daemon logged during its start; a NUL byte says that the
 * start is complete. The end of the pipe without the NUL means that the
 * daemon ended during its start. */

#define DAEMON_START_OK '\0'
#define DAEMON_START_LINE_MAX 1024 /* longest error line passed on */

/* The daemon's write end, -1 when there is none (not a daemon, or its
 * start has been reported). */
static int g_start_fd = -1;

/* Makes the pipe: the write end into g_start_fd, above descriptor 2 (the
 * daemon closes 0 to 2). The read end, or -1 (logged). */
static int daemon_start_pipe(void)
{
    int fds[2];

    if (pipe2(fds, O_CLOEXEC) != 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't make the start pipe\n");
        return -1;
    }
    if (fds[1] < 3) {
        int up = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
        close(fds[1]);
        fds[1] = up;
    }
    if (fds[1] < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't make the start pipe\n");
        close(fds[0]);
        return -1;
    }
    /* An error line never waits for a reader that does not read (stopped):
     * the daemon passes it on under its log's lock. */
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
    g_start_fd = fds[1];
    return fds[0];
}

/* The starting process: reads the daemon's reports until the pipe ends.
 * 0 when the start was complete; otherwise 1, after a line on standard
 * error with the last error the daemon reported. */
static int daemon_start_wait(int rd)
{
    char line[DAEMON_START_LINE_MAX + 1], last[DAEMON_START_LINE_MAX + 1];
    size_t len = 0;
    int ok = 0;
    char buf[512];
    ssize_t n;

    last[0] = '\0';
    while ((n = read(rd, buf, sizeof(buf))) != 0) {
        if (n < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (ssize_t i = 0; i < n; i++) {
            if (buf[i] == DAEMON_START_OK) {
                ok = 1;
            } else if (buf[i] == '\n') {
                memcpy(last, line, len);
                last[len] = '\0';
                len = 0;
            } else if (len < DAEMON_START_LINE_MAX) {
                line[len++] = buf[i];
            }
        }
    }
    if (ok)
        return 0;
    fprintf(stderr, "daemon startup failed: %s\n",
            last[0] ? last : "the daemon ended before its start was complete");
    fflush(stderr);
    return 1;
}

void os_daemon_start_error(const char *line, int len)
{
    char out[DAEMON_START_LINE_MAX + 1];
    int n = 0;

    if (g_start_fd < 0 || !line)
        return;
    for (int i = 0; i < len && line[i] && n < DAEMON_START_LINE_MAX; i++)
        out[n++] = line[i] == '\n' || line[i] == DAEMON_START_OK ? ' ' : line[i];
    while (n > 0 && out[n - 1] == ' ')
        n--;
    out[n++] = '\n';
    (void)!write(g_start_fd, out, (size_t)n);
}

void os_daemon_start_done(void)
{
    char ok = DAEMON_START_OK;

    if (g_start_fd < 0)
        return;
    /* The result itself waits for room in the pipe. */
    fcntl(g_start_fd, F_SETFL, fcntl(g_start_fd, F_GETFL) & ~O_NONBLOCK);
    (void)!write(g_start_fd, &ok, 1);
    close(g_start_fd);
    g_start_fd = -1;
}

/* ---- daemonising -------------------------------------------------------------- */

/* Forks with the stdio buffers flushed. 0 in the child; -1 (logged) when
 * the fork fails. The parent does not return: with the read end rd of the
 * start pipe it waits for the daemon's start and exits with its result
 * (daemon_start_wait), with rd -1 it exits with status 0. */
static int daemon_fork(int rd)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't fork\n");
        return -1;
    }
    if (pid == 0)
        return 0;
    if (rd < 0)
        _exit(0);
    /* Only the daemon's end may keep the pipe open; SIGINT and SIGTERM
     * (blocked for the program's own loop) end the wait at once. */
    close(g_start_fd);
    g_start_fd = -1;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    _exit(daemon_start_wait(rd));
}

#define DAEMON_KEEP_MAX 8

/* Closes descriptors 0 to n-1 in the daemon, except those it goes on
 * using: the start pipe's write end and the descriptors of the log's
 * sinks (closed, their numbers would be taken again and the log would
 * write into whatever took them). The standard descriptors are closed in
 * any case; they are opened again on "/dev/null". */
static void daemon_close_fds(unsigned n)
{
    int fds[DAEMON_KEEP_MAX], keep[DAEMON_KEEP_MAX + 1];
    int nkeep = 0;

    keep[nkeep++] = g_start_fd;
    int nlog = log2_fork_fds(NULL, fds, DAEMON_KEEP_MAX);
    for (int i = 0; i < nlog; i++)
        if (fds[i] > 2)
            keep[nkeep++] = fds[i];
    close_fds(0, n, keep, nkeep);
}

int os_daemonize(void)
{
    struct rlimit rl;
    int have_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
    unsigned n;

    if (!have_limit)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't get file limit\n");

    int rd = daemon_start_pipe();
    if (rd < 0)
        return -1;
    if (daemon_fork(rd) != 0) {
        close(rd);
        close(g_start_fd);
        g_start_fd = -1;
        return -1;
    }
    close(rd);

    setsid();
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, NULL) < 0)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't ignore SIGHUP\n");

    if (daemon_fork(-1) != 0)
        return -1;

    umask(OS_PROCESS_UMASK);
    n = 3;
    if (daemon_close_all_fd)
        n = (have_limit && rl.rlim_max != RLIM_INFINITY) ? (unsigned)rl.rlim_max : 1024;
    daemon_close_fds(n);

    if (open("/dev/null", O_RDWR) < 0)
        log_dbg(TAG, "open /dev/null fail\n");
    if (dup(0) < 0)
        log_dbg(TAG, "dup(0)fail\n");
    if (dup(0) < 0)
        log_dbg(TAG, "dup(0)fail\n");
    return 0;
}

/* Ids saved by the last temporary drop. */
static gid_t saved_egid;
static uid_t saved_euid;
static gid_t saved_groups[32];
static int saved_ngroups = -1; /* -1: nothing saved */

void os_drop_privileges(int permanent)
{
    gid_t newgid = getgid(), oldgid = getegid();
    uid_t newuid = getuid(), olduid = geteuid();

    if (!permanent) {
        saved_egid = oldgid;
        saved_euid = olduid;
        saved_ngroups = getgroups(32, saved_groups);
        if (saved_ngroups < 0)
            saved_ngroups = 0;
    }

    if (olduid == 0)
        setgroups(1, &newgid);

    if (newgid != oldgid) {
        if (setregid(permanent ? newgid : (gid_t)-1, newgid) == -1)
            abort();
    }
    if (newuid != olduid) {
        if (setreuid(permanent ? newuid : (uid_t)-1, newuid) == -1)
            abort();
    }

    if (permanent) {
        /* Regaining the old ids must now be impossible. A process whose real
         * user is root is root again after the drop and may change any id:
         * there the test would only undo the drop, so it is skipped. */
        if (newgid != oldgid && geteuid() != 0) {
            if (setegid(oldgid) != -1 || getegid() != newgid)
                abort();
        }
        if (newuid != olduid && newuid != 0) {
            if (seteuid(olduid) != -1 || geteuid() != newuid)
                abort();
        }
        if (geteuid() != newuid)
            abort();
    } else {
        if (getegid() != newgid)
            abort();
        if (newuid != olduid && geteuid() != newuid)
            abort();
    }
}

int os_restore_privileges(void)
{
    if (saved_ngroups < 0)
        return -1;
    if (geteuid() != saved_euid) {
        if (seteuid(saved_euid) == -1 || geteuid() != saved_euid)
            abort();
    }
    if (getegid() != saved_egid) {
        if (setegid(saved_egid) == -1 || getegid() != saved_egid)
            abort();
    }
    if (saved_euid != 0)
        return (int)saved_euid;
    return setgroups((size_t)saved_ngroups, saved_groups);
}

int os_is_root(void)
{
    return geteuid() == 0 ? 1 : 0;
}
