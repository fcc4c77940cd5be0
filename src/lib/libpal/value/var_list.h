/* var_list.h -- the list behind the named-variable managers (rvar, fvar,
 * dvar).
 *
 * A var_list holds pointers to caller-owned descriptors whose first field
 * is their name text, in registration order. Appends and lookups take the
 * list's own short-held lock; a listing works on a snapshot of the
 * pointers, so descriptors' callbacks always run without the lock and a
 * late registration never races with a reader. Descriptors are never
 * removed and must outlive the list.
 */
#ifndef LIBPAL_VALUE_VAR_LIST_H
#define LIBPAL_VALUE_VAR_LIST_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/env/os_lock.h"
#include "libpal/memory/mem_ptr.h"
#include "libpal/string/str_array.h"

typedef struct var_list {
    mem_ptr items; /* descriptor pointers, NULL after the last */
    mutex *lock;
} var_list;

/* An empty list (first capacity 16). 0, or -1 when memory runs out. */
int var_list_init(var_list *l);

/* Frees the storage and the lock (not the descriptors). */
void var_list_exit(var_list *l);

/* The first descriptor named name (exact comparison), or NULL. */
void *var_list_find(var_list *l, const char *name);

/* Appends d unless a descriptor of that name is present: 0; -1 for a
 * present name (1 is never returned); -2 when memory runs out. */
int var_list_add(var_list *l, void *d);

/* A NULL-ended copy of the pointers (free with os_free), *n their count;
 * NULL when memory runs out. */
void **var_list_snapshot(var_list *l, uint64_t *n);

/* A new owning str_array of the names in registration order. */
str_array *var_list_names(var_list *l);

/* ---- the managers' shared steps ----
 * Each manager (rvar_mgr, fvar_mgr, dvar_mgr) is a record whose one member
 * is its var_list, so these work on the list inside it. */

/* A new manager record of size bytes with its list set up; NULL when
 * memory runs out. */
void *var_list_mgr_new(size_t size);

/* Frees a manager record and its list (not the descriptors); NULL is
 * ignored. */
void var_list_mgr_free(var_list *l);

/* Registers d (first field its name) in l for the manager call func (the
 * function named in the log lines): -1 when l, d or the name is NULL; -1
 * after "error: var=%s already exists\n" (err) when the name is present;
 * -1 after bad_fmt (err, formatted with the name) when usable is 0; else
 * 0. */
int var_list_register(var_list *l, void *d, int usable, const char *bad_fmt, const char *func);

/* One "<prefix> <name> -- <help>\n" line per descriptor, help being the
 * text pointer at help_offset in it (NULL prints ""), as a new string
 * (os_free); NULL when memory runs out. A NULL list gives "". */
char *var_list_show(var_list *l, const char *prefix, size_t help_offset);

/* The name of a descriptor (its first field). */
static inline const char *var_name(const void *d)
{
    return *(const char *const *)d;
}

#endif
