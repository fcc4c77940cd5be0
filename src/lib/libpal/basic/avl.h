/*
 * avl.h - ordered map over a balanced binary search tree.
 *
 * Keys are texts (compared as strings) or pointer-sized numbers (compared
 * as unsigned numbers), or whatever a given comparator decides. Nodes come
 * from a fixed-size manager and copied texts from a pool, so freeing a map
 * releases its memory in bulk. Iterators walk the keys in ascending or
 * descending order without parent links. A map is used by one thread at a
 * time or under its owner's lock.
 */
#ifndef LIBPAL_BASIC_AVL_H
#define LIBPAL_BASIC_AVL_H

#include <stdint.h>

#include "libpal/basic/cmp.h"

struct mem_alloc_mgr;

/* Mode bits of the configuration. */
#define AVL_KEY_STR_DUP 0x1    /* keys are texts copied into the pool */
#define AVL_KEY_STR     0x2    /* keys are texts, not copied */
#define AVL_VAL_STR_DUP 0x100  /* map: values are texts copied into the pool */
#define AVL_VAL_FREE    0x200  /* map: values are owned, freed with os_free */
#define AVL_VAL_FREE_CB 0x400  /* map: values are freed with free_value */

/* Configuration read by the constructors; NULL means all fields 0. */
typedef struct avl_cfg {
    uint32_t mode;
    /* key order; NULL: string comparison when mode & 3, else unsigned
     * number comparison */
    cmp_proc cmp;
    void *arg;           /* handed to the memory managers */
    uint32_t slab_type;  /* node manager type: 0 */
    uint32_t pool_type;  /* text pool manager type: 0 */
    void (*free_value)(void *value); /* map, mode 0x400 */
} avl_cfg;

typedef struct avl_node {
    void *key;
    void *value;
    struct avl_node *left;
    struct avl_node *right;
    int32_t balance;
} avl_node;

typedef struct avl {
    uint32_t mode;
    cmp_proc cmp;
    void (*free_value)(void *value);
    struct mem_alloc_mgr *hslab; /* nodes */
    struct mem_alloc_mgr *hpool; /* copied texts */
    avl_node *root;
    uint64_t count;
} avl;

/* Iterator: ended when cur is NULL. direction 0 ascending, 1 descending. */
typedef struct avl_iter {
    void *key;
    void *value;
    avl_node *cur;
    avl_node *stack[100];
    int32_t depth;
    uint32_t direction;
} avl_iter;

/* A new empty map, or NULL after an assertion line when the record or a
 * manager cannot be had. */
avl *avl_new(const avl_cfg *cfg);

/* Releases every node, both managers (with all copied keys and values) and
 * the record. Values under 0x200 and 0x400 are not freed here: owners free
 * them first by iterating. NULL is ignored. */
void avl_free(avl *m);

/* Inserts key -> value, or replaces the value (and the key) of an equal
 * key, releasing the old ones by the mode bits. 1 when a node was added;
 * 0 when replaced, or when no node could be had (assertion "node != NULL").
 * Text-keyed maps refuse a NULL key with 0. */
int avl_insert(avl *m, void *key, void *value);

/* The value of key, or 0. */
void *avl_get(avl *m, const void *key);

/* Removes key, releasing key and value by the mode bits: 1, or 0 when
 * absent. */
int avl_del(avl *m, const void *key);

/* Positions it on the first key in the direction (key and value set). */
void avl_iter_init(avl_iter *it, avl *m, uint32_t direction);
/* Moves to the next key; at the end key and value are 0 and cur NULL. */
void avl_iter_next(avl_iter *it);

/* Debug check: 1 when every balance matches the subtree heights and lies in
 * -1..1, the keys are strictly increasing in order and the node total
 * equals count; else 0. */
int avl_verify(avl *m);

#endif
