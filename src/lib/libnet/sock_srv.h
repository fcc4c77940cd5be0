/* sock_srv.h -- TCP and UDP servers on the event thread (sock_event.h).
 *
 * A server is a set of up to SOCK_SRV_MAX_SOCKS listening TCP sockets or
 * bound UDP sockets, one per address of its address list, all registered
 * in the environment's poller with the server record as user value. When
 * one becomes readable the event thread calls, inline:
 *   - UDP: read_proc(sock, NULL, arg), which must read what is waiting;
 *   - TCP: for each waiting connection, accept_proc(new_sock, peer, arg),
 *     which owns the new socket from then on; a server without accept_proc
 *     starts a detached thread "<name>_work" running work_proc(new_sock).
 *     When accepting fails for lack of descriptors or memory (the
 *     connection stays waiting), the failure is logged once and the event
 *     thread pauses 100 ms per turn until an accept succeeds again.
 *
 * Address lists: pieces separated by ';' or ',' (blanks around a piece are
 * ignored, empty pieces skipped), IPv4 or IPv6 texts, at most 32 pieces, a
 * piece of more than 511 characters ends the list. An empty or NULL list
 * means 0.0.0.0 and, where the system has IPv6, "::" (IPv6 only). A piece
 * that does not parse or bind is logged and skipped. With port 0 the
 * system chooses the port for the first socket, every later socket uses
 * the same, and the port is written back into the settings. Each TCP
 * socket that listens is logged at info as the system bound it:
 * "tcp <name> [<address>]:<port> listening".
 *
 * Servers are started after sock_env_init and closed before sock_env_exit,
 * from any thread, the event thread's own procedures included.
 */
#ifndef LIBNET_SOCK_SRV_H
#define LIBNET_SOCK_SRV_H

#include <stdint.h>

#include <string_view>

#include "liblog/log_rate.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"

#define SOCK_SRV_MAX_SOCKS 32
#define SOCK_SRV_ADDR_MAXN 512 /* a list piece holds at most 511 characters */

/* Takes the first piece off the address list *rest: the text before the
 * first ';' or ',' (all of it when there is none) without the blanks
 * around it, possibly empty; *rest keeps what follows that separator. */
std::string_view sock_addr_list_next(std::string_view *rest);

/* A UDP read procedure (peer is NULL) or a TCP accept procedure. The
 * result is not used. */
typedef int (*sock_srv_proc)(os_socket sock, os_ipaddr *peer, void *arg);

/* The thread function of one TCP connection (servers without accept_proc);
 * it owns the socket. */
typedef int32_t (*sock_work_proc)(os_socket sock);

/* A TCP listener's bound on its clients, kept the same way by every
 * listener. The accept procedure asks sock_srv_gate_full first: when the
 * bound (0: none) has been reached by the clients it counts, the new
 * connection is closed and full_text (err level, under tag; "%d" of the
 * bound, when it has one) is logged at most once a second with the number
 * refused since the last line (log_rate.h), under the caller's function
 * name. The server started with the gate in its settings starts its
 * counts afresh; after closing the server the listener's stop calls
 * sock_srv_gate_flush, which logs the refusals no line has carried yet.
 * The gate also keeps the record of the listener's other refusal, the
 * sessions it ends for not sending in time (late: the listener logs them
 * with LOG_RATE and its own text); the server's start starts both afresh.
 * A gate is a static object of its listener:
 *   static sock_srv_gate g_gate = {TAG, "too many: %d\n"};
 */
typedef struct sock_srv_gate {
    const char *tag;
    const char *full_text;
    log_rate log;
    log_rate late;
} sock_srv_gate;

/* 1 when clients has reached max (max not 0): sock is closed and the
 * refusal counted and, when due, logged. 0: the connection may be taken. */
int sock_srv_gate_full_at(sock_srv_gate *gate, os_socket sock, uint32_t clients, uint32_t max,
                          const char *file, int line, const char *func);
#define sock_srv_gate_full(gate, sock, clients, max)                                     \
    sock_srv_gate_full_at((gate), (sock), (clients), (max), __FILE__, __LINE__, __func__)

/* Logs the refusals counted but not logged yet (max is the bound of the
 * text); nothing when there are none. */
void sock_srv_gate_flush_at(sock_srv_gate *gate, uint32_t max, const char *file, int line,
                            const char *func);
#define sock_srv_gate_flush(gate, max)                                                   \
    sock_srv_gate_flush_at((gate), (max), __FILE__, __LINE__, __func__)

/* A TCP server's settings. */
typedef struct sock_tcp_srv_cfg {
    const char *name;         /* in messages and thread names; not copied */
    uint32_t reuse;           /* non-zero: address and port reuse */
    uint32_t recv_buf_size;   /* applied when non-zero */
    uint32_t send_buf_size;   /* applied when non-zero */
    uint32_t backlog;         /* listen queue */
    sock_srv_proc accept_proc; /* may be NULL */
    sock_work_proc work_proc; /* needed when accept_proc is NULL */
    uint32_t bind_port;       /* out: the bound port when started with 0 */
    void *arg;                /* for accept_proc */
    sock_srv_gate *gate;      /* the bound accept_proc keeps, or NULL */
} sock_tcp_srv_cfg;

/* A UDP server's settings. */
typedef struct sock_udp_srv_cfg {
    const char *name;
    sock_srv_proc read_proc;
    uint32_t bind_port;       /* out: the bound port when started with 0 */
    void *arg;
} sock_udp_srv_cfg;

/* The server record, the user value of its sockets in the poller. */
typedef struct sock_srv {
    uint32_t type;            /* SOCKET_TYPE_UDP or SOCKET_TYPE_TCP */
    const char *name;
    sock_srv_proc proc;       /* read_proc or accept_proc */
    sock_work_proc work_proc; /* TCP */
    void *arg;
    uint32_t sockn;
    os_socket socks[SOCK_SRV_MAX_SOCKS];
    uint32_t accept_failing;  /* TCP: accept fails for lack of descriptors or
                                 memory; logged once, then the event thread
                                 backs off until an accept succeeds */
} sock_srv;

/* Start a server on the addresses of addrs and port (0: the system
 * chooses). The record, or NULL when it cannot be allocated, when no
 * address of the list could be bound, or before sock_env_init. A full
 * poller is logged at crit ("os_poller_insert_sock failed\n"), which ends
 * the process. */
sock_srv *sock_tcp_server(const char *addrs, uint32_t port, sock_tcp_srv_cfg *cfg);
sock_srv *sock_udp_server(const char *addrs, uint32_t port, sock_udp_srv_cfg *cfg);

/* 1 when some address of the list addrs (as a UDP server takes it; empty
 * or NULL: 0.0.0.0 and "::") cannot be bound for UDP at port because
 * another socket holds it there; 0 otherwise, and for port 0 (the system
 * would choose a free one). Binds and closes probe sockets only: nothing
 * is registered, nothing logged, no event environment needed. */
int sock_udp_port_taken(const char *addrs, uint32_t port);

/* Takes every socket of the server out of the poller, closes it and frees
 * the record. A call of the server's procedure in progress on the event
 * thread is waited for first, so the record is never used afterwards. NULL
 * is ignored. Returns 0. sock_server_exit is the same. */
int sock_server_close(sock_srv *server);
int sock_server_exit(sock_srv *server);

/* One listening IPv4 TCP socket on address and port, set up like a TCP
 * server's (reuse, buffer_size for both buffers when non-zero, backlog) but
 * not registered anywhere; the bound port goes to *port_out when port is 0
 * and port_out is given. The socket, or 0 after "os_socket_init error: ",
 * "os_socket_bind port %d error: " or "os_socket_listen error: ". */
os_socket sock_server2(const char *address, uint32_t port, uint32_t *port_out, uint32_t reuse,
                       uint32_t buffer_size, uint32_t backlog);

#endif
