/*
 * avl.cpp - ordered map over an AVL tree.
 *
 * Ownership by mode: 0x1 keys and 0x100 values are copied into the text
 * pool and released there; 0x200 values are freed with os_free and 0x400
 * values with free_value when replaced or deleted. New copies are made
 * before old ones are released, so re-inserting a stored key or value is
 * safe.
 */
#include "libpal/basic/avl.h"

#include "libpal/basic/avl_core.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_exe.h"

typedef avl_core<avl_node> core;

avl *avl_new(const avl_cfg *cfg)
{
    avl *m = core::record_new<avl>(cfg);

    if (m && cfg)
        m->free_value = cfg->free_value;
    return m;
}

void avl_free(avl *m)
{
    core::record_free(m);
}

/* The key as stored: a pool copy under 0x1, else the pointer itself.
 * NULL when the copy cannot be had. */
static void *key_store(avl *m, void *key)
{
    if (m->mode & AVL_KEY_STR_DUP)
        return mem_pool_mgr_strdup(m->hpool, (const char *)key);
    return key;
}

static void key_release(avl *m, void *key)
{
    if (m->mode & AVL_KEY_STR_DUP)
        mem_pool_mgr_free(m->hpool, key);
}

static void *value_store(avl *m, void *value)
{
    if ((m->mode & AVL_VAL_STR_DUP) && value)
        return mem_pool_mgr_strdup(m->hpool, (const char *)value);
    return value;
}

static void value_release(avl *m, void *value)
{
    if (!value)
        return;
    if (m->mode & AVL_VAL_STR_DUP)
        mem_pool_mgr_free(m->hpool, value);
    else if (m->mode & AVL_VAL_FREE)
        os_free(value);
    else if ((m->mode & AVL_VAL_FREE_CB) && m->free_value)
        m->free_value(value);
}

int avl_insert(avl *m, void *key, void *value)
{
    avl_node *hit = NULL;
    bool added = false;

    if (!m || (!key && (m->mode & 3)))
        return 0;
    auto make = [&]() -> avl_node * {
        avl_node *n = (avl_node *)mem_slab_mgr_malloc(m->hslab);
        if (!n)
            return NULL;
        n->key = key_store(m, key);
        n->value = value_store(m, value);
        if ((!n->key && key) || (!n->value && value)) {
            if (n->key != key)
                key_release(m, n->key);
            mem_slab_mgr_free(m->hslab, n);
            return NULL;
        }
        added = true;
        return n;
    };
    auto same = [&](avl_node *n) {
        void *k = key_store(m, key);
        void *v = value_store(m, value);
        if ((!k && key) || (!v && value)) {
            /* No room for the copies: the old pair stays. */
            if (k != key)
                key_release(m, k);
            if (v != value)
                mem_pool_mgr_free(m->hpool, v);
            return;
        }
        if (k != n->key)
            key_release(m, n->key);
        n->key = k;
        if (v != n->value)
            value_release(m, n->value);
        n->value = v;
    };
    core::insert(&m->root, m->cmp, key, make, same, &hit);
    if (!OS_ASSERT_TXT("pal", hit != NULL, "node != NULL"))
        return 0;
    if (!added)
        return 0;
    m->count++;
    return 1;
}

void *avl_get(avl *m, const void *key)
{
    avl_node *n;

    if (!m || (!key && (m->mode & 3)))
        return 0;
    n = core::find(m->root, m->cmp, key);
    return n ? n->value : 0;
}

int avl_del(avl *m, const void *key)
{
    avl_node *n = NULL;

    if (!m || (!key && (m->mode & 3)))
        return 0;
    core::remove(&m->root, m->cmp, key, &n);
    if (!n)
        return 0;
    key_release(m, n->key);
    value_release(m, n->value);
    mem_slab_mgr_free(m->hslab, n);
    m->count--;
    return 1;
}

static void iter_load(avl_iter *it)
{
    it->key = it->cur ? it->cur->key : 0;
    it->value = it->cur ? it->cur->value : 0;
}

void avl_iter_init(avl_iter *it, avl *m, uint32_t direction)
{
    core::iter_init(it, m ? m->root : NULL, direction);
    iter_load(it);
}

void avl_iter_next(avl_iter *it)
{
    core::iter_next(it);
    iter_load(it);
}

int avl_verify(avl *m)
{
    if (!m)
        return 0;
    return core::verify(m->root, m->cmp, m->count);
}
