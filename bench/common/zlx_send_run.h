/* zlx_send_run.h -- the load tools' way of sending zlx records: the packet
 * sender zlx_send run as a child process at a chosen rate for a chosen
 * time, its count of datagrams sent read from its summary line.
 *
 *   long sent = zlx_send_run(ZLX_SEND_BIN, port, 100000, 60, "1,2");
 */
#ifndef BENCH_COMMON_ZLX_SEND_RUN_H
#define BENCH_COMMON_ZLX_SEND_RUN_H

#include <errno.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char **environ;

/* Runs the sender bin to 127.0.0.1:port at rate packets a second for secs
 * seconds, cycling through the record types `types` ("1,2,3,4") in both
 * header byte orders; each packet's message is "zlx_send packet <i>" with
 * i counting from 0. Returns when the sender has ended: the number it
 * reports as sent, or -1 when it did not run. */
static inline long zlx_send_run(const std::string &bin, int port, long rate, double secs,
                                const char *types)
{
    std::string p = std::to_string(port), r = std::to_string(rate), d = std::to_string(secs);
    const char *argv[] = {bin.c_str(), "-p", p.c_str(), "-r", r.c_str(), "-d", d.c_str(),
                          "-n", "0", "-t", types, "-e", "both", NULL};
    int fds[2];
    posix_spawn_file_actions_t fa;
    pid_t pid;
    std::string out;
    char buf[256];
    ssize_t n;
    int st = 0;

    if (pipe(fds) != 0)
        return -1;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    if (posix_spawn(&pid, bin.c_str(), &fa, NULL, (char *const *)argv, environ) != 0) {
        posix_spawn_file_actions_destroy(&fa);
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    posix_spawn_file_actions_destroy(&fa);
    close(fds[1]);
    while ((n = read(fds[0], buf, sizeof(buf))) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            out.append(buf, (size_t)n);
    close(fds[0]);
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR)
        ;
    size_t at = out.find("sent=");
    return at == std::string::npos ? -1 : atol(out.c_str() + at + 5);
}

#endif
