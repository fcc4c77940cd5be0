/* os_daemon.cpp -- daemonising, privilege drop and restore, resource
 * limits and the SIGPIPE set-up.
 *
 * The forks here run in a process that may already log and buffer output:
 * stdio buffers are flushed before each fork and the exiting parents leave
 * with _exit, so nothing is written twice and no exit handler runs in a
 * process that is only handing over to its child. */
#include "libpal/os/posix/os_daemon.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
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

/* Closes descriptors lo..hi-1. */
static void close_fds(unsigned lo, unsigned hi)
{
    if (hi <= lo)
        return;
#ifdef SYS_close_range
    if (syscall(SYS_close_range, lo, hi - 1, 0) == 0)
        return;
#endif
    for (unsigned fd = lo; fd < hi; fd++)
        close((int)fd);
}

int os_daemonize(void)
{
    struct rlimit rl;
    int have_limit = getrlimit(RLIMIT_NOFILE, &rl) == 0;
    pid_t pid;
    unsigned n;

    if (!have_limit)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't get file limit\n");

    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't fork\n");
        return -1;
    }
    if (pid != 0)
        _exit(0);

    setsid();
    struct sigaction sa = {};
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    if (sigaction(SIGHUP, &sa, NULL) < 0)
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't ignore SIGHUP\n");

    fflush(stdout);
    fflush(stderr);
    pid = fork();
    if (pid < 0) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "can't fork\n");
        return -1;
    }
    if (pid != 0)
        _exit(0);

    umask(OS_PROCESS_UMASK);
    n = 3;
    if (daemon_close_all_fd)
        n = (have_limit && rl.rlim_max != RLIM_INFINITY) ? (unsigned)rl.rlim_max : 1024;
    close_fds(0, n);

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
