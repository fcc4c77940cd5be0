/* socket_select.cpp -- waiting on one socket, and the receive-all and
 * send-all helpers built on the wait.
 *
 * The wait uses poll(), which takes descriptors of any number (select()
 * cannot go past FD_SETSIZE, and start-up raises the open-file limit).
 */
#include "libpal/os/os_socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/socket.h>

#include "libpal/os/os_exe.h"

#define TAG "pal"

/* Reads and clears the socket's pending error; -1 when the read fails. */
static int sock_pending_error(int fd)
{
    int err = 0;
    socklen_t n = sizeof(err);

    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &n) != 0)
        return -1;
    return err;
}

int os_socket_wait_impl(os_socket sock, int events, int timeout_ms)
{
    struct pollfd pfd;
    int r, ready = 0;

    if (timeout_ms < 0)
        timeout_ms = -1;
    if (events == 0) {
        /* Nothing to wait for: a sleep (interrupted sleeps are not resumed). */
        poll(NULL, 0, timeout_ms);
        return 0;
    }
    if (!OS_ASSERT(TAG, sock))
        return -1;
    pfd.fd = (int)(sock - 1);
    pfd.events = (short)(((events & OS_SOCK_WAIT_READ) ? POLLIN : 0) |
                         ((events & OS_SOCK_WAIT_WRITE) ? POLLOUT : 0));
    pfd.revents = 0;
    r = poll(&pfd, 1, timeout_ms);
    if (r < 0 && errno == EINTR)
        return 0;
    if (!OS_ASSERT(TAG, r >= 0))
        return -1;
    if (r == 0)
        return 0;
    if (pfd.revents & POLLNVAL)
        return -1;
    ready = sock_pending_error(pfd.fd);
    if (ready != 0) {
        if (ready > 0)
            errno = ready; /* the caller can tell why, e.g. a refused connect */
        return -1;
    }
    /* A hang-up or an error without a pending error code shows as
     * readiness, so the caller's next call sees the end. */
    if (pfd.revents & (POLLIN | POLLHUP | POLLERR))
        ready |= events & OS_SOCK_WAIT_READ;
    if (pfd.revents & (POLLOUT | POLLHUP | POLLERR))
        ready |= events & OS_SOCK_WAIT_WRITE;
    return ready;
}

int os_sock_wait(os_socket sock, int events, int timeout_ms)
{
    return os_socket_wait_impl(sock, events, timeout_ms);
}

/* Moves n bytes through sock with io(at, want), a receive or a send of want
 * bytes at offset at, waiting for the socket to become ready (dir) whenever
 * io moves nothing. Nothing moved right after the socket showed ready means
 * the peer has closed. 1 when all n bytes went, else 0. */
template <class Io>
static int sock_move_all(os_socket sock, size_t n, int dir, Io io)
{
    size_t done = 0;
    int ready = 0;

    while (done < n) {
        int64_t r = io(done, n - done);
        if (r < 0)
            return 0;
        if (r > 0) {
            done += (size_t)r;
            ready = 0;
            continue;
        }
        if (ready)
            return 0; /* ready, yet nothing: the peer has closed */
        int w = os_sock_wait(sock, dir, -1);
        if (w < 0)
            return 0;
        ready = (w & dir) != 0;
    }
    return 1;
}

int os_sock_recv_all(os_socket sock, void *buf, size_t n)
{
    char *p = (char *)buf;

    if (!OS_ASSERT(TAG, sock && buf))
        return 0;
    return sock_move_all(sock, n, OS_SOCK_WAIT_READ,
                         [&](size_t at, size_t want) { return os_socket_recv(sock, p + at, want); });
}

int os_sock_send_all(os_socket sock, const void *buf, size_t n)
{
    const char *p = (const char *)buf;

    if (!OS_ASSERT(TAG, sock && buf))
        return 0;
    return sock_move_all(sock, n, OS_SOCK_WAIT_WRITE,
                         [&](size_t at, size_t want) { return os_socket_send(sock, p + at, want); });
}
