/* qv_ctx.h -- qsvp session contexts: their pool and the idle check.
 *
 * Every qsvp connection has one context, taken from the tracked pool
 * "qv_ctx_buf" so that the server can count the live sessions, the idle
 * check can walk them and the library's end can free them all. The idle
 * check runs every 5000 ms on the command server "check_timer" (only when
 * the idle time-out, which the server hands down with
 * qv_ctx_set_idle_timeout, is not 0) and asks every session
 * silent for longer than the time-out to stop (conn.stop = QV_STOP_IDLE);
 * the session's thread sees it within one read slice and ends.
 *
 * Who frees a context. Exactly one of two:
 *  - its session thread, when the session ends for any reason but the
 *    shutdown: the thread calls qv_ctx_release as its last step;
 *  - the shutdown sweep (qv_ctx_end_all, and qv_ctx_exit), which first
 *    claims every context (conn.stop = QV_STOP_SHUTDOWN), then waits for
 *    the claimed threads without holding the pool lock, all of them
 *    together for at most QV_CTX_THREAD_WAIT_MS, and frees the contexts
 *    (a thread still running then frees its own at its end).
 * The claim is one atomic step on the context's owner word, so a thread
 * that ends on its own at the moment of the shutdown either frees its
 * context itself (and the sweep waits for that) or leaves it to the sweep.
 *
 * Use by the server (accept callback on the event thread):
 *   qv_ctx *ctx = qv_ctx_alloc();          // last activity = now
 *   ctx->conn.u.sock = sock; ...; ctx->thread = os_thread_init("qsv_cli", ...);
 *   ctx->thread_set = 1 (and notify)        // the thread may run from here
 * and by the session thread:
 *   wait for thread_set; while (!ctx->conn.stop) { read a frame;
 *   qv_ctx_touch(ctx); dispatch; }
 *   qv_ctx_release(ctx);                    // never touch ctx afterwards
 *
 * The pool's callbacks keep nothing of an ended session: its buffers go
 * with it, and once sessions have ended the idle check asks the data
 * sessions' give-back (qsv_give_back) to hand their lists' memory back to
 * the system, and the C library's freed memory once no session has been
 * open for a whole check, so that a burst of connections leaves no lasting
 * growth behind.
 *
 * Every context also holds the session's reply buffer (a blob_buf reused
 * for every reply) and its packing codec object (sdcomp), both made empty
 * by the pool's init callback and freed by its exit callback.
 * Log tag "qsvd".
 */
#ifndef LIBQSVD_QV_CTX_H
#define LIBQSVD_QV_CTX_H

#include <stdint.h>

#include <atomic>

#include "libblob/blob.h"
#include "libnet/libnet.h"
#include "libpack/sdcomp.h"
#include "libpal/network/ipaddr.h"
#include "libpal/os/os_thread.h"
#include "libpal/tframe/cmder.h"

#define QV_STOP_IDLE 1      /* conn.stop: the idle check stopped the session */
#define QV_STOP_SHUTDOWN 2  /* conn.stop: the library ends */

/* First size of a context's receive buffer: a login and the usual requests
 * fit; larger frames make it grow (qv_srv.h), so a connection that sends
 * nothing holds no more than this. */
#define QV_CTX_RECV_SIZE 0x400
#define QV_CTX_CHECK_MS 5000        /* idle check interval */
#define QV_CTX_THREAD_WAIT_MS 1000  /* the sweep's wait for the session threads */

struct qsv_data;

/* A session context; zero-filled, then set up by ctx_item_init_func. */
typedef struct qv_ctx {
    net_t conn;                 /* first: the context is handed to the connection's calls */
    uint8_t ver;                /* version of the last received frame */
    char ip[80];                /* peer IP text */
    char lkey[41];              /* login key kept by "init2" */
    uint32_t certified;         /* 1 after a successful login */
    os_ipaddr peer;             /* the accepted peer's address */
    struct qsv_data *data;      /* the open data session, or NULL */
    char *path;                 /* copy of the data session's path, or NULL */
    uint8_t *recv_buf;          /* QV_CTX_RECV_SIZE bytes at first, grown by frames */
    uint32_t recv_cap;
    uint32_t recv_len;          /* length of the last frame */
    uint16_t seq;               /* request sequence of the last frame */
    std::atomic<uint64_t> last_ms; /* last activity, ms of the library's clock */
    os_thread *thread;          /* the "qsv_cli" thread, or NULL */
    std::atomic<uint32_t> thread_set; /* 1 once thread is stored: the session
                                         thread waits for it before it runs */
    struct blob_buf reply;      /* the reply being built */
    sdcomp comp;                /* the session's packing codec */
    std::atomic<uint32_t> owner; /* who frees it: see above (internal) */
    uint64_t data_id;           /* the open data session's number, the "fd" its
                                   client names it by (0: none) */
    uint64_t login_by_ms;       /* monotonic ms by which a login must have
                                   succeeded (0: no limit) */
} qv_ctx;

/* The idle time-out in force, ms (0: never, the value before any call):
 * the idle check stops sessions silent for longer. Its being 0 or not when
 * qv_ctx_init runs decides whether there is a check at all. */
void qv_ctx_set_idle_timeout(uint32_t ms);

/* Creates the pool ("lbuf_init error\n" at crit when it cannot) and, when
 * the idle time-out is not 0, the command server "check_timer" with the
 * idle check ("cmder_init error\n" at err when it cannot; sessions are then
 * never stopped for idleness). 0. */
int qv_ctx_init(void);

/* The shutdown sweep: ends every running session (above) and frees its
 * context; the pool stays for qv_ctx_exit. The server's stop calls it
 * before the event thread ends. 0. */
int qv_ctx_end_all(void);

/* Stops the idle check, then the shutdown sweep and destroys the pool. 0. */
int qv_ctx_exit(void);

/* A new context with its last activity now, or NULL. */
qv_ctx *qv_ctx_alloc(void);

/* Runs the exit callback and gives the block back. For contexts that never
 * had a session thread, or from the owner that won the claim. */
void qv_ctx_free(qv_ctx *ctx);

/* The session thread's last step: frees its context unless the shutdown
 * sweep has claimed it (the sweep frees it then). */
void qv_ctx_release(qv_ctx *ctx);

/* Buffers of a session larger than this are given back after each
 * request: an idle session holds little, whatever it last asked for. */
#define QV_CTX_KEEP_BYTES (1u << 20)

/* Gives back the session's receive, reply, packing and item-text buffers
 * that have grown past QV_CTX_KEEP_BYTES (they are made again, at their
 * first size, when needed). The request loop calls it after each
 * handler, when nothing points into them. */
void qv_ctx_trim(qv_ctx *ctx);

/* Last activity = now; the request loop calls it before each handler. */
void qv_ctx_touch(qv_ctx *ctx);

/* Live contexts. */
uint32_t qv_ctx_count(void);

/* Contexts given back since the library started. */
uint64_t qv_ctx_ended(void);

/* A new text (os_free) with "ctx[%d].ip=[%s]\n" and "ctx[%d].file=[%s]\n" per
 * context, or NULL. */
char *qv_ctx_dump(void);

/* The idle check, run by "check_timer"; the argument is not used. */
void os_timer_task_func(cmder_ctx *unused);

/* The clock of last activity and the idle check, in ms: a monotonic clock
 * unless a test sets its own (NULL restores it). */
typedef uint64_t (*qv_ctx_clock_fn)(void);
void qv_ctx_set_clock(qv_ctx_clock_fn fn);

/* The idle check interval in ms (QV_CTX_CHECK_MS); read by qv_ctx_init. */
extern uint32_t qv_ctx_check_ms;

#endif
