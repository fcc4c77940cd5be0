/* loopback_fence.h -- test helper: waits until the datagrams sent through
 * the loopback before the call have reached their sockets, each queued
 * there or dropped and counted by the system.
 *
 * A sendto to a loopback address returns once the datagram is in the input
 * queue of the processor it was sent from; the datagram reaches its socket
 * only when that processor's network receive work runs, and on a busy
 * machine that work is handed to a kernel thread that waits for the
 * processor like any other. A test that counts what a socket got, or
 * closes it, right after sending would miss what is still on its way.
 * Each processor's input queue is worked in order (the loopback device
 * steers no packets to other processors unless told to), so a datagram
 * sent from a processor after the others arrives after them: the helper
 * sends one such fence from every processor the calling thread may run on,
 * to a socket of its own, and waits for each (for WAIT_UNTIL_MS at most).
 * It covers what the calling thread sent, and what any thread held to the
 * same processors sent before the call.
 *
 *   for (int i = 0; i < n; i++)
 *       sender.send(seq_pkt("b", i));
 *   ASSERT_TRUE(loopback_fence());
 *   udp_zlx_exit();  // its drain reads every one the socket kept
 */
#ifndef TESTS_COMMON_LOOPBACK_FENCE_H
#define TESTS_COMMON_LOOPBACK_FENCE_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/wait_until.h"

/* Sends one fence datagram from each processor of the calling thread's
 * affinity to the socket fd bound at to; the number sent, or -1. The
 * thread's affinity is as before on return. */
inline int loopback_fence_send(int fd, const struct sockaddr_in &to)
{
    cpu_set_t was;
    int sent = 0;

    if (sched_getaffinity(0, sizeof(was), &was) != 0)
        return -1;
    for (int cpu = 0; cpu < CPU_SETSIZE && sent >= 0; cpu++) {
        if (!CPU_ISSET(cpu, &was))
            continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        /* the thread runs on cpu once the call returns */
        if (sched_setaffinity(0, sizeof(one), &one) != 0 ||
            sendto(fd, "f", 1, 0, (const struct sockaddr *)&to, sizeof(to)) != 1)
            sent = -1;
        else
            sent++;
    }
    if (sched_setaffinity(0, sizeof(was), &was) != 0)
        return -1;
    return sent;
}

/* Waits until every datagram the calling thread sent through the loopback
 * before the call has reached its socket; false when that could not be
 * learnt (a fence was not sent or did not arrive in time). */
inline bool loopback_fence()
{
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bool ok = fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 &&
              getsockname(fd, (struct sockaddr *)&sa, &len) == 0;
    int sent = ok ? loopback_fence_send(fd, sa) : -1;
    ok = sent > 0;
    for (int got = 0; ok && got < sent; got++) {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        ok = poll(&p, 1, WAIT_UNTIL_MS) == 1 && recv(fd, &c, 1, 0) == 1;
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

#endif
