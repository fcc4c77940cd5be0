/*
 * avl_core.h - the record set-up, balancing, search, removal, iteration and
 * checking code shared by the AVL map (avl.cpp) and the AVL set
 * (avl_set.cpp). Private to those two files.
 *
 * A node type N has the fields key, left, right and balance (height of the
 * right subtree minus height of the left, always -1, 0 or 1 between
 * operations). Directions are -1 (left) and +1 (right). A tree record T
 * has the fields mode, cmp, hslab and hpool.
 */
#ifndef LIBPAL_BASIC_AVL_CORE_H
#define LIBPAL_BASIC_AVL_CORE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "libpal/basic/avl.h"
#include "libpal/basic/cmp.h"
#include "libpal/env/malloc.h"
#include "libpal/memory/mem_alloc_mgr.h"
#include "libpal/os/os_exe.h"


#define AVL_STACK_MAX 100

template <class N>
struct avl_core {
    /*
     * A new zeroed tree record T (the map or the set) with the mode, the key
     * order and both memory managers (nodes of type N, copied texts) taken
     * from cfg (NULL: all 0). NULL after an assertion line when the record
     * or a manager cannot be had.
     */
    template <class T>
    static T *record_new(const avl_cfg *cfg)
    {
        avl_cfg zero = {};
        T *t;

        if (!cfg)
            cfg = &zero;
        t = (T *)os_zalloc(sizeof(T));
        if (!OS_ASSERT_TXT("pal", t != NULL, "avl != NULL"))
            return NULL;
        t->mode = cfg->mode;
        t->cmp = cmp_key_get_proc(cfg->mode, cfg->cmp);
        t->hslab = mem_slab_mgr_init(cfg->slab_type, cfg->arg, sizeof(N));
        t->hpool = mem_pool_mgr_init(cfg->pool_type, cfg->arg);
        if (!OS_ASSERT_TXT("pal", t->hslab != NULL, "avl->hslab != NULL") ||
            !OS_ASSERT_TXT("pal", t->hpool != NULL, "avl->hpool != NULL")) {
            record_free(t);
            return NULL;
        }
        return t;
    }

    /* Releases both managers (every node and copied text with them) and
     * the record t; NULL is ignored. */
    template <class T>
    static void record_free(T *t)
    {
        if (!t)
            return;
        mem_slab_mgr_exit(t->hslab);
        mem_pool_mgr_exit(t->hpool);
        os_free(t);
    }

    static N *&link(N *n, int dir) { return dir < 0 ? n->left : n->right; }

    static int cmp3(cmp_proc cmp, const void *a, const void *b)
    {
        int r = cmp(a, b);
        return r < 0 ? -1 : r > 0;
    }

    static N *find(N *n, cmp_proc cmp, const void *key)
    {
        while (n) {
            int c = cmp3(cmp, key, n->key);
            if (c == 0)
                return n;
            n = link(n, c);
        }
        return NULL;
    }

    /*
     * Rebalances *pp after its subtree on side dir became one level higher
     * than before, relative to the other side (an insert on side dir, or a
     * removal on side -dir). Returns the new balance of the subtree root.
     */
    static int lean(N **pp, int dir)
    {
        N *node = *pp;

        if (node->balance != dir) {
            node->balance += dir;
            return node->balance;
        }
        N *child = link(node, dir);
        if (child->balance == -dir) {
            /* Double rotation: the grandchild becomes the subtree root. */
            N *g = link(child, -dir);
            link(child, -dir) = link(g, dir);
            link(node, dir) = link(g, -dir);
            link(g, dir) = child;
            link(g, -dir) = node;
            node->balance = g->balance == dir ? -dir : 0;
            child->balance = g->balance == -dir ? dir : 0;
            g->balance = 0;
            *pp = g;
            return 0;
        }
        /* Single rotation. */
        link(node, dir) = link(child, -dir);
        link(child, -dir) = node;
        child->balance -= dir;
        node->balance = -child->balance;
        *pp = child;
        return child->balance;
    }

    /* Side dir of *pp grew: rebalance; returns whether *pp grew. */
    static bool grew(N **pp, int dir) { return lean(pp, dir) != 0; }

    /* Side side of *pp shrank: rebalance; returns whether *pp shrank. */
    static bool shrank(N **pp, int side) { return lean(pp, -side) == 0; }

    /*
     * Inserts key below *pp. make() gives a new node with the key (or NULL
     * when none can be had); same(node) handles an equal key. *hit receives
     * the new or equal node (NULL when make failed). Returns whether the
     * subtree grew.
     */
    template <class Make, class Same>
    static bool insert(N **pp, cmp_proc cmp, const void *key, Make &make, Same &same,
                       N **hit)
    {
        N *n = *pp;

        if (!n) {
            n = make();
            *hit = n;
            if (!n)
                return false;
            n->left = n->right = NULL;
            n->balance = 0;
            *pp = n;
            return true;
        }
        int c = cmp3(cmp, key, n->key);
        if (c == 0) {
            *hit = n;
            same(n);
            return false;
        }
        if (!insert(&link(n, c), cmp, key, make, same, hit))
            return false;
        return grew(pp, c);
    }

    /* Unlinks the extreme node on side dir of the subtree *pp and returns
     * it; *sh tells whether the subtree shrank. */
    static N *take_extreme(N **pp, int dir, bool *sh)
    {
        N *n = *pp;

        if (link(n, dir)) {
            N *x = take_extreme(&link(n, dir), dir, sh);
            if (*sh)
                *sh = shrank(pp, dir);
            return x;
        }
        *pp = link(n, -dir);
        *sh = true;
        return n;
    }

    /*
     * Unlinks the node at *pp from the tree. A node with at most one child
     * is replaced by it; one with two children by the rightmost node of its
     * left subtree (balance 0 or -1) or the leftmost of its right subtree
     * (balance 1), which takes over its children and balance. Returns
     * whether the subtree shrank.
     */
    static bool unlink_at(N **pp)
    {
        N *n = *pp;

        if (!n->left || !n->right) {
            *pp = n->left ? n->left : n->right;
            return true;
        }
        int side = n->balance == 1 ? 1 : -1;
        bool sh;
        N *r = take_extreme(&link(n, side), -side, &sh);
        r->left = n->left;
        r->right = n->right;
        r->balance = n->balance;
        *pp = r;
        return sh ? shrank(pp, side) : false;
    }

    /* Removes the node of key below *pp; *gone receives it (NULL when
     * absent). Returns whether the subtree shrank. */
    static bool remove(N **pp, cmp_proc cmp, const void *key, N **gone)
    {
        N *n = *pp;

        if (!n) {
            *gone = NULL;
            return false;
        }
        int c = cmp3(cmp, key, n->key);
        if (c == 0) {
            *gone = n;
            return unlink_at(pp);
        }
        if (!remove(&link(n, c), cmp, key, gone))
            return false;
        return shrank(pp, c);
    }

    /* Height of the subtree, or -1 when a balance is wrong somewhere. */
    static int check(N *n, cmp_proc cmp, const void **prev, bool *have_prev, uint64_t *total)
    {
        if (!n)
            return 0;
        int hl = check(n->left, cmp, prev, have_prev, total);
        if (hl < 0)
            return -1;
        if (*have_prev && cmp3(cmp, *prev, n->key) >= 0)
            return -1;
        *prev = n->key;
        *have_prev = true;
        (*total)++;
        int hr = check(n->right, cmp, prev, have_prev, total);
        if (hr < 0)
            return -1;
        if (n->balance != hr - hl || n->balance < -1 || n->balance > 1)
            return -1;
        return 1 + (hl > hr ? hl : hr);
    }

    static int verify(N *root, cmp_proc cmp, uint64_t count)
    {
        const void *prev = NULL;
        bool have_prev = false;
        uint64_t total = 0;

        if (check(root, cmp, &prev, &have_prev, &total) < 0)
            return 0;
        return total == count;
    }

    /* Iteration with an explicit stack: d is 0 ascending (first side left),
     * 1 descending (first side right). */
    static int first_side(uint32_t d) { return d ? 1 : -1; }

    template <class It>
    static void descend(It *it, N *n)
    {
        int s = first_side(it->direction);
        while (link(n, s)) {
            if (!OS_ASSERT("pal", it->depth < AVL_STACK_MAX))
                break;
            it->stack[it->depth++] = n;
            n = link(n, s);
        }
        it->cur = n;
    }

    template <class It>
    static void iter_init(It *it, N *root, uint32_t direction)
    {
        it->depth = 0;
        it->direction = direction ? 1 : 0;
        it->cur = NULL;
        if (root)
            descend(it, root);
    }

    template <class It>
    static void iter_next(It *it)
    {
        N *n = it->cur;

        if (!n)
            return;
        N *o = link(n, -first_side(it->direction));
        if (o)
            descend(it, o);
        else
            it->cur = it->depth > 0 ? it->stack[--it->depth] : NULL;
    }
};

#endif
