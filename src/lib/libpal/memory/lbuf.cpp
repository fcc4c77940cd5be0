/* lbuf.cpp - lists of tracked blocks.
 *
 * A tracked block is one counted block: a header (the list node and the
 * payload size, padded to 32 bytes so payloads keep the allocator's 16-byte
 * alignment) followed by the payload.
 *
 * Freeing unlinks the block under the lock before its destructor runs, so
 * a walker holding the lock never meets a block that is being torn down.
 * The lock is skipped only by the thread that holds it through lbuf_lock.
 */
#include "libpal/memory/lbuf.h"

#include <string.h>

#include <new>

#include "libpal/os/os_exe.h"

typedef struct alignas(16) lbuf_block {
    list_head node;
    uint64_t size;
} lbuf_block;

static inline void *block_payload(lbuf_block *b)
{
    return (char *)b + sizeof(lbuf_block);
}

static inline lbuf_block *payload_block(const void *p)
{
    return (lbuf_block *)((char *)p - sizeof(lbuf_block));
}

/* 1 when the calling thread holds the list through lbuf_lock. Only the
 * holder itself can make this true, so a stale view from another thread
 * still answers 0 correctly. */
static int lbuf_is_holder(lbuf *lb)
{
    return lb->held.load(std::memory_order_acquire) &&
           pthread_equal(lb->holder.load(std::memory_order_acquire), pthread_self());
}

/* Takes the mutex unless the caller already holds it; returns whether it
 * was taken, for lbuf_leave. */
static int lbuf_enter(lbuf *lb)
{
    if (lbuf_is_holder(lb))
        return 0;
    mutex_lock(lb->lock);
    return 1;
}

static void lbuf_leave(lbuf *lb, int locked)
{
    if (locked)
        mutex_unlock(lb->lock);
}

lbuf *lbuf_new(const lbuf_cfg *cfg)
{
    lbuf *lb = (lbuf *)os_zalloc(sizeof *lb);
    if (!lb)
        return NULL;
    new (lb) lbuf();
    list_init(&lb->head);
    if (cfg) {
        lb->arg = cfg->arg;
        lb->item_size = cfg->item_size;
        lb->init = cfg->init;
        lb->destructor = cfg->destructor;
    }
    lb->lock = mutex_malloc();
    if (cfg && cfg->name)
        lb->name = os_strdup(cfg->name);
    if (!lb->lock || (cfg && cfg->name && !lb->name)) {
        mutex_free(lb->lock);
        os_free(lb->name);
        lb->~lbuf();
        os_free(lb);
        return NULL;
    }
    return lb;
}

/* New block of size bytes, zeroed when asked, initialised and appended. */
static void *lbuf_alloc(lbuf *lb, size_t size, int zero)
{
    if (size > UINT32_MAX - sizeof(lbuf_block))
        return NULL;
    lbuf_block *b = (lbuf_block *)(zero ? os_zalloc(sizeof(lbuf_block) + size)
                                        : os_malloc(sizeof(lbuf_block) + size));
    if (!b)
        return NULL;
    b->size = size;
    void *p = block_payload(b);
    if (lb->init)
        lb->init(p, lb->arg);

    int locked = lbuf_enter(lb);
    list_add_tail(&lb->head, &b->node, LIST_TAG);
    lb->count.fetch_add(1, std::memory_order_relaxed);
    lbuf_leave(lb, locked);
    return p;
}

void *lbuf_malloc(lbuf *lb, size_t size)
{
    return lbuf_alloc(lb, size, 0);
}

void *lbuf_zalloc(lbuf *lb, size_t size)
{
    return lbuf_alloc(lb, size, 1);
}

void *lbuf_slab_malloc(lbuf *lb)
{
    if (!OS_ASSERT_TXT("pal", lb->item_size != 0, "B->item_size != 0"))
        return NULL;
    return lbuf_alloc(lb, lb->item_size, 0);
}

char *lbuf_strdup(lbuf *lb, const char *s)
{
    if (!s)
        return NULL;
    size_t n = strlen(s);
    char *p = (char *)lbuf_alloc(lb, n + 1, 0);
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

char *lbuf_strndup(lbuf *lb, const char *s, size_t n)
{
    if (!s)
        return NULL;
    size_t len = os_strnlen(s, n);
    char *p = (char *)lbuf_alloc(lb, len + 1, 0);
    if (p) {
        memcpy(p, s, len);
        p[len] = '\0';
    }
    return p;
}

static void *lbuf_alloc_ctx(void *ctx, size_t n)
{
    return lbuf_alloc((lbuf *)ctx, n, 0);
}

char *lbuf_printf(lbuf *lb, const char *fmt, ...)
{
    char *out = NULL;
    va_list ap;
    va_start(ap, fmt);
    os_vasprintf_imp(&out, fmt, ap, (void *)lbuf_alloc_ctx, lb);
    va_end(ap);
    return out;
}

void lbuf_free(lbuf *lb, void *payload)
{
    if (!payload)
        return;
    lbuf_block *b = payload_block(payload);

    int locked = lbuf_enter(lb);
    list_del(&b->node, LIST_TAG);
    lb->count.fetch_sub(1, std::memory_order_relaxed);
    lbuf_leave(lb, locked);

    if (lb->destructor)
        lb->destructor(payload, lb->arg);
    os_free(b);
}

void lbuf_free_all(lbuf *lb)
{
    while (!list_empty(&lb->head)) {
        lbuf_block *b = list_entry(lb->head.next, lbuf_block, node);
        list_del(&b->node, LIST_TAG);
        lb->count.fetch_sub(1, std::memory_order_relaxed);
        if (lb->destructor)
            lb->destructor(block_payload(b), lb->arg);
        os_free(b);
    }
}

void lbuf_destroy(lbuf *lb)
{
    if (!lb)
        return;
    lbuf_free_all(lb);
    mutex_free(lb->lock);
    os_free(lb->name);
    lb->~lbuf();
    os_free(lb);
}

uint64_t lbuf_count(lbuf *lb)
{
    return lb->count.load(std::memory_order_relaxed);
}

int lbuf_contains(lbuf *lb, const void *p)
{
    int found = 0;
    int locked = lbuf_enter(lb);
    for (list_head *n = lb->head.next; n != &lb->head; n = n->next) {
        if (block_payload(list_entry(n, lbuf_block, node)) == p) {
            found = 1;
            break;
        }
    }
    lbuf_leave(lb, locked);
    return found;
}

void lbuf_lock(lbuf *lb)
{
    mutex_lock(lb->lock);
    lb->holder.store(pthread_self(), std::memory_order_release);
    lb->held.store(1, std::memory_order_release);
}

void lbuf_unlock(lbuf *lb)
{
    lb->held.store(0, std::memory_order_release);
    mutex_unlock(lb->lock);
}

void lbuf_iter_init(lbuf *lb, lbuf_iter *it)
{
    it->next = lb->head.next;
    it->end = &lb->head;
}

void *lbuf_iter_next(lbuf_iter *it)
{
    if (it->next == it->end)
        return NULL;
    list_head *n = it->next;
    it->next = n->next;
    return block_payload(list_entry(n, lbuf_block, node));
}
