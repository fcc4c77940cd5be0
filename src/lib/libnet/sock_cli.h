/* sock_cli.h -- outgoing TCP connections, directly or through a proxy.
 *
 * sock_tcp_connect resolves the host, connects a non-blocking socket and
 * waits for the connection in slices of 200 ms until the connect timeout
 * or a stop request. When the options name a proxy it first connects to
 * the proxy and speaks its handshake (sock_proxy.h), so that the socket
 * returned leads to the real destination. The socket stays non-blocking.
 *
 * Errors go to the caller's error record (may be NULL): code -2 for bad
 * input, -1 or the code of the system error otherwise.
 */
#ifndef LIBNET_SOCK_CLI_H
#define LIBNET_SOCK_CLI_H

#include <stddef.h>
#include <stdint.h>

#include "libnet/libnet.h"
#include "libnet/proxy_conf.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/os/os_socket.h"

/* The wait slice of a connect under way, milliseconds. */
#define SOCK_CONNECT_SLICE_MS 200

/* The options of one connect: the caller's record, zeroed before use. */
typedef struct sock_connect_opts {
    uint32_t timeout;         /* connect timeout, milliseconds */
    uint32_t buf_size;        /* non-zero: SO_RCVBUF and SO_SNDBUF */
    uint32_t single;          /* non-zero: one connect call, the socket is
                                 returned connected or still connecting */
    conf_proxy_entry proxy;   /* proxy.proto 0: direct */
    net_stop_obj *stop_obj;   /* may be NULL: stops a connect under way */
} sock_connect_opts;

/* A connected socket to host:port (a name or address text of any family),
 * or 0 with err filled: "addrinfo_addr %s failed" (-2), "connect %s "
 * with the system's text, "connect %s timeout", "User request stop", or a
 * proxy's refusal. opts NULL connects directly with no time to wait. */
os_socket sock_tcp_connect(const char *host, uint32_t port, sock_connect_opts *opts,
                           verr_info *err);

/* A UDP socket of the host's family connected to host:port, or 0. */
os_socket sock_udp_open(const char *host, uint32_t port, verr_info *err);

/* Thin forms over the platform's sockets. */
int sock_close(os_socket sock);          /* closes; 0 */
int sock_kill(os_socket sock, int how);  /* shuts down; 0 or -1 */
int64_t sock_send(os_socket sock, const void *buf, size_t len);
int64_t sock_recv(os_socket sock, void *buf, size_t len);
int64_t sock_urecv(os_socket sock, os_ipaddr *from, void *buf, size_t len);
int64_t sock_usend(os_socket sock, const os_ipaddr *to, const void *buf, size_t len);

/* The address text without its port into buf; returns buf. */
char *sock_addr_host_cstr(const os_ipaddr *addr, char *buf, size_t size);

#endif
