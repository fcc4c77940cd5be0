/*
 * avl_set.cpp - counted set over an AVL tree.
 */
#include "libpal/basic/avl_set.h"

#include "libpal/basic/avl_core.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

// Keeps one tree node per distinct key with a hold count, so adding a present key only raises its
// count and the node leaves the tree with its last hold. Tree work goes to avl_core, instantiated
// here for avl_set_node. Nodes come from hslab and, under AVL_KEY_STR_DUP, key copies from hpool.
typedef avl_core<avl_set_node> core;

avl_set *avl_set_new(const avl_cfg *cfg)
{
    return core::record_new<avl_set>(cfg);
}

void avl_set_free(avl_set *s)
{
    core::record_free(s);
}

void *avl_set_add(avl_set *s, void *key)
{
    avl_set_node *hit = NULL;

    if (!s || !key)
        return 0;
    // Builds the node with count 0 because the shared count++ below records the hold: a first add
    // ends at 1, a second at 2.
    auto make = [&]() -> avl_set_node * {
        avl_set_node *n = (avl_set_node *)mem_slab_mgr_malloc(s->hslab);
        if (!n)
            return NULL;
        n->key = key;
        if (s->mode & AVL_KEY_STR_DUP) {
            n->key = mem_pool_mgr_strdup(s->hpool, (const char *)key);
            if (!n->key) {
                mem_slab_mgr_free(s->hslab, n);
                return NULL;
            }
        }
        n->count = 0;
        s->keys++;
        return n;
    };
    auto same = [](avl_set_node *) {};
    core::insert(&s->root, s->cmp, key, make, same, &hit);
    if (!OS_ASSERT_TXT("pal", hit != NULL, "node != NULL"))
        return 0;
    hit->count++;
    s->adds++;
    return hit->key;
}

int avl_set_del(avl_set *s, const void *key)
{
    avl_set_node *n;

    if (!s || !key)
        return 0;
    n = core::find(s->root, s->cmp, key);
    if (!n)
        return 0;
    if (n->count > 1) {
        n->count--;
        return 1;
    }
    // Unlinking comes before the frees, because the search down the tree still compares stored
    // keys.
    core::remove(&s->root, s->cmp, key, &n);
    if (s->mode & AVL_KEY_STR_DUP)
        mem_pool_mgr_free(s->hpool, n->key);
    mem_slab_mgr_free(s->hslab, n);
    s->keys--;
    return 1;
}

avl_set_node *avl_set_find(avl_set *s, const void *key)
{
    // A NULL key is refused only in the string modes; otherwise it goes to the comparator as a
    // plain value.
    if (!s || (!key && (s->mode & 3)))
        return NULL;
    return core::find(s->root, s->cmp, key);
}

void *avl_set_get(avl_set *s, const void *key)
{
    avl_set_node *n = avl_set_find(s, key);

    return n ? n->key : 0;
}

uint64_t avl_set_count(avl_set *s)
{
    return s ? s->keys : 0;
}

void avl_set_iter_init(avl_set_iter *it, avl_set *s, uint32_t direction)
{
    core::iter_init(it, s ? s->root : NULL, direction);
    it->key = it->cur ? it->cur->key : 0;
}

void avl_set_iter_next(avl_set_iter *it)
{
    core::iter_next(it);
    it->key = it->cur ? it->cur->key : 0;
}

int avl_set_verify(avl_set *s)
{
    if (!s)
        return 0;
    return core::verify(s->root, s->cmp, s->keys);
}
