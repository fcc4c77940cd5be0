/* var_list.cpp -- the locked descriptor list shared by the named-variable
 * managers. */
#include "libpal/value/var_list.h"

#include <string.h>

#include "libpal/env/malloc.h"

int var_list_init(var_list *l)
{
    memset(l, 0, sizeof(*l));
    l->lock = mutex_malloc();
    if (l->lock == NULL || mem_ptr_init(&l->items) != 0) {
        var_list_exit(l);
        return -1;
    }
    return 0;
}

void var_list_exit(var_list *l)
{
    mem_ptr_exit(&l->items);
    if (l->lock)
        mutex_free(l->lock);
    l->lock = NULL;
}

/* Lookup with the lock held. */
static void *var_list_find_locked(var_list *l, const char *name)
{
    for (uint64_t i = 0; i < l->items.n; i++) {
        const char *n = var_name(l->items.p[i]);
        if (n && name && strcmp(n, name) == 0)
            return l->items.p[i];
    }
    return NULL;
}

void *var_list_find(var_list *l, const char *name)
{
    void *d;

    if (l == NULL || name == NULL)
        return NULL;
    mutex_lock(l->lock);
    d = var_list_find_locked(l, name);
    mutex_unlock(l->lock);
    return d;
}

int var_list_add(var_list *l, void *d)
{
    int rc = 0;

    mutex_lock(l->lock);
    if (var_list_find_locked(l, var_name(d)))
        rc = -1;
    else if (mem_ptr_add(&l->items, d) != 0)
        rc = -2;
    mutex_unlock(l->lock);
    return rc;
}

void **var_list_snapshot(var_list *l, uint64_t *n)
{
    void **copy;

    mutex_lock(l->lock);
    *n = l->items.n;
    copy = (void **)os_calloc(*n + 1, sizeof(void *));
    if (copy && *n)
        memcpy(copy, l->items.p, *n * sizeof(void *));
    mutex_unlock(l->lock);
    return copy;
}

str_array *var_list_names(var_list *l)
{
    uint64_t n = 0;
    void **all = var_list_snapshot(l, &n);
    str_array *a = all ? str_array_new(n ? n : 1, STR_ARRAY_OWN) : NULL;

    for (uint64_t i = 0; a && i < n; i++) {
        if (str_array_add(a, var_name(all[i])) != 0) {
            str_array_free(a);
            a = NULL;
        }
    }
    os_free(all);
    return a;
}
