/* cmder.cpp -- the command server.
 *
 * Requests are single allocations that start with their kind. Records of
 * waited calls and of posted functions the caller keeps carry a reference
 * count: one reference for the queue side (the worker, or whoever releases
 * the queue), one for the caller. State changes of a waited call happen
 * under its condition's mutex, so the caller, the worker and the shutdown
 * agree on who ran or took back the call. The queue's release procedure is
 * the one place that disposes of a request that is never served (taken
 * back, or left at shutdown).
 */
#include "libpal/tframe/cmder.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_log.h"
#include "libpal/env/os_time.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

#define TAG "pal"

// An all-ones pointer no allocation yields. It carries no request, so the worker and
// cmder_req_release both test for it before they read an item's kind through the pointer, and it
// is never counted in pending.
#define CMDER_WAKE ((void *)-1)
#define CMDER_NAME_SIZE 64
// Rounds in call_give_up, not seconds: 30 rounds of 100 ms make about 3 s on top of the caller's
// own wait_ms.
#define CMDER_MAX_WAIT_TIME 30

enum { REQ_CALL = 1, REQ_FUNC = 2, REQ_MSG = 3 };
enum { REC_QUEUED = 0, REC_RUNNING = 2, REC_DONE = 3, REC_CANCELLED = 4 };

typedef struct cmder_call {
    uint32_t kind;
    // Starts at 2 in cmder_exec_wait2, one reference for the queue side and one for the caller, so
    // whichever side finishes last frees the record.
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> status;
    // Set by a caller that found the call unfinished or finished alike; it matters to serve_call,
    // which then skips cmd_proc if the call had not started.
    uint32_t abandoned;           /* under cond's mutex */
    int32_t result;
    os_cond *cond;
    void *arg;
    void *arg2;
    // A copy, cut to 63 characters and the terminator, so the caller's text need not outlive the
    // post.
    char cmd[CMDER_NAME_SIZE];
} cmder_call;

struct cmder_func_rec {
    uint32_t kind;
    std::atomic<uint32_t> refs;
    std::atomic<uint32_t> status;
    // Nonzero means the caller holds no reference; cmder_wait_close_func refuses such a record.
    uint32_t free_after_run;
    cmder_func func;
    void *arg;
    char name[CMDER_NAME_SIZE];
};

typedef struct cmder_msg {
    uint32_t kind;
    uint32_t id;
    void *arg;
    char *text;                   /* NULL or points behind the record */
} cmder_msg;

/* ---- records ---- */

static void call_unref(cmder_call *c)
{
    // fetch_sub returns the count before the subtraction, so 1 means this was the last reference.
    // The record was built by placement new in raw memory, hence the explicit destructor before
    // os_free.
    if (c->refs.fetch_sub(1) == 1) {
        os_cond_free(c->cond);
        c->~cmder_call();
        os_free(c);
    }
}

static void func_unref(cmder_func_rec *f)
{
    if (f->refs.fetch_sub(1) == 1) {
        f->~cmder_func_rec();
        os_free(f);
    }
}

/* Ends a waited call with result and wakes its caller. */
static void call_finish(cmder_call *c, int32_t result)
{
    // The result is stored before REC_DONE and both under the mutex, so a caller that sees
    // REC_DONE there reads the final result. The queue side must still hold its reference here,
    // since the woken caller may drop its own at once.
    os_cond_lock(c->cond);
    c->result = result;
    c->status.store(REC_DONE);
    os_cond_broadcast(c->cond);
    os_cond_unlock(c->cond);
}

/* The queue's release procedure: a request that is never served. */
static void cmder_req_release(void *ctx, void *item)
{
    cmder *srv = (cmder *)ctx;

    if (item == CMDER_WAKE || !item)
        return;
    // Balances the increment in post_push, as serve does for a request that is served.
    srv->pending.fetch_sub(1);
    switch (*(uint32_t *)item) {
    case REQ_CALL:
        // Wakes a caller still waiting on the condition; without this a shutdown would leave it
        // blocked until its own timeout.
        call_finish((cmder_call *)item, CMDER_NOT_READY);
        call_unref((cmder_call *)item);
        break;
    case REQ_FUNC: {
        cmder_func_rec *f = (cmder_func_rec *)item;
        if (f->status.load() == REC_CANCELLED)
            log_dbg(TAG, "del [%s] func\n", f->name);
        // A function left queued at shutdown keeps REC_QUEUED, so a caller holding the second
        // reference can still close the record afterwards: cmder_wait_close_func does not touch
        // the server.
        func_unref(f);
        break;
    }
    case REQ_MSG: {
        cmder_msg *m = (cmder_msg *)item;
        if (srv->desc.free_proc)
            srv->desc.free_proc(srv->desc.context, m->arg);
        os_free(m);
        break;
    }
    default:
        break;
    }
}

/* ---- the worker ---- */

static void ctx_clear(cmder *srv, void *arg)
{
    // Also wipes stop, reinit and reply, so a flag set by one procedure must be acted on before
    // the next one is prepared.
    memset(&srv->ctx, 0, sizeof(srv->ctx));
    srv->ctx.context = srv->desc.context;
    srv->ctx.arg = arg;
}

static void serve_msg(cmder *srv, cmder_msg *m)
{
    if (srv->desc.msg_proc) {
        ctx_clear(srv, m->arg);
        srv->desc.msg_proc(&srv->ctx, m->id, m->text);
    } else {
        log_err(TAG, "get cmd=[%s] msg_proc=NULL\n", m->text ? m->text : "");
    }
    // Runs whether or not msg_proc exists: once a message is queued, its arg belongs to the
    // server.
    if (srv->desc.free_proc)
        srv->desc.free_proc(srv->desc.context, m->arg);
    os_free(m);
}

static void serve_func(cmder_func_rec *f)
{
    uint32_t queued = REC_QUEUED;

    // The exchange decides the race with cmder_wait_close_func: exactly one side moves the record
    // out of REC_QUEUED. If the caller won, the function does not run and only the queue's
    // reference is dropped here.
    if (!f->status.compare_exchange_strong(queued, REC_RUNNING)) {
        log_dbg(TAG, "del [%s] func\n", f->name);
        func_unref(f);
        return;
    }
    f->func(f->arg);
    f->status.store(REC_DONE);
    func_unref(f);
}

static void serve_call(cmder *srv, cmder_call *c)
{
    int32_t result;

    // Testing abandoned and setting REC_RUNNING under one lock means a caller giving up sees
    // either a call that will not run or one already running.
    os_cond_lock(c->cond);
    int abandoned = c->abandoned;
    if (!abandoned)
        c->status.store(REC_RUNNING);
    os_cond_unlock(c->cond);
    if (abandoned) {
        call_finish(c, CMDER_NOT_READY);
    } else {
        if (srv->desc.cmd_proc) {
            ctx_clear(srv, c->arg);
            srv->ctx.reply = c;
            result = srv->desc.cmd_proc(&srv->ctx, c->cmd, c->arg2);
        } else {
            log_err(TAG, "get cmd=[%s] cmd_proc=NULL\n", c->cmd);
            result = CMDER_NO_RECORD;
        }
        // No lock is held while cmd_proc runs, so a caller can time out and inspect the status
        // meanwhile.
        call_finish(c, result);
    }
    call_unref(c);
}

static void serve(cmder *srv, void *item)
{
    switch (*(uint32_t *)item) {
    case REQ_CALL:
        serve_call(srv, (cmder_call *)item);
        break;
    case REQ_FUNC:
        serve_func((cmder_func_rec *)item);
        break;
    case REQ_MSG:
        serve_msg(srv, (cmder_msg *)item);
        break;
    default:
        break;
    }
    // Done after the procedure returns, so cmder_wait_idle counts a request in progress as
    // pending.
    srv->pending.fetch_sub(1);
}

static void run_timer(cmder *srv)
{
    // Carried over ctx_clear because init_proc may have left a stop value other than 1. With 2,
    // for example, the worker runs the timer once, skips its loop and still calls exit_proc.
    uint32_t stop = srv->ctx.stop;

    if (!srv->desc.timer_proc)
        return;
    ctx_clear(srv, NULL);
    srv->ctx.stop = stop;
    srv->desc.timer_proc(&srv->ctx);
}

/* Runs the init procedure again when a procedure asked for it. 0 to go on,
 * -1 to stop. */
static int reinit(cmder *srv)
{
    if (!srv->ctx.reinit)
        return 0;
    if (!srv->desc.init_proc) {
        log_err(TAG, "need_reinit but ctx->init_proc=NULL\n");
        return -1;
    }
    // Posting calls that arrive while init_proc runs again wait in post_enter until the status
    // returns to ready.
    srv->status.store(CMDER_INIT_STATUS);
    log_dbg(TAG, "call init_proc\n");
    ctx_clear(srv, NULL);
    srv->desc.init_proc(&srv->ctx);
    srv->status.store(CMDER_READY_STATUS);
    return srv->ctx.stop ? -1 : 0;
}

static int32_t cmd_srv_thread(void *arg)
{
    cmder *srv = (cmder *)arg;

    srv->status.store(CMDER_INIT_STATUS);
    ctx_clear(srv, NULL);
    if (srv->desc.init_proc) {
        srv->desc.init_proc(&srv->ctx);
        // A stop of 1 from the first init_proc ends the worker without running the timer or
        // exit_proc.
        if (srv->ctx.stop == 1) {
            srv->status.store(CMDER_STOP_STATUS);
            return 0;
        }
    }
    run_timer(srv);
    srv->status.store(CMDER_READY_STATUS);
    while (!srv->ctx.stop && !srv->closing.load()) {
        // A null item means the interval passed with nothing queued, and that is when the timer
        // runs. Requests arriving every 500 ms against an interval of 1000 ms therefore keep
        // postponing it.
        void *item = queue_pop_wait(srv->q, srv->desc.timer_interval_ms);
        if (!item)
            run_timer(srv);
        else if (item != CMDER_WAKE)
            serve(srv, item);
        // Stop is tested first, so it wins when a procedure asks for both stop and reinit.
        if (srv->ctx.stop || reinit(srv) != 0)
            break;
    }
    if (srv->desc.exit_proc)
        srv->desc.exit_proc();
    srv->status.store(CMDER_STOP_STATUS);
    return 0;
}

/* ---- life cycle ---- */

cmder *cmder_init(const cmder_desc *desc)
{
    cmder *srv = NULL;
    queue_cfg qc;

    if (!OS_ASSERT(TAG, desc != NULL))
        return NULL;
    srv = (cmder *)os_zalloc(sizeof(*srv));
    if (!srv)
        return NULL;
    // The memory is raw and the record holds atomics, so it is constructed in place; the fail path
    // and cmder_exit destroy it explicitly before os_free.
    new (srv) cmder();
    // A shallow copy: the descriptor itself may go after this call, but what its pointers refer to
    // must last as long as the server uses it.
    srv->desc = *desc;
    if (!srv->desc.timer_interval_ms)
        srv->desc.timer_interval_ms = 1000;
    log_verb(TAG, "timer_interval_ms=%u\n", srv->desc.timer_interval_ms);
    qc.ctx = srv;
    qc.max = srv->desc.queue_max;
    qc.free_proc = cmder_req_release;
    // Must exist before the thread starts, since the worker pops from it as soon as its init is
    // over.
    srv->q = queue_create(&qc);
    if (!srv->q) {
        log_err(TAG, "queue_create failed\n");
        goto fail;
    }
    srv->thread = os_thread_init2(desc->name ? desc->name : "cmder", cmd_srv_thread, srv, 0,
                                  &srv->desc.attr);
    if (!srv->thread)
        goto fail;
    return srv;
fail:
    if (srv->q)
        queue_close(srv->q);
    srv->~cmder();
    os_free(srv);
    return NULL;
}

int cmder_exit(cmder *srv)
{
    if (!srv)
        return 0;
    int ret = 0;

    // Set before the wake item, so a worker roused by it finds closing set. If a full queue
    // refuses the item, the worker is not blocked on an empty queue and sees closing at its next
    // loop test.
    srv->closing.store(1);
    if (srv->thread) {
        queue_push_wait(srv->q, CMDER_WAKE, 0);
        ret = os_thread_wait_kill_exit(srv->thread, 2000, NULL);
        if (ret != 0)
            log_err(TAG, "os_thread_wait_kill_exit ret=%d\n", ret);
        srv->thread = NULL;
    }
    srv->status.store(CMDER_STOP_STATUS);
    if (ret != 0) {
        /* A worker stuck in a procedure still uses the server: release
         * the queued requests but leave the record to it. */
        queue_clear(srv->q);
        return 0;
    }
    /* Release what is queued; callers still inside a post (waiting for
     * room, or for a call the release just ended) leave before the queue
     * goes. */
    queue_clear(srv->q);
    // Clearing is repeated because a caller already past post_enter can still push after the
    // previous clear. The server may be freed only when the count is 0.
    while (srv->callers.load() != 0) {
        os_msleep(1);
        queue_clear(srv->q);
    }
    queue_close(srv->q);
    srv->~cmder();
    os_free(srv);
    return 0;
}

/* ---- posting ---- */

/* Enters a posting call: waits up to 100 x 10 ms for the server to be
 * ready. 0, or -1 (and the call is not counted). */
static int post_enter(cmder *srv)
{
    uint32_t status = 0;

    // Counted before the status is looked at, so cmder_exit waits for this caller too. A post from
    // init_proc to its own server spends the full second here and fails, because the status cannot
    // become ready until init_proc returns.
    srv->callers.fetch_add(1);
    for (int i = 0; i < 100 && !srv->closing.load(); i++) {
        status = srv->status.load();
        if (status == CMDER_READY_STATUS)
            return 0;
        os_msleep(10);
    }
    status = srv->status.load();
    if (status == CMDER_READY_STATUS && !srv->closing.load())
        return 0;
    log_err(TAG, "status=%u status!=CMDER_READY_STATUS error!\n", status);
    srv->callers.fetch_sub(1);
    return -1;
}

static void post_leave(cmder *srv)
{
    srv->callers.fetch_sub(1);
}

/* Queues item, counting it as pending. 0, or the queue's failure. */
static int post_push(cmder *srv, void *item, uint32_t wait_ms)
{
    // Counted before the push: the worker could otherwise serve the item and decrement first,
    // taking the count below zero, or cmder_wait_idle could see 0 with an item queued.
    srv->pending.fetch_add(1);
    int ret = queue_push_wait(srv->q, item, wait_ms);
    if (ret != 0)
        srv->pending.fetch_sub(1);
    return ret;
}

int cmder_wait_ready(cmder *srv, uint32_t count)
{
    for (uint32_t i = 0; srv && i < count; i++) {
        if (srv->status.load() == CMDER_READY_STATUS)
            return 0;
        os_msleep(1);
    }
    // A last look after the final sleep; it also gives count 0 a single check and a null server
    // -1.
    return srv && srv->status.load() == CMDER_READY_STATUS ? 0 : -1;
}

int cmder_wait_idle(cmder *srv, uint32_t count)
{
    for (uint32_t i = 0; srv && i < count; i++) {
        if (srv->pending.load() == 0)
            return 0;
        os_msleep(1);
    }
    return srv && srv->pending.load() == 0 ? 0 : -1;
}

cmder_func_rec *cmder_post_func_imp(cmder *srv, const char *name, int free_after_run,
                                    cmder_func func, void *arg)
{
    cmder_func_rec *f;

    if (!OS_ASSERT(TAG, srv != NULL && func != NULL) || post_enter(srv) != 0)
        return NULL;
    f = (cmder_func_rec *)os_zalloc(sizeof(*f));
    if (f) {
        new (f) cmder_func_rec();
        f->kind = REQ_FUNC;
        // With a single reference the worker may free the record before this function returns, so
        // the result is then good only as a success flag, as cmder_post_func uses it.
        f->refs.store(free_after_run ? 1 : 2);
        f->free_after_run = free_after_run ? 1 : 0;
        f->func = func;
        f->arg = arg;
        str_safecopy_trunc(f->name, sizeof(f->name), name ? name : "");
        // A full queue blocks the caller here; cmder_exit makes room by clearing the queue.
        if (post_push(srv, f, OS_WAIT_FOREVER) != 0) {
            f->~cmder_func_rec();
            os_free(f);
            f = NULL;
        }
    }
    post_leave(srv);
    return f;
}

int cmder_post_func(cmder *srv, const char *name, cmder_func func, void *arg)
{
    return cmder_post_func_imp(srv, name, 1, func, arg) ? 0 : -1;
}

int cmder_wait_close_func(cmder_func_rec *f, uint32_t count)
{
    uint32_t queued = REC_QUEUED;

    if (!OS_ASSERT(TAG, f != NULL && !f->free_after_run))
        return -1;
    // On success the function will never run. The record stays queued under the other reference
    // until the worker or the queue's release drops it.
    if (f->status.compare_exchange_strong(queued, REC_CANCELLED)) {
        func_unref(f);
        return 0;
    }
    for (uint32_t i = 0; f->status.load() == REC_RUNNING && i < count; i++)
        os_msleep(1);
    // Read afresh, so a function that finished just after the last round counts as done.
    switch (f->status.load()) {
    case REC_DONE:
        func_unref(f);
        return 0;
    case REC_RUNNING:
        log_err(TAG, "h=0x%p wait_close timeout\n", (void *)f);
        // The caller's reference goes even on a timeout, so f must not be used again; the worker's
        // reference keeps the record alive until the function returns.
        func_unref(f);
        return -1;
    default:
        log_err(TAG, "close failed\n");
        return -1;
    }
}

int cmder_post_msg_imp(cmder *srv, uint32_t id, const char *text, void *arg, uint32_t wait_ms)
{
    // Includes the terminator: "stop" adds 5 bytes, an empty text 1, and a null text none, which
    // leaves m->text null.
    size_t len = text ? strlen(text) + 1 : 0;
    cmder_msg *m;
    int ret;

    if (!OS_ASSERT(TAG, srv != NULL) || post_enter(srv) != 0)
        return CMDER_NOT_READY;
    m = (cmder_msg *)os_zalloc(sizeof(*m) + len);
    if (!m) {
        post_leave(srv);
        return CMDER_NO_RECORD;
    }
    m->kind = REQ_MSG;
    m->id = id;
    m->arg = arg;
    if (text) {
        // The text lives in the same allocation, so one os_free releases both and msg_proc must
        // not keep the pointer.
        m->text = (char *)(m + 1);
        memcpy(m->text, text, len);
    }
    ret = post_push(srv, m, wait_ms);
    if (ret != 0) {
        // free_proc is not called on this path, so after a nonzero result arg still belongs to the
        // caller.
        os_free(m);
        ret = CMDER_REFUSED;
    }
    post_leave(srv);
    return ret;
}

/* The caller's follow-up once its wait ran out: marks the call abandoned
 * and looks at it every 100 ms, taking it back while it is still queued. */
static int call_give_up(cmder *srv, cmder_call *c)
{
    int i;

    for (i = 0; i < CMDER_MAX_WAIT_TIME; i++) {
        os_cond_lock(c->cond);
        c->abandoned = 1;
        uint32_t status = c->status.load();
        int32_t result = c->result;
        os_cond_unlock(c->cond);
        if (status == REC_DONE)
            return result;
        if (status == REC_QUEUED) {
            log_dbg(TAG, "wait init status\n");
            // Taking the call out hands it to cmder_req_release, which drops the queue's
            // reference; the caller's own still protects c. A failure means the worker has already
            // popped it, so the next round looks again.
            if (queue_del(srv->q, c) == 0) {
                log_dbg(TAG, "wait init del ok\n");
                return -1;
            }
        } else {
            log_verb(TAG, "wait run status\n");
        }
        os_msleep(100);
    }
    // Reached only when all 30 rounds ran out, so the condition is false here and the assertion
    // reports a call that never finished.
    OS_ASSERT_TXT(TAG, i != CMDER_MAX_WAIT_TIME, "i != MAX_WAIT_TIME");
    return -1;
}

int cmder_exec_wait2(cmder *srv, const char *cmd, void *arg, uint32_t wait_ms, void *arg2)
{
    cmder_call *c;
    int ret;

    // Not for use from a procedure of the same server: the worker would be waiting for a call that
    // only it can serve.
    if (!OS_ASSERT(TAG, srv != NULL) || post_enter(srv) != 0)
        return CMDER_NOT_READY;
    c = (cmder_call *)os_zalloc(sizeof(*c));
    if (!c) {
        post_leave(srv);
        return CMDER_REFUSED;
    }
    new (c) cmder_call();
    c->kind = REQ_CALL;
    c->refs.store(2);
    c->cond = os_cond_new();
    c->arg = arg;
    c->arg2 = arg2;
    str_safecopy_trunc(c->cmd, sizeof(c->cmd), cmd ? cmd : "");
    if (!c->cond || post_push(srv, c, wait_ms) != 0) {
        os_cond_free(c->cond);
        c->~cmder_call();
        os_free(c);
        post_leave(srv);
        return CMDER_REFUSED;
    }
    os_cond_lock(c->cond);
    int rc = 0;
    // The loop absorbs wake-ups without a result, and each new wait starts again with the full
    // wait_ms.
    while (c->status.load() != REC_DONE && rc == 0)
        rc = os_cond_wait_locked(c->cond, wait_ms);
    os_cond_unlock(c->cond);
    // Also the normal way out: a finished call returns its result in the first round without
    // sleeping.
    ret = call_give_up(srv, c);
    call_unref(c);
    post_leave(srv);
    return ret;
}

/* ---- dispatch tables ---- */

int cmder_call_id_func(uint32_t id, const cmder_func_row *table, uint32_t rows, void *arg)
{
    // The first row with the id decides, even when its function is null; later duplicates are not
    // reached. A null table counts as empty.
    for (uint32_t i = 0; table && i < rows; i++) {
        if (table[i].id != id)
            continue;
        if (!table[i].func) {
            log_err(TAG, "id=(%u) name=[%s] func=NULL\n", id, table[i].name ? table[i].name : "");
            return -1;
        }
        // A function's own -1 looks the same to the caller as an unknown id; the log line tells
        // them apart.
        return table[i].func(arg);
    }
    log_err(TAG, "unsupported id=%u\n", id);
    return -1;
}

int cmder_call_msg_func(const char *name, const cmder_func_row *table, uint32_t rows, void *arg)
{
    for (uint32_t i = 0; name && table && i < rows; i++) {
        // Rows without a name are skipped, so a table shared with cmder_call_id_func may hold
        // some. The comparison is case-sensitive.
        if (!table[i].name || strcmp(table[i].name, name) != 0)
            continue;
        if (!table[i].func) {
            log_err(TAG, "msg=[%s] id=%u func=NULL\n", name, table[i].id);
            return -1;
        }
        return table[i].func(arg);
    }
    log_err(TAG, "unsupported msg=[%s]\n", name ? name : "");
    return -1;
}
