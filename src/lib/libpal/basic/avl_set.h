/*
 * avl_set.h - ordered set that counts how many times each key is held.
 *
 * The same tree as the AVL map (avl.h), with a hold count per key instead
 * of a value. Keys, comparators, memory managers and iteration follow the
 * map's rules; only the key mode bits 0x1 and 0x2 apply.
 */
#ifndef LIBPAL_BASIC_AVL_SET_H
#define LIBPAL_BASIC_AVL_SET_H

#include <stdint.h>

#include "libpal/basic/avl.h"

typedef struct avl_set_node {
    void *key;
    uint32_t count; /* how many times the key is held */
    struct avl_set_node *left;
    struct avl_set_node *right;
    int32_t balance;
} avl_set_node;

typedef struct avl_set {
    uint32_t mode;
    cmp_proc cmp;
    struct mem_alloc_mgr *hslab;
    struct mem_alloc_mgr *hpool;
    avl_set_node *root;
    uint64_t keys; /* distinct keys */
    uint64_t adds; /* successful adds, never decreased */
} avl_set;

typedef struct avl_set_iter {
    void *key;
    avl_set_node *cur;
    avl_set_node *stack[100];
    int32_t depth;
    uint32_t direction;
} avl_set_iter;

/* A new empty set (same assertions as avl_new), or NULL. */
avl_set *avl_set_new(const avl_cfg *cfg);
/* Releases nodes, managers, pool and record; NULL is ignored. */
void avl_set_free(avl_set *s);
/* Adds one hold of key: a new node (count 1) or count + 1; adds + 1.
 * Returns the stored key (the pool copy under 0x1); a NULL key returns 0
 * and changes nothing, as does a node that cannot be had. */
void *avl_set_add(avl_set *s, void *key);
/* Releases one hold; the node goes when its count reaches 0. 1 when key
 * was present, 0 when absent or NULL. */
int avl_set_del(avl_set *s, const void *key);
/* The stored key equal to key, or 0. */
void *avl_set_get(avl_set *s, const void *key);
/* The node of key, or NULL. */
avl_set_node *avl_set_find(avl_set *s, const void *key);
/* Distinct keys. */
uint64_t avl_set_count(avl_set *s);
void avl_set_iter_init(avl_set_iter *it, avl_set *s, uint32_t direction);
void avl_set_iter_next(avl_set_iter *it);
/* The map's debug check, against keys. */
int avl_set_verify(avl_set *s);

#endif
