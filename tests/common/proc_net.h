/* proc_net.h -- test and bench helper: the system's own view of a loopback
 * socket, from /proc/net/udp, /proc/net/tcp and /proc/net/tcp6 (the
 * receive queue and drop count of a UDP socket, the addresses a TCP port
 * listens on).
 *
 * The kernel writes those files a page per read() and finds where to go
 * on by counting lines from the top of its socket table: while other
 * programs open and close sockets (test programs run side by side, every
 * sender and client opens some), a line can slip past between two reads
 * and be missing from that pass (seen in about one pass of fourteen with
 * a few hundred UDP sockets open and two threads opening and closing
 * more), or be shown twice. So no answer rests on one pass: a socket that
 * is there is looked for again, pass after pass, before it is called
 * missing. */
#ifndef TESTS_COMMON_PROC_NET_H
#define TESTS_COMMON_PROC_NET_H

#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

/* One socket's line. */
struct proc_net_sock {
    std::string local;            /* local address:port, hex as written */
    std::string st;               /* state, hex ("0A": listening, for TCP) */
    long rx_queue = 0;            /* bytes waiting in the receive queue */
    unsigned long long drops = 0; /* UDP: datagrams its full buffer lost */
};

/* One pass of /proc/net/<name>: every socket line in it. */
inline std::vector<proc_net_sock> proc_net_pass(const char *name)
{
    std::vector<proc_net_sock> r;
    std::ifstream f(std::string("/proc/net/") + name);
    std::string line;
    std::getline(f, line); /* the heading */
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string sl, rem, queues, field;
        proc_net_sock s;
        in >> sl >> s.local >> rem >> s.st >> queues;
        size_t colon = queues.find(':');
        if (colon == std::string::npos)
            continue;
        s.rx_queue = strtol(queues.c_str() + colon + 1, NULL, 16);
        while (in >> field) /* UDP's last field is the drop count */
            s.drops = strtoull(field.c_str(), NULL, 10);
        r.push_back(s);
    }
    return r;
}

/* Fills s from the line of the UDP socket bound to 127.0.0.1:port; false
 * when no pass of /proc/net/udp (up to 100) showed it. */
inline bool proc_net_udp_find(int port, proc_net_sock *s)
{
    char want[16];
    snprintf(want, sizeof(want), "0100007F:%04X", port);
    for (int pass = 0; pass < 100; pass++)
        for (const proc_net_sock &l : proc_net_pass("udp"))
            if (l.local == want) {
                *s = l;
                return true;
            }
    return false;
}

/* The local addresses (hex, as written) of the TCP sockets listening on
 * port, over IPv4 and IPv6, each once: what five passes of each file
 * showed. */
inline std::vector<std::string> proc_net_tcp_listen_addrs(int port)
{
    std::set<std::string> addrs;
    char want[8];
    snprintf(want, sizeof(want), "%04X", port);
    for (int pass = 0; pass < 5; pass++)
        for (const char *name : {"tcp", "tcp6"})
            for (const proc_net_sock &l : proc_net_pass(name)) {
                size_t colon = l.local.find(':');
                if (l.st == "0A" && colon != std::string::npos && l.local.substr(colon + 1) == want)
                    addrs.insert(l.local.substr(0, colon));
            }
    return std::vector<std::string>(addrs.begin(), addrs.end());
}

#endif
