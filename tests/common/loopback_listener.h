/* loopback_listener.h -- test helper: a socket bound to 127.0.0.1 on a port
 * the kernel picks, for tests that play a log collector, a syslog server
 * or a TCP peer.
 *
 *   loopback_listener l;                     // UDP
 *   std::string dgram = l.recv_within(5000);
 *   loopback_listener t(SOCK_STREAM);        // listening TCP
 *   int c = t.accept_within(5000);
 */
#ifndef TESTS_COMMON_LOOPBACK_LISTENER_H
#define TESTS_COMMON_LOOPBACK_LISTENER_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

struct loopback_listener {
    int fd = -1;
    int port = 0;

    /* type: SOCK_DGRAM, or SOCK_STREAM (then listening); rcvbuf: a receive
     * buffer size to ask for, 0 for the system's. */
    explicit loopback_listener(int type = SOCK_DGRAM, int rcvbuf = 0)
    {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (rcvbuf > 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf));
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t n = sizeof(a);
        if (bind(fd, (sockaddr *)&a, sizeof(a)) == 0 && getsockname(fd, (sockaddr *)&a, &n) == 0)
            port = ntohs(a.sin_port);
        if (type == SOCK_STREAM)
            listen(fd, 8);
    }
    ~loopback_listener() { close(fd); }
    loopback_listener(const loopback_listener &) = delete;
    loopback_listener &operator=(const loopback_listener &) = delete;

    /* One datagram (or the next bytes of a stream), "" when none comes
     * within ms. */
    std::string recv_within(int ms) const
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "";
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        return n > 0 ? std::string(buf, (size_t)n) : "";
    }

    /* A connection accepted within ms, or -1. */
    int accept_within(int ms) const
    {
        pollfd p = {fd, POLLIN, 0};
        return poll(&p, 1, ms) == 1 ? accept(fd, NULL, NULL) : -1;
    }
};

#endif
