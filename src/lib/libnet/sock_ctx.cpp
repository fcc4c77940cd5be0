/* sock_ctx.cpp -- connection-context pools.
 *
 * The pool's mutex orders a connection's own end (sock_tcp_ctx_close)
 * against the pool's end (sock_tcp_ctx_exit). While the pool is open a
 * closing connection frees its context itself. Once exit has marked the
 * pool closing, exit owns the reaping: a closing connection only marks its
 * context CLOSED and exit frees it after the thread has ended; a context
 * whose thread exit gave up on is marked ABANDONED and freed by that
 * thread's own close later. The pool record is counted: one reference for
 * its owner and one per context with a thread; the last one frees it.
 */
#include "libnet/sock_ctx.h"

#include <errno.h>
#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_lock.h"
#include "libpal/env/os_time.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_exe.h"
#include "libpal/string/str_safe.h"

#define TAG "net"

/* pool_state bits */
#define CTX_CLOSED 0x1    /* its thread ran sock_tcp_ctx_close while the pool ended */
#define CTX_ABANDONED 0x2 /* the pool's end stopped waiting for its thread */

struct sock_tcp_ctx_pool {
    char name[SOCK_CTX_NAME_SIZE];
    uint32_t ctx_size;
    void (*on_close)(sock_tcp_ctx *ctx);
    int32_t (*proc)(void *ctx);
    lbuf *list;        /* "sock_ctx": the open contexts */
    mutex *lock;
    int closing;
    uint32_t refs;
};

static void pool_free(sock_tcp_ctx_pool *pool)
{
    lbuf_destroy(pool->list);
    mutex_free(pool->lock);
    os_free(pool);
}

/* Gives a context back (pool lock held): closes a socket still open. */
static void ctx_release(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx)
{
    if (ctx->net.u.sock) {
        os_socket_exit(ctx->net.u.sock);
        ctx->net.u.sock = 0;
    }
    lbuf_free(pool->list, ctx);
}

/* Drops one reference (pool lock held); 1 when it was the last. */
static int pool_unref(sock_tcp_ctx_pool *pool)
{
    return --pool->refs == 0;
}

sock_tcp_ctx_pool *sock_tcp_ctx_init(const sock_tcp_ctx_cfg *cfg)
{
    sock_tcp_ctx_pool *pool;
    lbuf_cfg lc = {.name = "sock_ctx"};

    if (!OS_ASSERT(TAG, cfg && cfg->proc && cfg->ctx_size >= sizeof(sock_tcp_ctx)))
        return NULL;
    pool = (sock_tcp_ctx_pool *)os_zalloc(sizeof(*pool));
    if (!pool) {
        log_crit(TAG, "os_list_init error\n");
        return NULL;
    }
    if (str_safecopy(pool->name, sizeof(pool->name), cfg->name ? cfg->name : "") != 0)
        pool->name[0] = '\0';
    pool->ctx_size = cfg->ctx_size;
    pool->on_close = cfg->on_close;
    pool->proc = cfg->proc;
    pool->refs = 1;
    pool->list = lbuf_new(&lc);
    pool->lock = mutex_malloc();
    if (!pool->list || !pool->lock) {
        log_crit(TAG, "os_fixed_pool_init error\n");
        pool_free(pool);
        return NULL;
    }
    return pool;
}

sock_tcp_ctx *sock_tcp_ctx_open(sock_tcp_ctx_pool *pool, os_socket sock)
{
    sock_tcp_ctx *ctx = NULL;

    if (!OS_ASSERT(TAG, pool && sock))
        return NULL;
    mutex_lock(pool->lock);
    if (pool->closing)
        goto out;
    ctx = (sock_tcp_ctx *)lbuf_zalloc(pool->list, pool->ctx_size);
    if (!ctx)
        goto out;
    ctx->net.type = NET_TYPE_TCP;
    ctx->net.u.sock = sock;
    /* The lock is held until the record is complete: a connection that ends
     * at once waits for it in sock_tcp_ctx_close. */
    ctx->thread = os_thread_init(pool->name, pool->proc, ctx, 0);
    if (!ctx->thread) {
        LOG2(LOG2_ERR | LOG2_F_ERRNO, TAG, "os_thread_init error: ");
        ctx->net.u.sock = 0; /* still the caller's */
        lbuf_free(pool->list, ctx);
        ctx = NULL;
        goto out;
    }
    pool->refs++;
out:
    mutex_unlock(pool->lock);
    return ctx;
}

int sock_tcp_ctx_close(sock_tcp_ctx_pool *pool, sock_tcp_ctx *ctx)
{
    int last = 0;

    if (!OS_ASSERT(TAG, pool && ctx))
        return -1;
    /* Exit never frees a context whose thread still runs, so these steps
     * need no lock. */
    if (pool->on_close)
        pool->on_close(ctx);
    if (ctx->net.u.sock) {
        os_socket_exit(ctx->net.u.sock);
        ctx->net.u.sock = 0;
    }
    mutex_lock(pool->lock);
    if (!pool->closing) {
        os_thread_exit(ctx->thread); /* this thread runs on detached */
        ctx_release(pool, ctx);
        last = pool_unref(pool);
    } else if (ctx->pool_state & CTX_ABANDONED) {
        ctx_release(pool, ctx); /* its thread record was released by exit */
        last = pool_unref(pool);
    } else {
        ctx->pool_state |= CTX_CLOSED; /* exit reaps it */
    }
    mutex_unlock(pool->lock);
    if (last)
        pool_free(pool);
    return 0;
}

int sock_tcp_ctx_exit(sock_tcp_ctx_pool *pool)
{
    sock_tcp_ctx **snap = NULL;
    size_t n = 0;
    int last;

    if (!pool)
        return 0;
    mutex_lock(pool->lock);
    pool->closing = 1;
    uint64_t count = lbuf_count(pool->list);
    if (count)
        snap = (sock_tcp_ctx **)os_malloc(count * sizeof(*snap));
    if (snap) {
        lbuf_iter it;
        sock_tcp_ctx *ctx;
        lbuf_iter_init(pool->list, &it);
        while (n < count && (ctx = (sock_tcp_ctx *)lbuf_iter_next(&it)) != NULL)
            snap[n++] = ctx;
    }
    /* Every connection is told first, so all of them end together. */
    for (size_t i = 0; i < n; i++)
        __atomic_store_n(&snap[i]->net.stop, SOCK_CTX_STOP, __ATOMIC_RELEASE);
    mutex_unlock(pool->lock);

    const uint64_t deadline = os_mono_ms() + SOCK_CTX_EXIT_WAIT_MS;
    for (size_t i = 0; i < n; i++) {
        sock_tcp_ctx *ctx = snap[i];
        int64_t left = (int64_t)(deadline - os_mono_ms());
        int rc = os_thread_wait(ctx->thread, left > 0 ? (uint32_t)left : 0, NULL);

        if (rc != 0)
            log_dbg(TAG, "os_thread_wait_kill_exit ret=%d\n", rc);
        mutex_lock(pool->lock);
        os_thread_exit(ctx->thread);
        ctx->thread = NULL;
        if (rc == 0 || (ctx->pool_state & CTX_CLOSED)) {
            /* The thread has ended, or is past its last use of the context. */
            ctx_release(pool, ctx);
            pool_unref(pool);
        } else {
            ctx->pool_state |= CTX_ABANDONED;
        }
        mutex_unlock(pool->lock);
    }
    os_free(snap);

    mutex_lock(pool->lock);
    last = pool_unref(pool);
    mutex_unlock(pool->lock);
    if (last)
        pool_free(pool);
    return 0;
}

uint64_t sock_tcp_ctx_count(sock_tcp_ctx_pool *pool)
{
    return pool ? lbuf_count(pool->list) : 0;
}
