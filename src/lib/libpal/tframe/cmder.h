/* cmder.h -- the command server: one worker thread serving a request queue.
 *
 * A command server runs its procedures on one named worker thread, one at
 * a time. Other threads post function calls, messages (an id with an
 * optional text, copied) or waited calls whose result they receive. When
 * no request arrives for a whole timer interval the worker runs the timer
 * procedure; it also runs it once at start. A steady flow of requests
 * therefore delays the timer.
 *
 * Every post first waits up to 1 s (100 x 10 ms) for the server to be
 * ready. Once cmder_exit has begun, posts fail; requests still queued are
 * released: messages' arguments go to the free procedure, waited calls end
 * with CMDER_NOT_READY and wake their callers, posted functions are never
 * run.
 *
 * Records of waited calls and of posted functions the caller keeps are
 * shared by the caller and the worker and freed by the last of the two, so
 * a caller that gives up never leaves the worker with a freed record.
 */
#ifndef LIBPAL_TFRAME_CMDER_H
#define LIBPAL_TFRAME_CMDER_H

#include <stdint.h>

#include <atomic>

#include "libpal/basic/queue.h"
#include "libpal/os/os_thread.h"

/* Results of posting a request, besides 0 and a waited call's own result. */
#define CMDER_REFUSED (-2)   /* the queue refused the request, or a call's
                              * record could not be made */
#define CMDER_NOT_READY (-3) /* the server is not ready, or stopped before
                              * the call ran */
#define CMDER_NO_RECORD (-4) /* no message record could be made; a call
                              * found no command procedure */

#define CMDER_INIT_STATUS 0
#define CMDER_READY_STATUS 1
#define CMDER_STOP_STATUS 2

/* The context handed to the procedures, cleared before each call. */
typedef struct cmder_ctx {
    uint32_t stop;    /* set to 1: the worker ends (from init: the start is refused) */
    void *reply;      /* waited calls: the call record */
    uint32_t reinit;  /* set to 1: the worker runs the init procedure again */
    void *context;    /* the descriptor's context */
    void *arg;        /* the request's argument */
} cmder_ctx;

typedef void (*cmder_init_proc)(cmder_ctx *ctx);
typedef void (*cmder_exit_proc)(void);
typedef void (*cmder_timer_proc)(cmder_ctx *ctx);
/* Serves a waited call: the command's name, the call's second argument
 * (the first is ctx->arg). Its result goes back to the caller. */
typedef int (*cmder_cmd_proc)(cmder_ctx *ctx, const char *cmd, void *arg2);
/* Serves a message: its id and text (NULL when it has none). */
typedef void (*cmder_msg_proc)(cmder_ctx *ctx, uint32_t id, const char *text);
/* Releases a message's argument, after serving it or at shutdown. */
typedef void (*cmder_free_proc)(void *context, void *arg);
/* A posted function. */
typedef void (*cmder_func)(void *arg);

/* What the creator fills; cmder_init copies it. */
typedef struct cmder_desc {
    void *context;
    uint32_t queue_max;          /* most requests waiting; 0: no limit */
    uint32_t timer_interval_ms;  /* 0 means 1000 */
    const char *name;            /* worker thread name (copied with the thread) */
    cmder_init_proc init_proc;
    cmder_exit_proc exit_proc;
    cmder_timer_proc timer_proc;
    cmder_cmd_proc cmd_proc;
    cmder_msg_proc msg_proc;
    cmder_free_proc free_proc;
    os_thread_attr attr;
} cmder_desc;

typedef struct cmder {
    std::atomic<uint32_t> status;   /* CMDER_*_STATUS */
    std::atomic<uint32_t> pending;  /* queued and not yet served */
    std::atomic<uint32_t> closing;  /* 1 once cmder_exit has begun */
    std::atomic<uint32_t> callers;  /* posting calls under way */
    queue *q;
    os_thread *thread;
    cmder_desc desc;
    cmder_ctx ctx;                  /* the worker's procedure context */
} cmder;

/* A queued posted function (opaque; see cmder_post_func_imp). */
typedef struct cmder_func_rec cmder_func_rec;

/* Row of a dispatch table of cmder_call_id_func / cmder_call_msg_func. */
typedef struct cmder_func_row {
    uint32_t id;
    const char *name;
    int (*func)(void *arg);
} cmder_func_row;

/* Creates the server and starts its worker; logs "timer_interval_ms=%u\n"
 * (verb). The server, or NULL ("queue_create failed\n" at err when the
 * queue cannot be made). The worker may still be starting: see
 * cmder_wait_ready. */
cmder *cmder_init(const cmder_desc *desc);

/* Stops the worker (up to 2000 ms, then it is cancelled), releases what is
 * still queued and frees the server. NULL is ignored. 0. */
int cmder_exit(cmder *srv);

/* 0 once the server is ready, checking every 1 ms up to count times; -1
 * otherwise. */
int cmder_wait_ready(cmder *srv, uint32_t count);

/* 0 once nothing is pending, checking every 1 ms up to count times; -1
 * otherwise. */
int cmder_wait_idle(cmder *srv, uint32_t count);

/* Queues func(arg), freed by the worker after it ran. 0 or -1. */
int cmder_post_func(cmder *srv, const char *name, cmder_func func, void *arg);

/* Queues func(arg) under name (copied). With free_after_run 1 the worker
 * frees the record and the result only says the post worked; with 0 the
 * caller keeps the record and must hand it to cmder_wait_close_func. The
 * record, or NULL. */
cmder_func_rec *cmder_post_func_imp(cmder *srv, const char *name, int free_after_run,
                                    cmder_func func, void *arg);

/* Ends the caller's hold on a record of cmder_post_func_imp (free 0): a
 * queued one is cancelled and never run; a running one is waited for every
 * 1 ms up to count times ("h=0x%p wait_close timeout\n" at err and -1 when
 * that runs out); a finished one is released. 0, or -1 ("close failed\n" at
 * err for a record already closed). The record is gone afterwards. */
int cmder_wait_close_func(cmder_func_rec *rec, uint32_t count);

/* Queues a message: id, text (copied; may be NULL) and arg, waiting up to
 * wait_ms for room. 0; CMDER_NOT_READY when the server is not ready;
 * CMDER_NO_RECORD when no record can be made; CMDER_REFUSED when the queue
 * refuses it. arg is not released on failure. */
int cmder_post_msg_imp(cmder *srv, uint32_t id, const char *text, void *arg, uint32_t wait_ms);

/* Runs the command procedure with cmd (copied), arg (as ctx->arg) and arg2
 * on the worker and waits up to wait_ms for it. The procedure's result;
 * CMDER_NOT_READY when the server is not ready or stopped before the call
 * ran; CMDER_REFUSED when the queue refuses the call; CMDER_NO_RECORD when
 * the server has no command procedure; -1 when the call was taken back
 * before it started. After the wait ran out it looks at the call every 100 ms, at
 * most 30 times. */
int cmder_exec_wait2(cmder *srv, const char *cmd, void *arg, uint32_t wait_ms, void *arg2);

/* Runs the function of the row with id (or name) with arg and returns its
 * result; -1 with an err line when no row has it or its function is NULL. */
int cmder_call_id_func(uint32_t id, const cmder_func_row *table, uint32_t rows, void *arg);
int cmder_call_msg_func(const char *name, const cmder_func_row *table, uint32_t rows, void *arg);

#endif
