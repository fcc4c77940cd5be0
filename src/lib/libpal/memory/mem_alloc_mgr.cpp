/* mem_alloc_mgr.cpp - slab and pool managers over an lbuf. */
#include "libpal/memory/mem_alloc_mgr.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/memory/lbuf.h"
#include "libpal/os/os_exe.h"

// Routes slab and pool requests through a small table of function pointers to one lbuf, which
// tracks every block. Both kinds share the constructor, the free operations and the teardown; they
// differ in the alloc slot and in the item size given to the lbuf. A slab takes its size from the
// lbuf, so the size passed to its alloc slot is ignored.
static void *slab_alloc(void *ctx, size_t size)
{
    (void)size;
    return lbuf_slab_malloc((lbuf *)ctx);
}

static void *pool_alloc(void *ctx, size_t size)
{
    return lbuf_malloc((lbuf *)ctx, size);
}

static void mgr_free(void *ctx, void *p)
{
    lbuf_free((lbuf *)ctx, p);
}

static void mgr_free_all(void *ctx)
{
    lbuf_free_all((lbuf *)ctx);
}

static void mgr_destroy(void *ctx)
{
    lbuf_destroy((lbuf *)ctx);
}

/* A manager of the given type over a new lbuf with item_size, using alloc. */
static mem_alloc_mgr *mgr_new(uint32_t type, uint64_t item_size, void *(*alloc)(void *, size_t))
{
    if (!OS_ASSERT_TXT("pal", type == 0, "0"))
        return NULL;
    mem_alloc_mgr *m = (mem_alloc_mgr *)os_zalloc(sizeof *m);
    if (!m)
        return NULL;
    // The fields not named here are zero, so the lbuf has no init procedure or destructor, and new
    // blocks reach the caller with unset contents.
    lbuf_cfg cfg = {.item_size = item_size};
    m->ctx = lbuf_new(&cfg);
    if (!m->ctx) {
        os_free(m);
        return NULL;
    }
    m->type = type;
    m->alloc = alloc;
    m->free = mgr_free;
    m->free_all = mgr_free_all;
    m->destroy = mgr_destroy;
    return m;
}

static void mgr_exit(mem_alloc_mgr *m)
{
    if (!m)
        return;
    // The list goes first because its address is read from m. This path takes no lock, so no other
    // thread may still use the manager.
    if (m->destroy)
        m->destroy(m->ctx);
    os_free(m);
}

mem_alloc_mgr *mem_slab_mgr_init(uint32_t type, void *arg, uint64_t item_size)
{
    (void)arg;
    return mgr_new(type, item_size, slab_alloc);
}

void *mem_slab_mgr_malloc(mem_alloc_mgr *m)
{
    return m->alloc(m->ctx, 0);
}

void mem_slab_mgr_free(mem_alloc_mgr *m, void *p)
{
    m->free(m->ctx, p);
}

void mem_slab_mgr_exit(mem_alloc_mgr *m)
{
    mgr_exit(m);
}

mem_alloc_mgr *mem_pool_mgr_init(uint32_t type, void *arg)
{
    (void)arg;
    // Item size 0 is harmless for a pool, because pool_alloc passes on the size of each request.
    return mgr_new(type, 0, pool_alloc);
}

void *mem_pool_mgr_malloc(mem_alloc_mgr *m, size_t size)
{
    return m->alloc(m->ctx, size);
}

void mem_pool_mgr_free(mem_alloc_mgr *m, void *p)
{
    if (m->free)
        m->free(m->ctx, p);
}

char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s)
{
    if (!s)
        return NULL;
    size_t n = strlen(s);
    char *p = (char *)m->alloc(m->ctx, n + 1);
    if (p)
        memcpy(p, s, n + 1);
    return p;
}

void mem_pool_mgr_exit(mem_alloc_mgr *m)
{
    mgr_exit(m);
}
