/* sock_ctx.h -- connection-context pools: one record and one thread per
 * accepted TCP connection.
 *
 * A pool hands out zeroed context records of the caller's size. Each record
 * begins with sock_tcp_ctx: a net handle over the accepted socket (a TCP
 * handle with no timeout until the user sets one) and the connection's
 * thread, which is named after the pool and runs the pool's procedure with
 * the context as argument. The rest of the record is the caller's.
 *
 * A connection ends on its own thread with sock_tcp_ctx_close, which gives
 * the context back. The pool's owner ends the pool with sock_tcp_ctx_exit:
 * every open connection's handle gets stop = 2, and every thread is waited
 * for up to 1000 ms (one deadline for all). Threads that end are reaped with
 * their contexts; a thread that does not end is never cancelled (it may hold
 * a lock): it is left detached, and its context and the pool's remains stay
 * alive until that thread's own sock_tcp_ctx_close, which frees them. So a
 * connection thread may call sock_tcp_ctx_close at any time, also while or
 * after the pool ends.
 */
#ifndef LIBNET_SOCK_CTX_H
#define LIBNET_SOCK_CTX_H

#include <stdint.h>

#include "libnet/libnet.h"
#include "libpal/os/os_socket.h"
#include "libpal/os/os_thread.h"

#define SOCK_CTX_NAME_SIZE 256
#define SOCK_CTX_EXIT_WAIT_MS 1000
#define SOCK_CTX_STOP 2 /* the handle's stop word when the pool ends */

/* The head of every context record. */
typedef struct sock_tcp_ctx {
    net_t net;          /* net.u.sock: the accepted socket */
    os_thread *thread;  /* the connection's thread */
    uint32_t pool_state; /* the pool's own bookkeeping */
} sock_tcp_ctx;

typedef struct sock_tcp_ctx_pool sock_tcp_ctx_pool;

/* The pool's settings. */
typedef struct sock_tcp_ctx_cfg {
    const char *name;                 /* thread name, fewer than 256 characters */
    uint32_t ctx_size;                /* the caller's record, at least sizeof(sock_tcp_ctx) */
    void (*on_close)(sock_tcp_ctx *ctx); /* may be NULL */
    int32_t (*proc)(void *ctx);       /* the connection thread */
} sock_tcp_ctx_cfg;

/* A new pool, or NULL. Allocation failures are logged at crit ("os_list_init
 * error\n", "os_fixed_pool_init error\n"), which ends the process. */
sock_tcp_ctx_pool *sock_tcp_ctx_init(const sock_tcp_ctx_cfg *cfg);

/* Takes a zeroed context for sock and starts its thread. The context, or
 * NULL when none could be had, the thread could not be started ("os_thread_init
 * error: " at err) or the pool is ending; the socket then still belongs to
 * the caller. */
sock_tcp_ctx *sock_tcp_ctx_open(sock_tcp_ctx_pool *pool, os_socket sock);

/* The end of a connection, on its own thread: on_close(ctx) when set, closes
 * the handle's socket, releases the thread record and gives the context back.
 * The context must not be used afterwards. Returns 0. */
int sock_tcp_ctx_close(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx);

/* Ends the pool (see above); the pool must not be used afterwards. The
 * sockets of connections that ended without sock_tcp_ctx_close are closed.
 * Returns 0. */
int sock_tcp_ctx_exit(sock_tcp_ctx_pool *pool);

/* Open contexts. */
uint64_t sock_tcp_ctx_count(sock_tcp_ctx_pool *pool);

#endif
