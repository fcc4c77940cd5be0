/* qsvd.h -- the qsvp query server: its settings, the library's set-up and
 * end, the server's start and stop, the accept callback and the request
 * loop of every session.
 *
 * The server "qsv" is a TCP server on the event thread (sock_srv.h); each
 * accepted connection gets a session context (qv_ctx.h) and a thread
 * "qsv_cli" running cli_thread: read a frame (qv_srv.h), pass the login
 * gate, dispatch by command code through the command table qsv_cmd
 * (qv_cmd.h). Before a login succeeds only "init", "init2" and "init3"
 * pass; any other code ends the session without a reply, and so does a
 * login that has not succeeded within the login time-out of the accept.
 *
 * What a stranger can take is bounded: without a configured user, or
 * with a user but no password, the server listens on loopback addresses
 * only (an empty password logs in, so the records would be open to every
 * host), at most
 * max_clients sessions run at once (further connections are closed at
 * accept), and a session that has not logged in holds one small receive
 * buffer and its thread for at most the login time-out. An unknown code after login is answered with errno 1,
 * "unsupported commands". "exit" (handled with result 0) ends the session.
 * Log tag "qsvd".
 */
#ifndef LIBQSVD_QSVD_H
#define LIBQSVD_QSVD_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/network/ipaddr.h"
#include "libpal/os/os_socket.h"
#include "libqsvd/qv_cmd.h"
#include "libqsvd/qv_ctx.h"

#define QSVD_PORT 16690

/* The server's settings: defaults set by qsvd_init, overwritten by the
 * daemon's configuration before qsvd_start_server. Texts are allocated
 * copies (os_strdup) that qsvd_exit frees. */
typedef struct qsvd_conf_t {
    char *qsvp_server_addr;     /* addresses to listen on; null or empty: all
                                   (loopback only without a user and its
                                   password) */
    uint32_t qsvp_server_port;  /* TCP port; 0: the system chooses */
    char *qsvp_server_user;     /* the one login user */
    char *qsvp_server_pwd;      /* its password */
    int32_t login_fail_count;   /* failed logins before an address is locked; 0: never */
    int32_t login_fail_wait_m;  /* minutes an address stays locked */
    uint32_t io_timeout;        /* read and write time-out of a session, ms */
    uint32_t max_clients;       /* most sessions at once; 0: no limit */
    uint32_t idle_timeout;      /* idle sessions are stopped after it, ms; 0: never */
    uint32_t login_timeout;     /* a session not logged in by then is ended, ms
                                   after its accept; 0: never */
    uint32_t list_memory_mb;    /* what the record lists of all data sessions
                                   hold together, MiB; 0: no bound (the
                                   caller hands it, or less, to
                                   qsvd_start_server) */
} qsvd_conf_t;

#define QSVD_MAX_CLIENTS 64        /* default client limit */
#define QSVD_LOGIN_TIMEOUT 10000   /* default login time-out, ms */
/* Where the server listens without a configured user and password. */
#define QSVD_LOOPBACK_ADDRS "127.0.0.1;::1"

extern qsvd_conf_t qsvd_conf;

/* Sets the defaults (port 16690, no address, user or password, no
 * lockout, 4000 ms i/o time-out, 64 clients at most, 600000 ms idle
 * time-out, 10000 ms login time-out, a list memory budget of
 * qsv_list_memory_default(), handed down to the data sessions), sets up
 * the alias map (qsv_init) and the commands' policies. 0. */
int qsvd_init(void);

/* Frees the address, user and password texts, stops the sessions still
 * running and frees their contexts (qv_ctx_exit), and ends the alias map.
 * 0. */
int qsvd_exit(void);

/* Sets up the login library from the settings and the context pool with
 * its idle check, starts the lists' give-back worker (qsv_give_back_start),
 * hands the lists' memory budget, list_mb MiB, down to the data sessions
 * (qsv_set_list_memory_mb) and reserves their region of region_bytes
 * (qsv_region_reserve): list_memory_mb and its qsv_region_bytes, or what
 * the daemon's address-space plan gives the lists. Then starts the TCP
 * server "qsv" (address reuse, buffers 0x40000, backlog 100; port 0 lets
 * the system choose) on qsvd_listen_addrs. 0, or -1 after
 * "qsv_server_start failed\n" when no socket could be bound. */
int qsvd_start_server(uint32_t list_mb, uint64_t region_bytes);

/* The addresses the server listens on: the configured list itself when a
 * user and its password are configured; without either, in out (size
 * bytes), only the loopback addresses of that list, or QSVD_LOOPBACK_ADDRS
 * when it has none, and a warn line names what is missing and how to open
 * the server up:
 *   "qsvp has no user: listening on [%s] only; set qsvp_server_user and
 *    qsvp_server_pwd in [qsvd] to listen on other addresses"
 *   "qsvp user %s has no password: listening on [%s] only; set
 *    qsvp_server_pwd in [qsvd] of the ini file to listen on other
 *    addresses" */
const char *qsvd_listen_addrs(char *out, size_t size);

/* Closes the TCP server (an accept in progress is waited for) and ends the
 * login library; running sessions go on until qsvd_exit, their logins
 * refused. 0. */
int qsvd_stop_server(void);

/* The readers' part of the daemon's stop, before the intake and the
 * writer stop: ends every list reader (qsv_stop_readers, waiting for them
 * at most QSVD_READERS_WAIT_MS), then every session (qv_ctx_end_all). 0. */
int qsvd_end_sessions(void);
#define QSVD_READERS_WAIT_MS 2000

/* The server's accept callback (event thread): a session context and its
 * thread for the connection. 0, or -1 when the connection was refused
 * (too many sessions, no context, no thread); the socket is then closed. */
int qsv_accept_proc(os_socket sock, os_ipaddr *peer, void *arg);

/* The request loop of one session on its context (the thread function of
 * "qsv_cli"). Waits until ctx->thread_set is 1, makes its thread a
 * reader (qsv_reader_thread, qsv.h), serves requests
 * until the session ends and then gives the context back
 * (qv_ctx_release). 0. */
int32_t cli_thread(void *ctx);

/* Results of qsvd_serve_one. */
#define QSVD_TURN_GO_ON 0  /* a request was served; the session goes on */
#define QSVD_TURN_IDLE 1   /* nothing came within the wait (a memory input:
                              all of it has been read) */
#define QSVD_TURN_END 2    /* the session ends */

/* One turn of the request loop: the login time-out check, one frame read
 * from in, the login gate and the command, whose reply goes to ctx->conn,
 * then the buffers the request grew are given back (qv_ctx_trim).
 * cli_thread runs these turns with in = &ctx->conn until one ends the
 * session; a caller may pass any other byte stream as in (a memory handle
 * serves recorded frames without a socket or a thread) and keeps ctx. */
int qsvd_serve_one(qv_ctx *ctx, net_t *in);

#endif
