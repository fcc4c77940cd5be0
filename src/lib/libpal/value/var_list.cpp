/* var_list.cpp -- the locked descriptor list shared by the named-variable
 * managers, and the steps the managers share. */
#include "libpal/value/var_list.h"

#include <string.h>

#include "libpal/env/malloc.h"
#include "libpal/env/os_log.h"
#include "libpal/string/str_buf.h"

// Keeps descriptor pointers in one array under one mutex and gives the named-variable managers
// their common create, register, list and free steps. Registration checks the name, then appends
// under the lock; listings copy the pointers under the lock and format from the copy. Only
// pointers are stored, so a descriptor must stay valid, with its name unchanged, while the list is
// in use.
int var_list_init(var_list *l)
{
    // Zeroing comes first because a failed setup calls var_list_exit, which must find a NULL lock
    // and empty items rather than garbage.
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

    // The lock spans both the search and the append; released between them, two threads could add
    // the same name.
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
    // The extra zeroed slot ends the copy with NULL and keeps the request above zero bytes, so an
    // empty list still gives a non-NULL result: 3 items take 4 slots, 0 items take 1.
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
        // A failed add drops the whole array, so callers never see a partial list of names.
        if (str_array_add(a, var_name(all[i])) != 0) {
            str_array_free(a);
            a = NULL;
        }
    }
    os_free(all);
    return a;
}

/* ---- the managers' shared steps ------------------------------------------ */

#define TAG "pal"

void *var_list_mgr_new(size_t size)
{
    var_list *l = (var_list *)os_zalloc(size);

    if (l && var_list_init(l) != 0) {
        os_free(l);
        l = NULL;
    }
    return l;
}

void var_list_mgr_free(var_list *l)
{
    if (l) {
        var_list_exit(l);
        os_free(l);
    }
}

int var_list_register(var_list *l, void *d, int usable, const char *bad_fmt, const char *func)
{
    if (l == NULL || d == NULL || var_name(d) == NULL)
        return -1;
    const char *name = var_name(d);
    // Looking first makes a duplicate name win over an unusable descriptor when choosing the
    // message.
    if (var_list_find(l, name)) {
        log2_printf(NULL, LOG2_ERR, TAG, __FILE__, __LINE__, func,
                    "error: var=%s already exists\n", name);
        return -1;
    }
    if (!usable) {
        log2_printf(NULL, LOG2_ERR, TAG, __FILE__, __LINE__, func, bad_fmt, name);
        return -1;
    }
    // The lookup above released the lock, so another thread may have registered the name since;
    // the add's own check decides.
    if (var_list_add(l, d) == -1) {
        log2_printf(NULL, LOG2_ERR, TAG, __FILE__, __LINE__, func,
                    "error: var=%s already exists\n", name);
        return -1;
    }
    return 0;
}

char *var_list_show(var_list *l, const char *prefix, size_t help_offset)
{
    uint64_t n = 0;
    void **all = l ? var_list_snapshot(l, &n) : NULL;
    str_buf *b = str_buf_new();

    for (uint64_t i = 0; b && all && i < n; i++) {
        // Steps help_offset bytes into the descriptor and reads the text pointer there, which
        // serves differing record types.
        const char *help = *(const char *const *)((const char *)all[i] + help_offset);
        str_buf_printf(b, "%s %s -- %s\n", prefix ? prefix : "", var_name(all[i]),
                       help ? help : "");
    }
    os_free(all);
    return b ? str_buf_detach0(b) : NULL;
}
