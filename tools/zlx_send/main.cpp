/* zlx_send -- sends zlx packets to a daemon's intake port, for tests and
 * load runs.
 *
 *   zlx_send -p 9514 -n 1000 -r 500 -t 1,2,3,4 -e both -x
 *
 * Packets cycle through the chosen record types and, for each, through the
 * chosen header byte orders; each carries this host's identity, the time
 * of sending and a message holding its sequence number. With a rate the
 * sends are spread evenly over time, otherwise they go out as fast as the
 * socket takes them. The summary goes to standard output.
 */
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "libpal/env/os_time.h"
#include "libpal/libpal.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/posix/addrinfo.h"
#include "libpal/os/os_socket.h"
#include "libpal/tframe/app.h"
#include "libzlx/zlx_net.h"
#include "zlx_send_pkt.h"

/* The bounds of -n, -d and -r: a run of at most a day (counts and rates
 * beyond what a day holds at a million packets a second are mistakes). */
#define ZLX_SEND_COUNT_MAX 100000000000.0
#define ZLX_SEND_SECS_MAX 86400.0
#define ZLX_SEND_RATE_MAX 100000000.0

/* The static build has no name service (addrinfo.h). */
#if defined(ZLX_STATIC)
#define ZLX_SEND_NAMES_NUMERIC 1
#else
#define ZLX_SEND_NAMES_NUMERIC 0
#endif

static void usage(FILE *f)
{
    fprintf(f,
            "Usage: zlx_send [options]\n"
            "\t-a addr   target address or host name (default 127.0.0.1; IPv6 allowed;\n"
            "\t          the static build takes numeric addresses and localhost only)\n"
            "\t-p port   target port, 1 to 65535 (default 9514)\n"
            "\t-t types  record types to cycle through, from 1,2,3,4 (default 1,2,3,4)\n"
            "\t-e order  net header byte order: le, be or both (default le)\n"
            "\t-x        encipher the packets\n"
            "\t-n count  packets to send (default 1; 0 with -d: until the time is up)\n"
            "\t-d secs   stop after this many seconds (at most 86400)\n"
            "\t-r rate   packets per second (default 0: as fast as possible)\n"
            "\t-l bytes  message length (default: a short text with the sequence number;\n"
            "\t          at most what fits a %d-byte packet beside the other fields)\n"
            "\t-H name   host name in the packets (default: this host's)\n"
            "\t-h        this help\n",
            ZLX_PACKET_MAX);
}

/* Reads the -t list (numbers from 1 to 4 joined by ','). 0 with types
 * set, or -1 after a line naming what is wrong. */
static int parse_types(const char *list, std::vector<int> &types)
{
    std::vector<int> got;

    for (const char *s = list;;) {
        char *end;
        errno = 0;
        long t = strtol(s, &end, 10);
        if (end == s || (*end && *end != ',')) {
            fprintf(stderr, "zlx_send: bad record type list [%s]: numbers joined by ','\n", list);
            return -1;
        }
        if (errno == ERANGE || t < 1 || t > 4) {
            fprintf(stderr, "zlx_send: record type [%.*s] is not one of 1, 2, 3, 4\n",
                    (int)(end - s), s);
            return -1;
        }
        got.push_back((int)t);
        if (*end == '\0')
            break;
        s = end + 1;
    }
    types = got;
    return 0;
}

/* Reads the number text of option opt (a whole number when whole) into
 * *out when it lies from min to max. 0, or -1 after a line naming the
 * option, what it sets, the value and the rule. */
static int parse_number(char opt, const char *what, const char *text, bool whole, double min,
                        double max, double *out)
{
    char *end;
    errno = 0;
    double v = whole ? (double)strtoll(text, &end, 10) : strtod(text, &end);

    if (end == text || *end || errno == ERANGE || !(v >= min && v <= max)) {
        fprintf(stderr, "zlx_send: -%c %s [%s] is not a %s from %.0f to %.0f\n", opt, what, text,
                whole ? "whole number" : "number", min, max);
        return -1;
    }
    *out = v;
    return 0;
}

/* The target: a numeric address, else a host name through the resolver,
 * its IPv4 address first (in the static build only "localhost" besides
 * numeric addresses). 0, or -1 after a line naming the address. */
static int target_addr(const char *addr, unsigned port, os_ipaddr *to)
{
    os_ipaddr_clear(to);
    if (os_ipaddr_set(to, addr, (uint16_t)port, OS_AF_NONE))
        return 0;
    for (int v6 = 0; addr[0] && v6 < (ZLX_SEND_NAMES_NUMERIC ? 1 : 2); v6++) {
        os_ipaddr_clear(to);
        to->port = (uint16_t)port;
        if (v6)
            os_ipaddr_ipv6_set(to, NULL);
        else
            os_ipaddr_ipv4_set(to, NULL);
        if (os_addrinfo_addr(addr, to))
            return 0;
    }
    fprintf(stderr, "zlx_send: cannot resolve address [%s]%s\n", addr,
            ZLX_SEND_NAMES_NUMERIC ? " (this build takes numeric addresses and localhost only)"
                                   : "");
    return -1;
}

/* The longest message that every chosen kind of packet carries: the
 * packet's limit less what its other fields take (with the longest line
 * text the run sends). */
static long msg_len_max(zlx_send_pkt p, const std::vector<int> &types,
                        const std::vector<uint32_t> &orders, uint64_t count)
{
    uint8_t pkt[ZLX_NET_BUF_SIZE + 8];
    char line[32];
    long best = ZLX_PACKET_MAX;

    snprintf(line, sizeof(line), "%lu", count ? (unsigned long)(count - 1) : ~0UL);
    p.line = line;
    p.msg = "";
    for (int t : types) {
        for (uint32_t o : orders) {
            p.rec_type = (uint16_t)t;
            p.opts = o;
            int len = zlx_send_build(&p, pkt, sizeof(pkt));
            long room = len < 0 ? 0 : (long)ZLX_PACKET_MAX - len;
            if (room < best)
                best = room;
        }
    }
    return best;
}

/* Sleeps until the wall clock reaches until_us. */
static void sleep_until_us(int64_t until_us)
{
    int64_t left = until_us - os_get_us();
    if (left > 0) {
        struct timespec ts = {(time_t)(left / 1000000), (long)(left % 1000000) * 1000};
        nanosleep(&ts, NULL);
    }
}

/* Sends one datagram, waiting while the socket buffer is full. */
static int send_one(os_socket sock, const os_ipaddr *to, const uint8_t *pkt, int len)
{
    for (int tries = 0; tries < 100; tries++) {
        int64_t n = os_socket_usend(sock, to, pkt, (size_t)len);
        if (n == len)
            return 0;
        if (n < 0)
            return -1;
        os_sock_wait(sock, OS_SOCK_WAIT_WRITE, 100);
    }
    return -1;
}

int main(int argc, char **argv)
{
    const char *addr = "127.0.0.1";
    unsigned port = 9514;
    std::vector<int> types = {1, 2, 3, 4};
    std::vector<uint32_t> orders = {0};
    uint32_t crypt = 0;
    uint64_t count = 1;
    double secs = 0, rate = 0;
    long msg_len = -1;
    double num;
    char host[ZLX_HOSTNAME_SIZE];
    int c;

    pl_env_init(); /* this host's identity in g_app */
    snprintf(host, sizeof(host), "%s", g_app.hostname);
    while ((c = getopt(argc, argv, "a:p:t:e:xn:d:r:l:H:h")) != -1) {
        switch (c) {
        case 'a': addr = optarg; break;
        case 'p':
            if (parse_number('p', "port", optarg, true, 1, 65535, &num) != 0)
                return 1;
            port = (unsigned)num;
            break;
        case 't':
            if (parse_types(optarg, types) != 0)
                return 1;
            break;
        case 'e':
            if (!strcmp(optarg, "le"))
                orders = {0};
            else if (!strcmp(optarg, "be"))
                orders = {ZLX_SEND_BE};
            else if (!strcmp(optarg, "both"))
                orders = {0, ZLX_SEND_BE};
            else {
                fprintf(stderr, "zlx_send: byte order must be le, be or both\n");
                return 1;
            }
            break;
        case 'x': crypt = ZLX_SEND_CRYPT; break;
        case 'n':
            if (parse_number('n', "count", optarg, true, 0, ZLX_SEND_COUNT_MAX, &num) != 0)
                return 1;
            count = (uint64_t)num;
            break;
        case 'd':
            if (parse_number('d', "seconds", optarg, false, 0, ZLX_SEND_SECS_MAX, &secs) != 0)
                return 1;
            break;
        case 'r':
            if (parse_number('r', "rate", optarg, false, 0, ZLX_SEND_RATE_MAX, &rate) != 0)
                return 1;
            break;
        case 'l':
            if (parse_number('l', "length", optarg, true, 0, 65535, &num) != 0)
                return 1;
            msg_len = (long)num;
            break;
        case 'H': snprintf(host, sizeof(host), "%s", optarg); break;
        case 'h': usage(stdout); return 0;
        default: usage(stderr); return 1;
        }
    }
    if (count == 0 && secs <= 0) {
        fprintf(stderr, "zlx_send: -n 0 sends until the time is up: it needs -d seconds\n");
        return 1;
    }

    os_ipaddr to;
    if (target_addr(addr, port, &to) != 0)
        return 1;
    os_socket sock = os_socket_init(OS_SOCK_UDP, os_ipaddr_family(&to));
    if (!sock) {
        perror("zlx_send: socket");
        return 1;
    }

    zlx_send_pkt p;
    memset(&p, 0, sizeof(p));
    p.sid = g_app.sid;
    p.bid = g_app.bid;
    p.stime = g_app.stime;
    p.ver_id = 0x01020806;
    p.os_id = g_app.os_id;
    p.arch_id = g_app.arch_id;
    p.hostname = host;
    p.pid = (uint32_t)getpid();
    p.tid = (uint32_t)getpid();
    p.cpu_num = 1;
    p.irql = 2;
    p.level = 6;
    p.tag = "zlx_send";
    p.tid_name = "zlx_send";
    p.file = __FILE__;
    p.func = "main";

    long msg_max = msg_len_max(p, types, orders, count);
    if (msg_len > msg_max) {
        fprintf(stderr,
                "zlx_send: -l %ld is too long: these packets carry at most %ld message bytes "
                "(a zlx packet is at most %d bytes; the host name, tag, file and other fields "
                "take the rest)\n",
                msg_len, msg_max, ZLX_PACKET_MAX);
        return 1;
    }

    std::string filler = msg_len >= 0 ? std::string((size_t)msg_len, 'm') : std::string();
    uint8_t pkt[ZLX_NET_BUF_SIZE + 8];
    char line[32], msg[64];
    uint64_t sent = 0, failed = 0;
    int64_t start = os_get_us();
    int64_t stop = secs > 0 ? start + (int64_t)(secs * 1e6) : 0;
    size_t kinds = types.size() * orders.size();

    for (uint64_t i = 0; count == 0 || i < count; i++) {
        if (rate > 0)
            sleep_until_us(start + (int64_t)((double)i * 1e6 / rate));
        int64_t now = os_get_us();
        if (stop && now >= stop)
            break;
        size_t k = (size_t)(i % kinds);
        p.rec_type = (uint16_t)types[k / orders.size()];
        p.opts = orders[k % orders.size()] | crypt;
        p.sec = (uint64_t)(now / 1000000);
        p.usec = (uint32_t)(now % 1000000);
        snprintf(line, sizeof(line), "%lu", (unsigned long)i);
        p.line = line;
        snprintf(msg, sizeof(msg), "zlx_send packet %lu", (unsigned long)i);
        p.msg = msg_len >= 0 ? filler.c_str() : msg;
        int len = zlx_send_build(&p, pkt, sizeof(pkt));
        errno = 0;
        if (len < 0) {
            if (!failed++)
                fprintf(stderr, "zlx_send: packet %lu does not fit a zlx packet (%d bytes)\n",
                        (unsigned long)i, ZLX_PACKET_MAX);
        } else if (send_one(sock, &to, pkt, len) != 0) {
            if (!failed++)
                fprintf(stderr, "zlx_send: sending to [%s]:%u failed: %s\n", addr, port,
                        errno ? strerror(errno) : "the socket stayed full");
        } else {
            sent++;
        }
    }
    double took = (double)(os_get_us() - start) / 1e6;
    printf("sent=%lu failed=%lu seconds=%.3f rate=%.0f/s\n", (unsigned long)sent,
           (unsigned long)failed, took, took > 0 ? (double)sent / took : 0.0);
    os_socket_exit(sock);
    return failed ? 2 : 0;
}
