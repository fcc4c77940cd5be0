/* vlist_pool.h -- the string pool of record lists: a counted set of texts
 * (one copy per distinct text, with the number of holds), copies kept in
 * chunks that go when nothing in them is held and all at once with the
 * pool.
 *
 * A text is named by a 32-bit ref (never 0), which is all an item keeps of
 * it. Everything runs under the owning list's work lock, except
 * vlist_pool_text and vlist_pool_len, which any thread may call for a ref
 * it knows is held (a list's readers, under its read lock).
 */
#ifndef LIBVLIST_VLIST_POOL_H
#define LIBVLIST_VLIST_POOL_H

#include <stddef.h>
#include <stdint.h>

struct vlist_pool;

/* An empty pool, or NULL without memory. */
struct vlist_pool *vlist_pool_new(void);
/* Frees the pool with every text in it. NULL is ignored. */
void vlist_pool_free(struct vlist_pool *pool);
/* Room in the index for n more distinct texts: 0 or -1. */
int vlist_pool_reserve(struct vlist_pool *pool, uint64_t n);
/* The number of distinct texts held. */
uint64_t vlist_pool_texts(struct vlist_pool *pool);

/* A hold of the first len bytes of text: its ref, or 0 when no memory can
 * be had (or for a NULL pool or text). */
uint32_t vlist_pool_ref(struct vlist_pool *pool, const char *text, size_t len);
/* vlist_pool_ref with the text's vlist_hash already made; a caller that
 * knows a text early asks for its index slot with vlist_pool_prefetch
 * (a hint: nothing changes) and does other work meanwhile. */
uint32_t vlist_pool_ref_hashed(struct vlist_pool *pool, const char *text, size_t len,
                               uint32_t hash);
void vlist_pool_prefetch(const struct vlist_pool *pool, uint32_t hash);
/* The hash the pool and the drivers' tables use (any bytes). */
uint32_t vlist_hash(const void *data, size_t len);
/* One more hold of a held ref; vlist_pool_unref releases one (the copy
 * goes with the last). Ref 0 is ignored. */
void vlist_pool_hold(struct vlist_pool *pool, uint32_t ref);
void vlist_pool_unref(struct vlist_pool *pool, uint32_t ref);
/* The NUL-ended copy of a held ref and its length (NULL and 0 for ref 0). */
const char *vlist_pool_text(const struct vlist_pool *pool, uint32_t ref);
size_t vlist_pool_len(const struct vlist_pool *pool, uint32_t ref);
/* What the pool holds, in bytes: chunks, index and chunk table. */
uint64_t vlist_pool_bytes(const struct vlist_pool *pool);
/* Gives back index room that the texts left no longer need. */
void vlist_pool_shrink(struct vlist_pool *pool);

#endif
