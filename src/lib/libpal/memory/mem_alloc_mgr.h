/* mem_alloc_mgr.h - allocation managers over a list of tracked blocks.
 *
 * A manager is a table of allocation operations over an lbuf. A slab
 * manager hands out items of one fixed size (tree and list nodes); a pool
 * manager hands out blocks of any size (copied texts). Destroying a manager
 * frees everything it handed out in one walk.
 */
#ifndef LIBPAL_MEMORY_MEM_ALLOC_MGR_H
#define LIBPAL_MEMORY_MEM_ALLOC_MGR_H

#include <stddef.h>
#include <stdint.h>

typedef struct mem_alloc_mgr {
    uint32_t type;                            /* 0, the only type */
    void *ctx;                                /* the lbuf */
    void *(*alloc)(void *ctx, size_t size);   /* slab managers ignore size */
    void (*free)(void *ctx, void *p);
    void (*free_all)(void *ctx);
    void (*destroy)(void *ctx);
} mem_alloc_mgr;

/* A slab manager of items of item_size bytes over a new unnamed lbuf. arg
 * is not used. A type other than 0 logs an assertion and gives NULL. */
mem_alloc_mgr *mem_slab_mgr_init(uint32_t type, void *arg, uint64_t item_size);

/* One item, or NULL. */
void *mem_slab_mgr_malloc(mem_alloc_mgr *m);

/* Frees an item; NULL is ignored. */
void mem_slab_mgr_free(mem_alloc_mgr *m, void *p);

/* Frees every item, the list and the manager. */
void mem_slab_mgr_exit(mem_alloc_mgr *m);

/* A pool manager (blocks of any size); type and arg as for slabs. */
mem_alloc_mgr *mem_pool_mgr_init(uint32_t type, void *arg);

/* A block of size bytes, or NULL. */
void *mem_pool_mgr_malloc(mem_alloc_mgr *m, size_t size);

/* Frees a block (nothing happens when the free slot is empty). */
void mem_pool_mgr_free(mem_alloc_mgr *m, void *p);

/* A copy of s from the pool, or NULL. */
char *mem_pool_mgr_strdup(mem_alloc_mgr *m, const char *s);

/* Frees every block, the list and the manager. */
void mem_pool_mgr_exit(mem_alloc_mgr *m);

#endif
