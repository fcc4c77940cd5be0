/* vlist_slab.cpp -- the item store of record lists: a slab allocator of
 * fixed-size item blocks.
 *
 * A manager with the platform's allocation table that carves fixed-size
 * blocks out of chunks (SLAB_FIRST_BLOCKS blocks at first, doubling up to
 * SLAB_CHUNK_MAX bytes). Each chunk keeps its own list of released blocks
 * and the number of its blocks held; released blocks are handed out again
 * first, and a chunk none of whose blocks is held goes at once (the
 * maximum rule deletes the oldest items, so their chunks empty out and the
 * memory returns). A released block finds its chunk by address in the
 * sorted chunk table. Used by one list at a time, under its work lock.
 */
#include "libvlist/vlist_slab.h"

#include <string.h>

#include <atomic>
#include <new>

#include "libpal/env/malloc.h"
#include "libpal/memory/mem_alloc_mgr.h"

namespace {

struct slab_chunk {
    slab_chunk *prev, *next; /* chunks with released blocks */
    void *free_list;         /* released blocks, linked through their first bytes */
    char *end;               /* end of the blocks */
    uint64_t live;           /* blocks held */
    uint64_t bytes;          /* the chunk's allocation */
};

struct slab_ctx {
    size_t item;             /* block size, a multiple of 8 */
    size_t next_count;       /* blocks in the next chunk */
    slab_chunk **tab;        /* every chunk, by address */
    size_t n, cap;
    slab_chunk *cur;         /* the chunk being carved */
    char *cur_p, *cur_end;
    slab_chunk *with_free;   /* chunks with released blocks */
    std::atomic<uint64_t> bytes;
};

#define SLAB_CHUNK_MAX (64u * 1024u)
#define SLAB_FIRST_BLOCKS 16u /* blocks in the first chunk */

char *slab_blocks(slab_chunk *k)
{
    return (char *)(k + 1);
}

/* The chunk holding p, or NULL. */
slab_chunk *slab_chunk_of(slab_ctx *c, const void *p)
{
    size_t lo = 0, hi = c->n;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if ((const char *)c->tab[mid] <= (const char *)p)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return NULL;
    slab_chunk *k = c->tab[lo - 1];
    return (const char *)p < k->end ? k : NULL;
}

void slab_unlink_free(slab_ctx *c, slab_chunk *k)
{
    if (k->prev)
        k->prev->next = k->next;
    else if (c->with_free == k)
        c->with_free = k->next;
    if (k->next)
        k->next->prev = k->prev;
    k->prev = k->next = NULL;
}

slab_chunk *slab_chunk_new(slab_ctx *c)
{
    if (c->n == c->cap) {
        size_t cap = c->cap ? c->cap * 2 : 16;
        slab_chunk **tab = (slab_chunk **)os_realloc(c->tab, cap * sizeof(*tab));
        if (!tab)
            return NULL;
        c->bytes += os_malloc_footprint(cap * sizeof(*tab)) -
                    (c->cap ? os_malloc_footprint(c->cap * sizeof(*tab)) : 0);
        c->tab = tab;
        c->cap = cap;
    }
    size_t n = c->next_count;
    size_t bytes = sizeof(slab_chunk) + n * c->item;
    slab_chunk *k = (slab_chunk *)os_malloc(bytes);
    if (!k)
        return NULL;
    memset(k, 0, sizeof(*k));
    k->end = slab_blocks(k) + n * c->item;
    k->bytes = os_malloc_footprint(bytes);
    c->bytes += k->bytes;
    size_t i = c->n;
    while (i > 0 && c->tab[i - 1] > k) {
        c->tab[i] = c->tab[i - 1];
        i--;
    }
    c->tab[i] = k;
    c->n++;
    if (n * 2 * c->item <= SLAB_CHUNK_MAX)
        c->next_count = n * 2;
    return k;
}

void slab_chunk_drop(slab_ctx *c, slab_chunk *k)
{
    size_t i = 0;
    while (i < c->n && c->tab[i] != k)
        i++;
    memmove(&c->tab[i], &c->tab[i + 1], (c->n - i - 1) * sizeof(*c->tab));
    c->n--;
    slab_unlink_free(c, k);
    c->bytes -= k->bytes;
    os_free(k);
}

void *slab_alloc(void *ctx, size_t size)
{
    (void)size;
    slab_ctx *c = (slab_ctx *)ctx;
    slab_chunk *k = c->with_free;
    if (k) {
        void *p = k->free_list;
        k->free_list = *(void **)p;
        if (!k->free_list)
            slab_unlink_free(c, k);
        k->live++;
        return p;
    }
    if ((size_t)(c->cur_end - c->cur_p) < c->item) {
        k = slab_chunk_new(c);
        if (!k)
            return NULL;
        slab_chunk *old = c->cur;
        c->cur = k;
        c->cur_p = slab_blocks(k);
        c->cur_end = k->end;
        if (old && old->live == 0)
            slab_chunk_drop(c, old);
    }
    void *p = c->cur_p;
    c->cur_p += c->item;
    c->cur->live++;
    return p;
}

void slab_free(void *ctx, void *p)
{
    slab_ctx *c = (slab_ctx *)ctx;
    slab_chunk *k = p ? slab_chunk_of(c, p) : NULL;
    if (!k)
        return;
    if (--k->live == 0 && k != c->cur) {
        slab_chunk_drop(c, k);
        return;
    }
    *(void **)p = k->free_list;
    if (!k->free_list && c->with_free != k) {
        k->prev = NULL;
        k->next = c->with_free;
        if (k->next)
            k->next->prev = k;
        c->with_free = k;
    }
    k->free_list = p;
}

void slab_free_all(void *ctx)
{
    slab_ctx *c = (slab_ctx *)ctx;
    for (size_t i = 0; i < c->n; i++)
        os_free(c->tab[i]);
    os_free(c->tab);
    c->tab = NULL;
    c->n = c->cap = 0;
    c->cur = NULL;
    c->cur_p = c->cur_end = NULL;
    c->with_free = NULL;
    c->next_count = SLAB_FIRST_BLOCKS;
    c->bytes = 0;
}

void slab_destroy(void *ctx)
{
    slab_free_all(ctx);
    ((slab_ctx *)ctx)->~slab_ctx();
    os_free(ctx);
}

} // namespace

mem_alloc_mgr *vlist_slab_new(size_t item_size)
{
    mem_alloc_mgr *m = (mem_alloc_mgr *)os_zalloc(sizeof(mem_alloc_mgr));
    slab_ctx *c = (slab_ctx *)os_zalloc(sizeof(slab_ctx));
    if (!m || !c || item_size == 0 || item_size > SLAB_CHUNK_MAX / 2) {
        os_free(m);
        os_free(c);
        return NULL;
    }
    new (c) slab_ctx();
    c->item = (item_size + 7) & ~(size_t)7;
    c->next_count = SLAB_FIRST_BLOCKS;
    m->type = 0;
    m->ctx = c;
    m->alloc = slab_alloc;
    m->free = slab_free;
    m->free_all = slab_free_all;
    m->destroy = slab_destroy;
    return m;
}

uint64_t vlist_slab_bytes(mem_alloc_mgr *m)
{
    return m ? ((slab_ctx *)m->ctx)->bytes.load(std::memory_order_relaxed) : 0;
}
