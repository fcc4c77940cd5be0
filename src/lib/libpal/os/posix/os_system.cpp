/* os_system.cpp -- command runners: system(), and child processes with
 * their standard output (or input) and standard error on separate pipes.
 *
 * Between fork and exec the child does only async-signal-safe work (the
 * parent may have other threads holding the allocator's or the log's
 * locks): everything it needs, the split argument vector included, is
 * prepared before the fork. The pipes are made close-on-exec, so commands
 * started at the same time by other threads never hold each other's pipes
 * open. */
#include "libpal/os/posix/os_system.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "libpal/string/str_escape.h"


#define POPEN_READ_STEP 4096
#define POPEN_WAIT_POLLS 1000

int os_system(const char *cmd)
{
    int st;

    if (!cmd) {
        errno = EINVAL;
        return -1;
    }
    st = system(cmd);
    if (st == -1)
        return -1;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return 128 + WTERMSIG(st);
    return -1;
}

/* In the child: closes every descriptor from 3 up. */
static void child_close_from_3(void)
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; fd++)
        close(fd);
}

/* In the child: puts fd on target (clearing close-on-exec). */
static void child_move_fd(int fd, int target)
{
    if (fd == target)
        fcntl(fd, F_SETFD, 0);
    else
        dup2(fd, target);
}

static void close_pair(int p[2])
{
    close(p[0]);
    close(p[1]);
}

/* Starts the command: with argv NULL through "/bin/sh -c cmd", else argv
 * with execvp. */
static os_popen_t *popen_start(const char *cmd, char **argv, int read_mode)
{
    int io[2], er[2];
    os_popen_t *h;
    pid_t pid;

    h = (os_popen_t *)os_zalloc(sizeof(*h));
    if (!h)
        return NULL;
    if (pipe2(io, O_CLOEXEC) != 0) {
        os_free(h);
        return NULL;
    }
    if (pipe2(er, O_CLOEXEC) != 0) {
        int eno = errno;
        close_pair(io);
        os_free(h);
        errno = eno;
        return NULL;
    }
    pid = fork();
    if (pid < 0) {
        int eno = errno;
        close_pair(io);
        close_pair(er);
        os_free(h);
        errno = eno;
        return NULL;
    }
    if (pid == 0) {
        /* Lift both child ends above 2 first, so that putting one on its
         * place cannot overwrite the other. */
        int cio = fcntl(read_mode ? io[1] : io[0], F_DUPFD_CLOEXEC, 3);
        int cer = fcntl(er[1], F_DUPFD_CLOEXEC, 3);
        if (cio < 0 || cer < 0)
            _exit(errno);
        child_move_fd(cio, read_mode ? STDOUT_FILENO : STDIN_FILENO);
        child_move_fd(cer, STDERR_FILENO);
        child_close_from_3();
        /* The program's threads keep the stop signals blocked (the
         * framework reads them from a descriptor); a command must not
         * inherit that. */
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, NULL);
        if (argv)
            execvp(argv[0], argv);
        else
            execl("/bin/sh", "sh", "-c", cmd, (char *)NULL);
        _exit(errno);
    }
    if (read_mode) {
        close(io[1]);
        h->fd = io[0];
    } else {
        close(io[0]);
        h->fd = io[1];
    }
    close(er[1]);
    h->efd = er[0];
    h->pid = (uint32_t)pid;
    return h;
}

static int popen_mode(const char *mode)
{
    if (mode && strcmp(mode, "r") == 0)
        return 1;
    if (mode && strcmp(mode, "w") == 0)
        return 0;
    return -1;
}

os_popen_t *os_popen(const char *cmd, const char *mode)
{
    int rd = popen_mode(mode);

    if (rd < 0 || !cmd) {
        errno = EINVAL;
        return NULL;
    }
    return popen_start(cmd, NULL, rd);
}

os_popen_t *os_popen2(const char *cmd, const char *mode)
{
    int rd = popen_mode(mode);
    int argc = 0;
    size_t nchars = 0;
    char **argv;
    char *text;
    os_popen_t *h = NULL;

    if (rd < 0 || !cmd) {
        errno = EINVAL;
        return NULL;
    }
    str_cmdline_split(cmd, NULL, NULL, &argc, &nchars);
    if (argc < 2) { /* no word to run */
        errno = EINVAL;
        return NULL;
    }
    argv = (char **)os_calloc((size_t)argc, sizeof(char *));
    text = (char *)os_malloc(nchars + 1);
    if (argv && text) {
        str_cmdline_split(cmd, argv, text, &argc, &nchars);
        h = popen_start(NULL, argv, rd);
    } else {
        errno = ENOMEM;
    }
    int eno = errno;
    os_free(argv);
    os_free(text);
    errno = eno;
    return h;
}

/* Appends everything readable from fd until its end to buf. */
static void read_to_end(int fd, str_buf *buf)
{
    char piece[POPEN_READ_STEP];
    for (;;) {
        ssize_t n = read(fd, piece, sizeof(piece));
        if (n > 0)
            str_buf_addn(buf, piece, (size_t)n);
        else if (n == 0 || errno != EINTR)
            break;
    }
}

static char *read_fd_text(int fd)
{
    str_buf *buf;

    if (fd < 0)
        return NULL;
    buf = str_buf_new();
    if (!buf)
        return NULL;
    read_to_end(fd, buf);
    return str_buf_detach(buf);
}

char *os_popen_read_stdout(os_popen_t *h)
{
    return h ? read_fd_text(h->fd) : NULL;
}

char *os_popen_read_stderr(os_popen_t *h)
{
    return h ? read_fd_text(h->efd) : NULL;
}

int os_popen_wait(os_popen_t *h)
{
    int st = 0;

    if (!h)
        return -1;
    if (h->pid == 0)
        return 0;
    for (int i = 0; i < POPEN_WAIT_POLLS; i++) {
        pid_t r = waitpid((pid_t)h->pid, &st, WNOHANG | WUNTRACED);
        if (r == (pid_t)h->pid) {
            h->pid = 0;
            if (WIFEXITED(st))
                return WEXITSTATUS(st);
            if (WIFSIGNALED(st))
                return WTERMSIG(st);
            if (WIFSTOPPED(st))
                return WSTOPSIG(st);
            return -1;
        }
        if (r < 0 && errno != EINTR)
            break;
        if (r == 0) {
            struct timespec ts = {0, 1000 * 1000};
            nanosleep(&ts, NULL);
        }
    }
    h->pid = 0;
    return -1;
}

int os_pclose(os_popen_t *h)
{
    if (!h)
        return 0;
    if (h->fd >= 0)
        close(h->fd);
    if (h->efd >= 0)
        close(h->efd);
    h->fd = h->efd = -1;
    os_popen_wait(h);
    os_free(h);
    return 0;
}

/* Reads the command's standard output and standard error together, so a
 * command that fills one pipe while the other is being read cannot stall
 * both sides. A NULL buffer drops what its pipe brings. */
void os_popen_read_all(os_popen_t *h, str_buf *out, str_buf *err)
{
    struct pollfd pf[2] = {{h ? h->fd : -1, POLLIN, 0}, {h ? h->efd : -1, POLLIN, 0}};
    str_buf *dst[2] = {out, err};
    char piece[POPEN_READ_STEP];
    int open_n = (pf[0].fd >= 0) + (pf[1].fd >= 0);

    while (open_n > 0) {
        int r = poll(pf, 2, -1);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        for (int i = 0; i < 2; i++) {
            if (pf[i].fd < 0 || !pf[i].revents)
                continue;
            ssize_t n = read(pf[i].fd, piece, sizeof(piece));
            if (n > 0) {
                if (dst[i])
                    str_buf_addn(dst[i], piece, (size_t)n);
            } else if (n == 0 || errno != EINTR) {
                pf[i].fd = -1; /* poll skips negative descriptors */
                open_n--;
            }
        }
    }
}

static int system_output(os_popen_t *h, char **out, char **err)
{
    str_buf *bo, *be;
    int r;

    if (out)
        *out = NULL;
    if (err)
        *err = NULL;
    if (!h)
        return -1;
    bo = str_buf_new();
    be = str_buf_new();
    if (bo && be)
        os_popen_read_all(h, bo, be);
    r = os_popen_wait(h);
    os_pclose(h);
    if (out && bo)
        *out = str_buf_detach(bo);
    else
        str_buf_free(bo);
    if (err && be)
        *err = str_buf_detach(be);
    else
        str_buf_free(be);
    return r;
}

int os_system_output(const char *cmd, char **out, char **err)
{
    return system_output(os_popen(cmd, "r"), out, err);
}

int os_system_output2(const char *cmd, char **out, char **err)
{
    return system_output(os_popen2(cmd, "r"), out, err);
}
