/* vlist_slab.h -- the item store of record lists: a slab allocator of
 * fixed-size item blocks behind the platform's allocation table
 * (mem_alloc_mgr.h), so blocks are taken with mem_slab_mgr_malloc and
 * given back with mem_slab_mgr_free. Released blocks are reused, a chunk
 * goes as soon as none of its blocks is held, and mem_slab_mgr_exit frees
 * everything in bulk. No locking: one list's work lock guards it.
 */
#ifndef LIBVLIST_VLIST_SLAB_H
#define LIBVLIST_VLIST_SLAB_H

#include <stddef.h>
#include <stdint.h>

struct mem_alloc_mgr;

/* A slab manager of blocks of item_size bytes (rounded up to a multiple of
 * 8). NULL for an item_size of 0 or above half a chunk, or without
 * memory. */
struct mem_alloc_mgr *vlist_slab_new(size_t item_size);

/* The bytes the manager's chunks and chunk table hold now; 0 for NULL. */
uint64_t vlist_slab_bytes(struct mem_alloc_mgr *m);

#endif
