/* free_port.h -- test helper: a loopback port, free for both TCP and UDP a
 * moment ago, for servers that tests start on ports of their own.
 *
 * Ports are drawn at random below the kernel's ephemeral range (from
 * /proc/sys/net/ipv4/ip_local_port_range): a port the kernel hands out to
 * some other socket (a client's connection, a sender's datagram socket)
 * can never be one that a test is about to bind. Only when that range
 * leaves no room below it does the helper ask the kernel for a port.
 *
 * Test programs run side by side, and a port is free only until its test
 * binds it: two programs drawing the same port in that time would start
 * two servers where one loses its bind or part of its traffic. So a drawn
 * port is also reserved, with a lock on a file named after it that the
 * drawing process holds until it ends; a port another process holds is
 * never handed out. */
#ifndef TESTS_COMMON_FREE_PORT_H
#define TESTS_COMMON_FREE_PORT_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <random>
#include <string>

/* Binds a loopback socket of type to port (0: the kernel's choice); the
 * port bound, or -1. The socket is closed again. */
inline int loopback_bind_port(int type, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa = {};
    socklen_t len = sizeof(sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int got = -1;
    if (fd >= 0 && bind(fd, (struct sockaddr *)&sa, sizeof(sa)) == 0 &&
        getsockname(fd, (struct sockaddr *)&sa, &len) == 0)
        got = ntohs(sa.sin_port);
    if (fd >= 0)
        close(fd);
    return got;
}

/* The first port of the kernel's ephemeral range (32768 when unreadable). */
inline int ephemeral_port_low()
{
    int low = 32768, high = 60999;
    FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r");
    if (f) {
        if (fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        fclose(f);
    }
    return low;
}

/* Reserves port for the rest of this process: 1, or 0 when another
 * process (or an earlier draw of this one) holds it. Without a usable lock
 * directory every port counts as reserved. The descriptor stays open on
 * purpose: the lock ends with the process. */
inline int reserve_port(int port)
{
    const char *dir = "/tmp/zlx-test-ports";
    mkdir(dir, 01777);
    std::string path = std::string(dir) + "/" + std::to_string(port);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return 1;
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    return 1;
}

/* A loopback port free for TCP and UDP (type names the socket type the
 * caller binds first; both are checked), or -1 when none could be had. */
inline int free_loopback_port(int type)
{
    static std::mutex mu;
    static std::mt19937 gen(std::random_device{}() ^ (unsigned)getpid());
    const int base = 10000;
    int low = ephemeral_port_low();
    if (low - base < 1000)
        return loopback_bind_port(type, 0);
    std::uniform_int_distribution<int> pick(base, low - 1);
    for (int tries = 0; tries < 500; tries++) {
        int port;
        {
            std::lock_guard<std::mutex> g(mu);
            port = pick(gen);
        }
        int other = type == SOCK_DGRAM ? SOCK_STREAM : SOCK_DGRAM;
        if (loopback_bind_port(type, port) == port && loopback_bind_port(other, port) == port &&
            reserve_port(port))
            return port;
    }
    return -1;
}

inline int free_tcp_port() { return free_loopback_port(SOCK_STREAM); }

#endif
