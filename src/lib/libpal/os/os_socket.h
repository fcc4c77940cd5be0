/* os_socket.h -- sockets and socket addresses.
 *
 * The system's only door to the operating system's sockets: every other
 * module holds sockets as os_socket handles and never sees a descriptor.
 * Addresses cross it as os_ipaddr values (libpal/network/ipaddr.h); this
 * module converts between them and the system's socket addresses.
 *
 * A handle is the descriptor + 1, so 0 means "no socket". Every socket made
 * here (os_socket_init, os_socket_pair, os_socket_accept) is non-blocking
 * and closed on exec.
 *
 * Results: predicates answer 1 or 0; data calls answer the byte count, 0
 * when the call was interrupted or would block (and recv also when the peer
 * has closed), -1 on any other error. A handle 0 or a NULL pointer is
 * reported as a failed assertion and gives the failure value.
 *
 * Address reuse: os_socket_bind lets TCP sockets reuse their address (and
 * port), so a restarted server binds again at once. Datagram sockets never
 * get the reuse options: a second bind of a UDP port that is already bound
 * fails, so two daemons can never split one intake port's records between
 * them.
 *
 * Waits use poll(), so descriptors of any number can be waited on.
 */
#ifndef LIBPAL_OS_OS_SOCKET_H
#define LIBPAL_OS_OS_SOCKET_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/network/ipaddr.h"

struct sockaddr;
struct iovec;

typedef uint64_t os_socket; /* descriptor + 1; 0: no socket */
typedef uint64_t os_udp;    /* a connected UDP socket, descriptor + 1 */

/* Socket type codes: the kind in the high byte, the protocol in the low. */
#define OS_SOCK_STREAM 0x100
#define OS_SOCK_DGRAM 0x200
#define OS_SOCK_RAW 0x300
#define OS_SOCK_PROTO_TCP 1
#define OS_SOCK_PROTO_UDP 2
#define OS_SOCK_PROTO_ICMP 3 /* ICMP for IPv4, ICMPv6 for IPv6 */
#define OS_SOCK_TCP (OS_SOCK_STREAM | OS_SOCK_PROTO_TCP) /* 0x101 */
#define OS_SOCK_UDP (OS_SOCK_DGRAM | OS_SOCK_PROTO_UDP)  /* 0x202 */
/* Family codes are the address families OS_AF_IPV4, OS_AF_IPV6 and
 * OS_AF_UNIX (protocol 0 for unix sockets, whatever the low byte says). */

/* Wait and readiness bits. */
#define OS_SOCK_WAIT_READ 1
#define OS_SOCK_WAIT_WRITE 2

/* os_socket_ctrl codes. */
#define OS_SOCK_CTRL_SET_BLOCK 0      /* value 0: non-blocking, else blocking */
#define OS_SOCK_CTRL_GET_BLOCK 1      /* u8 result: 1 when blocking */
#define OS_SOCK_CTRL_SET_RCVBUF 2
#define OS_SOCK_CTRL_GET_RCVBUF 3     /* int64_t result (0 on failure) */
#define OS_SOCK_CTRL_SET_SNDBUF 4
#define OS_SOCK_CTRL_GET_SNDBUF 5     /* int64_t result (0 on failure) */
#define OS_SOCK_CTRL_SET_NODELAY 6    /* value 1 on, 0 off */
#define OS_SOCK_CTRL_GET_NODELAY 7    /* u8 result */
#define OS_SOCK_CTRL_SET_KEEPINTVL 8  /* seconds */
#define OS_SOCK_CTRL_SET_KEEPALIVE 9
#define OS_SOCK_CTRL_RESERVED 10      /* always fails */
#define OS_SOCK_CTRL_SET_KEEPIDLE 11  /* seconds */
#define OS_SOCK_CTRL_SET_KEEPCNT 12
#define OS_SOCK_CTRL_ADD_MEMBERSHIP 13 /* value: dotted IPv4 group text */

/* ---- creating and closing ---- */

/* A non-blocking socket of the kind and protocol of type_code and the
 * family family_code. Returns its handle, or 0 (an unknown kind or
 * protocol logs "t >= 0 && p >= 0", a failed creation "fd >= 0"). */
os_socket os_socket_init(int type_code, int family_code);

/* A connected pair of non-blocking unix sockets of the kind of type_code
 * into handles[0] and handles[1]. 1, or 0. */
int os_socket_pair(int type_code, os_socket handles[2]);

/* Closes the socket. 1, or 0 with "close: %p failed, errno: %d\n". */
int os_socket_exit(os_socket sock);

/* Shuts the socket down: how 0 stops reading, 1 writing, else both.
 * 1, or 0 with "kill: %p failed, errno: %d\n". */
int os_socket_kill(os_socket sock, int how);

/* ---- connecting and serving ---- */

/* Starts a connection to addr. 1 when connected (also when already
 * connected), 0 while the connection is under way, -1 on error, for an
 * empty address or one that cannot be converted. */
int os_socket_connect(os_socket sock, const os_ipaddr *addr);

/* Binds the socket to addr. A TCP socket first gets SO_REUSEADDR (never
 * SO_REUSEPORT: a port in use refuses a second bind); a datagram socket
 * gets neither. An
 * IPv6 address sets IPV6_V6ONLY, so IPv4 and IPv6 sockets can share a port
 * number. A failed option is logged at dbg and binding goes on. 1 when
 * bound, else 0. */
int os_socket_bind(os_socket sock, const os_ipaddr *addr);

/* 1 when listening, else 0. */
int os_socket_listen(os_socket sock, int backlog);

/* One waiting connection as a new non-blocking socket with TCP_NODELAY;
 * its peer's address goes to peer when given. The handle, or 0 when none
 * is waiting or accepting failed. */
os_socket os_socket_accept(os_socket sock, os_ipaddr *peer);

/* The socket's own / its peer's address. 1, or 0. */
int os_socket_local(os_socket sock, os_ipaddr *addr);
int os_socket_peer(os_socket sock, os_ipaddr *addr);

/* ---- data ---- */

/* One recv() / send(). The byte count (recv: 0 also when the peer has
 * closed); 0 for len 0, when interrupted or when it would block; -1 on any
 * other error. A send to a closed peer fails with -1 and never raises
 * SIGPIPE. */
int64_t os_socket_recv(os_socket sock, void *buf, size_t len);
int64_t os_socket_send(os_socket sock, const void *buf, size_t len);

/* One datagram with its sender's address (stored in from when given) /
 * to addr; results as for recv / send. usend refuses an empty address and
 * one that cannot be converted with -1. */
int64_t os_socket_urecv(os_socket sock, os_ipaddr *from, void *buf, size_t len);
int64_t os_socket_usend(os_socket sock, const os_ipaddr *addr, const void *buf, size_t len);

/* One datagram of a batch receive: buf and size are the caller's, len
 * and from are filled. */
typedef struct os_udp_msg {
    void *buf;
    size_t size;
    size_t len;        /* bytes received (a longer datagram is cut to size) */
    os_ipaddr from;    /* the sender */
} os_udp_msg;

/* Most datagrams os_socket_urecvm takes in one call. */
#define OS_SOCKET_URECVM_MAX 64

/* Up to count datagrams (at most OS_SOCKET_URECVM_MAX) in one system call
 * without waiting (recvmmsg): the number received, their lengths and
 * senders in msgs[0..n-1]; 0 when none is waiting or interrupted; -1 on
 * any other error before the first datagram. */
int64_t os_socket_urecvm(os_socket sock, os_udp_msg *msgs, int count);

/* The same with a list of count buffers (recvmsg / sendmsg). */
int64_t os_socket_urecvv(os_socket sock, os_ipaddr *from, const struct iovec *list, int count);
int64_t os_socket_usendv(os_socket sock, const os_ipaddr *addr, const struct iovec *list,
                         int count);

/* ---- control ---- */

/* Sets or reads a socket option by code (OS_SOCK_CTRL_*): value is the new
 * setting for the set codes and a pointer to the result for the get codes.
 * 1 on success, 0 on failure; a code above 13 logs
 * "unknown socket ctrl: %lu\n". */
int os_socket_ctrl(os_socket sock, unsigned long code, intptr_t value);

/* Sets the receive buffer to size bytes past the system's cap
 * (net.core.rmem_max) with SO_RCVBUFFORCE, which only a process with
 * CAP_NET_ADMIN (root, before it drops its privileges) may do. 1 on
 * success, 0 when refused (errno kept); OS_SOCK_CTRL_SET_RCVBUF is the
 * capped form for everyone. */
int os_socket_rcvbuf_force(os_socket sock, int64_t size);

/* The datagrams the system dropped for the socket since it was opened,
 * most because its receive buffer was full (SO_MEMINFO), into *drops: a
 * count that wraps at 2^32, so compare two readings by their difference.
 * 1 on success, 0 when the system cannot tell. */
int os_socket_drops(os_socket sock, uint32_t *drops);

/* The bytes the socket's receive queue holds now (SO_MEMINFO: what the
 * system charges for the waiting datagrams, their bookkeeping included)
 * into *queued and the most it may hold into *size. Any thread may ask
 * about any socket. 1 on success, 0 when the system cannot tell. */
int os_socket_queued(os_socket sock, uint32_t *queued, uint32_t *size);

/* ---- waiting ---- */

/* Waits until the socket is readable (events bit 1) and/or writable (bit
 * 2), for at most timeout_ms (negative: without limit). The ready bits
 * (1, 2 or 3); 0 when the time ran out or the wait was interrupted; -1 when
 * the wait failed or the socket has a pending error (SO_ERROR, which the
 * test clears and leaves in errno). With events 0 it sleeps for the timeout
 * and returns 0. */
int os_socket_wait_impl(os_socket sock, int events, int timeout_ms);
int os_sock_wait(os_socket sock, int events, int timeout_ms);

/* Receives exactly n bytes, waiting without limit for readability between
 * reads. 1 when all arrived; 0 when recv failed, the wait failed or the peer
 * closed first (the bytes received so far stay in buf). */
int os_sock_recv_all(os_socket sock, void *buf, size_t n);

/* Sends exactly n bytes, waiting for writability between sends. 1 or 0. */
int os_sock_send_all(os_socket sock, const void *buf, size_t n);

/* ---- connected UDP ---- */

/* Resolves name and port for a datagram socket of any family, makes a
 * (blocking) socket for the first answer and connects it there. The
 * handle, or 0 (a failed resolution logs
 * "failed to resolve name %s port %s error: " at dbg). */
os_udp os_udp_open(const char *name, uint16_t port);

/* One send() on the connected socket; what send() returns. */
int64_t os_udp_send(os_udp udp, const void *buf, size_t len);

/* Closes it (0 is ignored). */
void os_udp_close(os_udp udp);

/* ---- addresses ---- */

/* Size of the socket address buffer os_sockaddr_load fills. */
#define OS_SOCKADDR_MAXN 128

/* Stores a system socket address into addr (cleared first): IPv4 family,
 * address and port; IPv6 family, port, address and, for link-local unicast
 * and link-local multicast addresses only, the scope id; a unix path, or,
 * when the path starts with a NUL byte, the name behind it as an abstract
 * address. Returns the length of the socket address form (16, 28 or 110),
 * or 0: a path of 108 bytes or more, an abstract name of 107 or more, or
 * another family. The unix path is read up to its NUL, so a caller whose
 * address may be shorter than the record zeroes it first. */
int os_sockaddr_save(os_ipaddr *addr, const struct sockaddr *saddr);

/* Fills saddr (OS_SOCKADDR_MAXN bytes) from addr and returns its length
 * (16, 28 or 110), or 0 for another family or a path that does not fit. A
 * value without address, or a wildcard address, gives the family's
 * wildcard; the IPv6 scope id is written for link-local addresses only; an
 * abstract name goes behind a leading NUL byte, and unix addresses always
 * have the full length 110. */
int os_sockaddr_load(struct sockaddr *saddr, const os_ipaddr *addr);

/* ---- other operations ---- */

/* Reads the symbolic link path (copied into a 4096-byte buffer and
 * normalised first) into buf; what readlink returns (no NUL is added). */
int64_t os_readlink(const char *path, char *buf, size_t size);

/* 6, 7 or 8 bytes read as one big-endian number; 0 for other lengths. */
uint64_t os_mac_to_u64(const uint8_t *bytes, size_t n);

#endif
