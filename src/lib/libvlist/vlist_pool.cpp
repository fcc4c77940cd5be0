/* vlist_pool.cpp -- the string pool of record lists: every text of a
 * list's items, once each, counted.
 *
 * Each distinct text is one record in a chunk: its hold count and length,
 * then the text, 4-byte aligned. A text is named by a 32-bit ref: the
 * chunk's id (high 18 bits) and the record's place in it in 4-byte units
 * (low 14 bits), so items name their texts in 4 bytes instead of 8. The
 * chunk table is two levels of fixed arrays whose entries never move, so a
 * reader resolves a ref it holds without a lock while texts are added.
 * The index is an open-addressing table (linear probing, no tombstones) of
 * refs with their hashes, so a probe touches a record only when the hash
 * agrees and growing never hashes a text again. A chunk counts its live
 * records and goes as soon as the last one is released (the oldest items
 * are released first, so the chunks of deleted rows empty out); freeing
 * the pool frees the chunks in bulk.
 */
#include "libvlist/vlist_pool.h"

#include <stddef.h>
#include <string.h>

#include <atomic>
#include <new>

#include "libpal/env/malloc.h"

namespace {

struct pool_chunk {
    pool_chunk *prev, *next;
    uint32_t live; /* records held in this chunk */
    uint32_t used; /* bytes handed out */
    uint32_t size; /* bytes of the chunk, header included */
    uint32_t id;
};

struct pool_text {
    uint32_t count; /* holds */
    uint32_t len;
    char text[];    /* len + 1 bytes, NUL-ended */
};

struct pool_slot {
    uint32_t ref;   /* 0: empty */
    uint32_t hash;
};

#define POOL_CHUNK_SIZE (64u * 1024u)
#define POOL_MIN_SLOTS  64u
#define POOL_OFF_BITS   14u          /* 64 KiB in 4-byte units */
#define POOL_LEAF_BITS  10u
#define POOL_LEAF       (1u << POOL_LEAF_BITS)
#define POOL_TOP        (1u << (32u - POOL_OFF_BITS - POOL_LEAF_BITS))

size_t pool_rec_size(size_t len)
{
    return (offsetof(pool_text, text) + len + 1 + 3) & ~(size_t)3;
}

} // namespace

struct vlist_pool {
    pool_slot *slots;
    uint64_t size;      /* slots, a power of two */
    uint64_t used;      /* distinct texts */
    pool_chunk *chunks; /* every chunk; the first is the one being filled */
    pool_chunk **top[POOL_TOP]; /* chunk id -> chunk, in leaves of POOL_LEAF */
    uint32_t *free_ids; /* ids of chunks that went, for reuse */
    uint32_t n_free, cap_free;
    uint32_t next_id;   /* ids handed out so far */
    std::atomic<uint64_t> bytes;
};

static pool_chunk *pool_chunk_at(const vlist_pool *p, uint32_t id)
{
    pool_chunk **leaf = p->top[id >> POOL_LEAF_BITS];
    return leaf ? leaf[id & (POOL_LEAF - 1)] : NULL;
}

static pool_text *pool_rec(const vlist_pool *p, uint32_t ref)
{
    pool_chunk *c = pool_chunk_at(p, ref >> POOL_OFF_BITS);
    return (pool_text *)((char *)c + (size_t)(ref & ((1u << POOL_OFF_BITS) - 1)) * 4);
}

/* An empty index of size slots, on a cache line. A large one lies in
 * the readers' region, whose pages are offered to huge pages as a whole
 * (os_malloc_region_init): its look-ups land anywhere in it. */
static pool_slot *pool_slots_new(uint64_t size)
{
    if (size > SIZE_MAX / sizeof(pool_slot))
        return NULL;
    size_t bytes = size * sizeof(pool_slot);
    pool_slot *slots = (pool_slot *)os_malloc_align(bytes, 64);
    if (!slots)
        return NULL;
    memset(slots, 0, bytes);
    return slots;
}

/* The bytes an index of size slots takes (os_malloc_align's block). */
static uint64_t pool_slots_bytes(uint64_t size)
{
    return os_malloc_footprint(size * sizeof(pool_slot) + 64 + 7);
}

/* A new index of size slots (a power of two) holding every entry. */
static int pool_rehash(vlist_pool *p, uint64_t size)
{
    pool_slot *slots = pool_slots_new(size);
    if (!slots)
        return -1;
    uint64_t mask = size - 1;
    for (uint64_t i = 0; i < p->size; i++) {
        pool_slot *o = &p->slots[i];
        if (!o->ref)
            continue;
        uint64_t k = o->hash & mask;
        while (slots[k].ref)
            k = (k + 1) & mask;
        slots[k] = *o;
    }
    if (p->slots)
        p->bytes -= pool_slots_bytes(p->size);
    os_free_align(p->slots);
    p->slots = slots;
    p->size = size;
    p->bytes += pool_slots_bytes(size);
    return 0;
}

static int pool_grow(vlist_pool *p, uint64_t want)
{
    uint64_t size = POOL_MIN_SLOTS;
    while (size < want * 2)
        size <<= 1;
    return size <= p->size ? 0 : pool_rehash(p, size);
}

void vlist_pool_shrink(vlist_pool *p)
{
    if (!p)
        return;
    uint64_t size = POOL_MIN_SLOTS;
    while (size < p->used * 2)
        size <<= 1;
    if (size * 4 <= p->size)
        pool_rehash(p, size * 2);
}

/* A chunk id, with its leaf made when new. UINT32_MAX when none is left. */
static uint32_t pool_id_new(vlist_pool *p)
{
    if (p->n_free)
        return p->free_ids[--p->n_free];
    uint32_t id = p->next_id;
    if (id >= POOL_TOP * POOL_LEAF)
        return UINT32_MAX;
    pool_chunk ***leaf = &p->top[id >> POOL_LEAF_BITS];
    if (!*leaf) {
        *leaf = (pool_chunk **)os_calloc(POOL_LEAF, sizeof(pool_chunk *));
        if (!*leaf)
            return UINT32_MAX;
        p->bytes += POOL_LEAF * sizeof(pool_chunk *);
    }
    p->next_id++;
    return id;
}

static void pool_chunk_free(vlist_pool *p, pool_chunk *c)
{
    if (c->prev)
        c->prev->next = c->next;
    else if (p->chunks == c)
        p->chunks = c->next;
    if (c->next)
        c->next->prev = c->prev;
    p->top[c->id >> POOL_LEAF_BITS][c->id & (POOL_LEAF - 1)] = NULL;
    if (p->n_free == p->cap_free) {
        uint32_t cap = p->cap_free ? p->cap_free * 2 : 64;
        uint32_t *ids = (uint32_t *)os_realloc(p->free_ids, cap * sizeof(uint32_t));
        if (ids) {
            p->bytes += (cap - p->cap_free) * sizeof(uint32_t);
            p->free_ids = ids;
            p->cap_free = cap;
        }
    }
    if (p->n_free < p->cap_free)
        p->free_ids[p->n_free++] = c->id; /* else the id is not used again */
    p->bytes -= os_malloc_footprint(c->size);
    os_free(c);
}

/* A record of len text bytes from the chunk being filled, or a new one;
 * its ref in *ref. */
static pool_text *pool_rec_alloc(vlist_pool *p, size_t len, uint32_t *ref)
{
    size_t need = pool_rec_size(len);
    pool_chunk *c = p->chunks;
    if (!c || c->size - c->used < need) {
        size_t size = sizeof(pool_chunk) + need > POOL_CHUNK_SIZE / 4
                          ? sizeof(pool_chunk) + need
                          : POOL_CHUNK_SIZE;
        if (size > UINT32_MAX)
            return NULL;
        c = (pool_chunk *)os_malloc(size);
        if (!c)
            return NULL;
        uint32_t id = pool_id_new(p);
        if (id == UINT32_MAX) {
            os_free(c);
            return NULL;
        }
        c->prev = c->next = NULL;
        c->live = 0;
        c->used = sizeof(pool_chunk);
        c->size = (uint32_t)size;
        c->id = id;
        p->top[id >> POOL_LEAF_BITS][id & (POOL_LEAF - 1)] = c;
        p->bytes += os_malloc_footprint(size);
        if (size == POOL_CHUNK_SIZE || !p->chunks) {
            /* the new chunk is the one to fill from now on; the old one
             * goes at once when nothing in it is held any more */
            pool_chunk *old = p->chunks;
            if (old && old->live == 0)
                pool_chunk_free(p, old);
            c->next = p->chunks;
            if (p->chunks)
                p->chunks->prev = c;
            p->chunks = c;
        } else {
            /* a text of its own: behind the chunk being filled */
            c->next = p->chunks->next;
            c->prev = p->chunks;
            if (c->next)
                c->next->prev = c;
            p->chunks->next = c;
        }
    }
    pool_text *t = (pool_text *)((char *)c + c->used);
    *ref = (c->id << POOL_OFF_BITS) | (c->used / 4);
    c->used += (uint32_t)need;
    c->live++;
    return t;
}

static void pool_rec_free(vlist_pool *p, uint32_t ref)
{
    pool_chunk *c = pool_chunk_at(p, ref >> POOL_OFF_BITS);
    if (--c->live > 0 || c == p->chunks)
        return;
    pool_chunk_free(p, c);
}

/* The slot holding the text, or the empty slot that ends its probe. */
static pool_slot *pool_find(vlist_pool *p, const char *text, size_t len, uint32_t hash)
{
    uint64_t mask = p->size - 1;
    for (uint64_t k = hash & mask;; k = (k + 1) & mask) {
        pool_slot *s = &p->slots[k];
        if (!s->ref)
            return s;
        if (s->hash == hash) {
            pool_text *t = pool_rec(p, s->ref);
            if (t->len == len && memcmp(t->text, text, len) == 0)
                return s;
        }
    }
}

/* Empties slot s, moving later entries of its run back (no tombstones). */
static void pool_slot_clear(vlist_pool *p, pool_slot *s)
{
    uint64_t mask = p->size - 1;
    uint64_t i = (uint64_t)(s - p->slots);
    for (uint64_t j = (i + 1) & mask; p->slots[j].ref; j = (j + 1) & mask) {
        uint64_t k = p->slots[j].hash & mask;
        /* the entry at j may move to i when its home k is not in (i, j] */
        if (i <= j ? (k <= i || k > j) : (k <= i && k > j)) {
            p->slots[i] = p->slots[j];
            i = j;
        }
    }
    p->slots[i].ref = 0;
}

/* A hold of the text whose slot pool_find gave: the ref, or 0. */
static uint32_t pool_take(vlist_pool *p, pool_slot *s, const char *text, size_t len,
                          uint32_t hash)
{
    if (s->ref) {
        pool_rec(p, s->ref)->count++;
        return s->ref;
    }
    uint32_t ref = 0;
    pool_text *t = pool_rec_alloc(p, len, &ref);
    if (!t)
        return 0;
    t->count = 1;
    t->len = (uint32_t)len;
    memcpy(t->text, text, len);
    t->text[len] = 0;
    s->ref = ref;
    s->hash = hash;
    p->used++;
    return ref;
}

uint32_t vlist_hash(const void *data, size_t len)
{
    const uint8_t *p = (const uint8_t *)data;
    uint64_t h = 0x9E3779B97F4A7C15ull ^ len, v;
    for (; len >= 8; p += 8, len -= 8) {
        memcpy(&v, p, 8);
        h = (h ^ v) * 0xFF51AFD7ED558CCDull;
        h ^= h >> 32;
    }
    v = 0;
    memcpy(&v, p, len);
    h = (h ^ v) * 0xC4CEB9FE1A85EC53ull;
    h ^= h >> 29;
    return (uint32_t)(h ^ (h >> 32));
}

uint32_t vlist_pool_ref_hashed(vlist_pool *pool, const char *text, size_t len, uint32_t hash)
{
    if (!pool || !text || len >= UINT32_MAX)
        return 0;
    if ((pool->used + 1) * 2 > pool->size && pool_grow(pool, pool->used + 1) != 0)
        return 0;
    return pool_take(pool, pool_find(pool, text, len, hash), text, len, hash);
}

void vlist_pool_prefetch(const vlist_pool *pool, uint32_t hash)
{
    __builtin_prefetch(&pool->slots[hash & (pool->size - 1)]);
}

vlist_pool *vlist_pool_new(void)
{
    vlist_pool *p = (vlist_pool *)os_zalloc(sizeof(vlist_pool));
    if (!p)
        return NULL;
    new (p) vlist_pool();
    if (pool_grow(p, POOL_MIN_SLOTS / 2) != 0) {
        p->~vlist_pool();
        os_free(p);
        return NULL;
    }
    return p;
}

void vlist_pool_free(vlist_pool *pool)
{
    if (!pool)
        return;
    for (pool_chunk *c = pool->chunks, *n; c; c = n) {
        n = c->next;
        os_free(c);
    }
    for (uint32_t i = 0; i < POOL_TOP; i++)
        os_free(pool->top[i]);
    os_free(pool->free_ids);
    os_free_align(pool->slots);
    pool->~vlist_pool();
    os_free(pool);
}

int vlist_pool_reserve(vlist_pool *pool, uint64_t n)
{
    return pool ? pool_grow(pool, pool->used + n) : -1;
}

uint64_t vlist_pool_texts(vlist_pool *pool)
{
    return pool ? pool->used : 0;
}

uint64_t vlist_pool_bytes(const vlist_pool *pool)
{
    return pool ? pool->bytes.load(std::memory_order_relaxed) + sizeof(*pool) : 0;
}

uint32_t vlist_pool_ref(vlist_pool *pool, const char *text, size_t len)
{
    return text ? vlist_pool_ref_hashed(pool, text, len, vlist_hash(text, len)) : 0;
}

void vlist_pool_hold(vlist_pool *pool, uint32_t ref)
{
    if (pool && ref)
        pool_rec(pool, ref)->count++;
}

const char *vlist_pool_text(const vlist_pool *pool, uint32_t ref)
{
    return pool && ref ? pool_rec(pool, ref)->text : NULL;
}

size_t vlist_pool_len(const vlist_pool *pool, uint32_t ref)
{
    return pool && ref ? pool_rec(pool, ref)->len : 0;
}

void vlist_pool_unref(vlist_pool *pool, uint32_t ref)
{
    if (!pool || !ref)
        return;
    pool_text *t = pool_rec(pool, ref);
    if (--t->count > 0)
        return;
    uint64_t mask = pool->size - 1;
    uint32_t hash = vlist_hash(t->text, t->len);
    for (uint64_t k = hash & mask; pool->slots[k].ref; k = (k + 1) & mask)
        if (pool->slots[k].ref == ref) {
            pool_slot_clear(pool, &pool->slots[k]);
            break;
        }
    pool->used--;
    pool_rec_free(pool, ref);
}
