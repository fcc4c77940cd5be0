/* fork_child.h -- test helper: runs a function in a forked child process
 * and hands back the child's wait status, so tests can change process-wide
 * state (identity, limits, signal handlers, descriptors) without touching
 * the test process.
 *
 *   int st = fork_child([] { return setuid(65534) == 0 ? 0 : 1; });
 *   EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
 *
 * fork_child_within bounds the wait for a child that may hang (it is then
 * killed, and the status shows SIGKILL).
 */
#ifndef TESTS_COMMON_FORK_CHILD_H
#define TESTS_COMMON_FORK_CHILD_H

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

/* Forks; the child ends with _exit(fn()). The child's pid, or -1. */
inline pid_t fork_child_start(const std::function<int()> &fn)
{
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid == 0) {
        int r = fn();
        fflush(stdout);
        fflush(stderr);
        _exit(r);
    }
    return pid;
}

/* The child ends with _exit(fn()); the result is waitpid's status, or -1
 * when the fork fails. */
inline int fork_child(const std::function<int()> &fn)
{
    pid_t pid = fork_child_start(fn);
    if (pid < 0)
        return -1;
    int st = 0;
    while (waitpid(pid, &st, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return st;
}

/* fork_child for a child that may hang: waits up to limit_ms for it, then
 * kills it with SIGKILL. The status, or -1 when the fork fails. */
inline int fork_child_within(const std::function<int()> &fn, int limit_ms)
{
    pid_t pid = fork_child_start(fn);
    if (pid < 0)
        return -1;
    int st = 0;
    for (int waited = 0;; waited += 10) {
        pid_t r = waitpid(pid, &st, WNOHANG);
        if (r == pid)
            return st;
        if (r < 0 && errno != EINTR)
            return -1;
        if (waited >= limit_ms)
            kill(pid, SIGKILL);
        usleep(10 * 1000);
    }
}

/* The exit status of a child that exited normally, else -1000 - signal. */
inline int child_exit_code(int st)
{
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSIGNALED(st))
        return -1000 - WTERMSIG(st);
    return -2000;
}

#endif
