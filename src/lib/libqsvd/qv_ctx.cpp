/* qv_ctx.cpp -- qsvp session contexts: the pool, the idle check and the
 * shutdown sweep.
 *
 * The owner word of a context decides who frees it:
 *   SESSION  its session runs; its thread's end (SESSION -> SELF) frees it;
 *   SWEEP    claimed by the sweep under the pool lock; the thread's end
 *            only marks it ENDED and the sweep frees it after the wait;
 *   ABANDONED the sweep's wait ran out while the thread still runs: the
 *            thread's end (ABANDONED -> SELF) frees it, and the library's
 *            end waits for that before the pool goes.
 * The sweep never waits while it holds the pool lock, so a session thread
 * freeing itself (which takes that lock) cannot deadlock with it.
 */
#include "libqsvd/qv_ctx.h"

#include <string.h>

#include <vector>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_buf.h"
#include "libqsvd/qsv.h"

#define TAG "qsvd"

enum { QV_OWN_SESSION = 0, QV_OWN_SELF = 1, QV_OWN_SWEEP = 2, QV_OWN_ENDED = 3, QV_OWN_ABANDONED = 4 };

/* Longest wait of the sweep for session threads that free their own
 * contexts before the pool goes. */
#define QV_CTX_SELF_FREE_WAIT_MS 5000

uint32_t qv_ctx_check_ms = QV_CTX_CHECK_MS;

static std::atomic<lbuf *> g_pool{nullptr};
/* Contexts taken and not yet fully given back: drops only after lbuf_free
 * has returned, so the pool is never destroyed under a running free. */
static std::atomic<uint32_t> g_live{0};
/* Contexts given back so far; the idle check's own (its thread only):
 * the count at its last look, at its last give-back of the lists' memory
 * and at its last trim of the heaps. */
static std::atomic<uint64_t> g_ended{0};
static uint64_t g_ended_seen, g_given_at, g_trimmed_at;
static cmder *g_check;
static std::atomic<qv_ctx_clock_fn> g_clock{nullptr};
/* Sessions silent for longer than this are stopped, ms (0: never). */
static std::atomic<uint32_t> g_idle_timeout{0};

static uint64_t qv_now(void)
{
    qv_ctx_clock_fn fn = g_clock.load();
    return fn ? fn() : os_mono_ms();
}

void qv_ctx_set_clock(qv_ctx_clock_fn fn)
{
    g_clock.store(fn);
}

void qv_ctx_set_idle_timeout(uint32_t ms)
{
    g_idle_timeout.store(ms);
}

/* ---- the pool's callbacks ---- */

/* The pool's init callback: receive buffer (zero-filled), empty reply
 * buffer and codec object. */
static void ctx_item_init_func(void *p, void *arg)
{
    qv_ctx *ctx = (qv_ctx *)p;

    ctx->recv_buf = (uint8_t *)os_zalloc(QV_CTX_RECV_SIZE);
    ctx->recv_cap = ctx->recv_buf ? QV_CTX_RECV_SIZE : 0;
    /* before the pool shows the context to the idle check: a check that
     * waited for the pool's lock must not find it idle since 0 */
    ctx->last_ms.store(qv_now());
    memset(&ctx->reply, 0, sizeof(ctx->reply));
    memset(&ctx->comp, 0, sizeof(ctx->comp));
}

void qv_ctx_trim(qv_ctx *ctx)
{
    if (ctx->recv_cap > QV_CTX_KEEP_BYTES) {
        uint8_t *small = (uint8_t *)os_zalloc(QV_CTX_RECV_SIZE);
        if (small) {
            os_free(ctx->recv_buf);
            ctx->recv_buf = small;
            ctx->recv_cap = QV_CTX_RECV_SIZE;
        }
    }
    if (ctx->reply.buflen > (int)QV_CTX_KEEP_BYTES)
        blob_buf_free(&ctx->reply);
    if (ctx->comp.buf_size > QV_CTX_KEEP_BYTES) {
        os_free_align(ctx->comp.buf);
        ctx->comp.buf = NULL;
        ctx->comp.buf_size = 0;
    }
    if (ctx->data)
        qsv_trim(ctx->data, QV_CTX_KEEP_BYTES);
}

/* The pool's exit callback: closes the data session, frees the buffers
 * and the codec, closes the connection and releases the thread record. */
static void ctx_item_exit_func(void *p, void *arg)
{
    qv_ctx *ctx = (qv_ctx *)p;

    log_verb(TAG, "ctx=%p\n", p);
    if (ctx->data) {
        qsv_close(ctx->data);
        ctx->data = NULL;
    }
    os_free(ctx->path);
    ctx->path = NULL;
    os_free(ctx->recv_buf);
    ctx->recv_buf = NULL;
    ctx->recv_cap = 0;
    blob_buf_free(&ctx->reply);
    sdcomp_close(&ctx->comp);
    net_close(&ctx->conn);
    if (ctx->thread) {
        os_thread_exit(ctx->thread);
        ctx->thread = NULL;
    }
}

/* ---- the idle check ---- */

void os_timer_task_func(cmder_ctx *unused)
{
    uint64_t timeout = g_idle_timeout.load();
    uint64_t now = qv_now();
    lbuf_iter it;

    if (!g_pool)
        return;
    /* Ended sessions' memory goes back to the system, through the data
     * sessions' give-back: their lists' at once, their heaps' room once no
     * session has been open for a whole check (none is open, none ended
     * since the last look), not while sessions come and go and reuse it. */
    uint64_t ended = g_ended.load();
    if (ended != g_given_at) {
        g_given_at = ended;
        qsv_give_back(0);
    }
    if (ended != g_trimmed_at && ended == g_ended_seen && g_live.load() == 0) {
        g_trimmed_at = ended;
        qsv_give_back(1);
    }
    g_ended_seen = ended;
    if (!timeout)
        return;
    lbuf_lock(g_pool);
    lbuf_iter_init(g_pool, &it);
    for (void *p = lbuf_iter_next(&it); p; p = lbuf_iter_next(&it)) {
        qv_ctx *ctx = (qv_ctx *)p;
        uint64_t last = ctx->last_ms.load();
        if (last < now && now - last > timeout && __atomic_load_n(&ctx->conn.stop, __ATOMIC_ACQUIRE) == 0) {
            log_dbg(TAG, "ctx=[%p] idle_session_timeout req_stop\n", p);
            __atomic_store_n(&ctx->conn.stop, QV_STOP_IDLE, __ATOMIC_RELEASE);
        }
    }
    lbuf_unlock(g_pool);
}

/* ---- life cycle ---- */

int qv_ctx_init(void)
{
    lbuf_cfg cfg = {};

    if (g_pool)
        return 0;
    cfg.name = "qv_ctx_buf";
    cfg.init = ctx_item_init_func;
    cfg.destructor = ctx_item_exit_func;
    g_pool = lbuf_new(&cfg);
    if (!g_pool) {
        log_crit(TAG, "lbuf_init error\n");
        return 0;
    }
    if (g_idle_timeout.load() != 0) {
        cmder_desc d = {};
        d.timer_interval_ms = qv_ctx_check_ms;
        d.name = "check_timer";
        d.timer_proc = os_timer_task_func;
        g_check = cmder_init(&d);
        if (!g_check)
            log_err(TAG, "cmder_init error\n");
    }
    return 0;
}

/* The shutdown sweep. */
static void ctx_wait_free_all(void)
{
    std::vector<qv_ctx *> claimed;
    lbuf_iter it;
    const uint64_t end = os_mono_ms() + QV_CTX_THREAD_WAIT_MS;

    log_dbg(TAG, "==>\n");
    if (!g_pool)
        return;
    lbuf_lock(g_pool);
    lbuf_iter_init(g_pool, &it);
    for (void *p = lbuf_iter_next(&it); p; p = lbuf_iter_next(&it)) {
        qv_ctx *ctx = (qv_ctx *)p;
        uint32_t own = QV_OWN_SESSION;
        if (!ctx->owner.compare_exchange_strong(own, QV_OWN_SWEEP))
            continue;  /* its thread is freeing it */
        __atomic_store_n(&ctx->conn.stop, QV_STOP_SHUTDOWN, __ATOMIC_RELEASE);
        try {
            claimed.push_back(ctx);
        } catch (...) {
            /* no room to remember it: hand it back to its thread, or free
             * it when the thread has already ended */
            uint32_t sweep = QV_OWN_SWEEP;
            if (!ctx->owner.compare_exchange_strong(sweep, QV_OWN_ABANDONED)) {
                lbuf_free(g_pool, ctx);
                g_live.fetch_sub(1);
            }
        }
    }
    lbuf_unlock(g_pool);

    /* Every claimed thread was asked to stop at once; wait for each, all
     * within one bound. */
    for (qv_ctx *ctx : claimed) {
        if (ctx->thread) {
            uint64_t now = os_mono_ms();
            uint32_t left = now < end ? (uint32_t)(end - now) : 0;
            int ret = os_thread_wait_kill_exit(ctx->thread, left, NULL);
            ctx->thread = NULL;
            if (ret != 0) {
                log_dbg(TAG, "os_thread_wait_kill_exit ret=%d\n", ret);
                uint32_t own = QV_OWN_SWEEP;
                if (ctx->owner.compare_exchange_strong(own, QV_OWN_ABANDONED))
                    continue;  /* still running: its end frees it */
            }
        }
        lbuf_free(g_pool, ctx);
        g_live.fetch_sub(1);
    }
}

int qv_ctx_end_all(void)
{
    ctx_wait_free_all();
    return 0;
}

int qv_ctx_exit(void)
{
    if (g_check) {
        cmder_exit(g_check);
        g_check = NULL;
    }
    ctx_wait_free_all();
    if (!g_pool)
        return 0;
    /* Threads that were ending on their own free their contexts; the pool
     * goes only after the last of them. */
    for (uint32_t i = 0; g_live.load() != 0 && i < QV_CTX_SELF_FREE_WAIT_MS; i++)
        os_msleep(1);
    if (g_live.load() != 0) {
        log_err(TAG, "%u session contexts still in use, pool kept\n", g_live.load());
        g_pool = NULL;
        return 0;
    }
    lbuf_destroy(g_pool);
    g_pool = NULL;
    return 0;
}

/* ---- contexts ---- */

qv_ctx *qv_ctx_alloc(void)
{
    qv_ctx *ctx;

    if (!g_pool)
        return NULL;
    g_live.fetch_add(1);
    ctx = (qv_ctx *)lbuf_zalloc(g_pool, sizeof(qv_ctx));
    if (ctx)
        ctx->last_ms.store(qv_now());
    else
        g_live.fetch_sub(1);
    return ctx;
}

void qv_ctx_free(qv_ctx *ctx)
{
    if (!ctx || !g_pool)
        return;
    if (!OS_ASSERT(TAG, lbuf_contains(g_pool, ctx)))
        return;
    lbuf_free(g_pool, ctx);
    g_ended.fetch_add(1);
    g_live.fetch_sub(1);
}

void qv_ctx_release(qv_ctx *ctx)
{
    if (!ctx)
        return;
    for (;;) {
        uint32_t own = ctx->owner.load();
        if (own == QV_OWN_SESSION || own == QV_OWN_ABANDONED) {
            if (!ctx->owner.compare_exchange_strong(own, QV_OWN_SELF))
                continue;
            /* The thread's record goes with the context: the thread
             * detaches itself and nobody waits for it. */
            qv_ctx_free(ctx);
            return;
        }
        if (own != QV_OWN_SWEEP || ctx->owner.compare_exchange_strong(own, QV_OWN_ENDED))
            return;  /* the sweep frees it */
    }
}

void qv_ctx_touch(qv_ctx *ctx)
{
    if (ctx)
        ctx->last_ms.store(qv_now());
}

uint32_t qv_ctx_count(void)
{
    return g_pool ? (uint32_t)lbuf_count(g_pool) : 0;
}

uint64_t qv_ctx_ended(void)
{
    return g_ended.load();
}

char *qv_ctx_dump(void)
{
    char addr[128];
    str_buf *buf;
    lbuf_iter it;
    int i = 0;

    if (!g_pool || !(buf = str_buf_new()))
        return NULL;
    lbuf_lock(g_pool);
    lbuf_iter_init(g_pool, &it);
    for (void *p = lbuf_iter_next(&it); p; p = lbuf_iter_next(&it), i++) {
        qv_ctx *ctx = (qv_ctx *)p;
        str_buf_printf(buf, "ctx[%d].ip=[%s]\n", i, os_ipaddr_cstr(&ctx->peer, addr, sizeof(addr)));
        str_buf_printf(buf, "ctx[%d].file=[%s]\n", i, ctx->path ? ctx->path : "");
    }
    lbuf_unlock(g_pool);
    return str_buf_detach0(buf);
}
