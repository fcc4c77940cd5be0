/* rvar.h -- named readable values (the shell's "show").
 *
 * A library describes a value it lets the operator read with an rvar
 * descriptor it owns (it must outlive the manager) and registers it in an
 * rvar_mgr; the manager keeps pointers in registration order and never
 * copies or frees a descriptor. Names are unique per manager. Log tag "pal".
 */
#ifndef LIBPAL_VALUE_RVAR_H
#define LIBPAL_VALUE_RVAR_H

#include "libpal/string/str_array.h"
#include "libpal/value/var_list.h"

/* A new counted string (freed by the caller with os_free), or NULL. */
typedef char *(*rvar_get_fn)(void);

typedef struct rvar {
    const char *name;
    const char *help;
    rvar_get_fn get;
} rvar;

typedef struct rvar_mgr {
    var_list list;
} rvar_mgr;

/* An empty manager; NULL when memory runs out. */
rvar_mgr *rvar_mgr_new(void);

/* Frees the manager (not the descriptors); 0. */
int rvar_mgr_free(rvar_mgr *m);

/* The first descriptor named name, or NULL. */
rvar *rvar_mgr_find(rvar_mgr *m, const char *name);

/* 1 when name is registered, else 0. */
int rvar_mgr_exist(rvar_mgr *m, const char *name);

/* A new str_array of the names in registration order (NULL on failure). */
str_array *rvar_mgr_names(rvar_mgr *m);

/* Registers d: -1 after "error: var=%s already exists\n" (err) for a name
 * already present, -1 after "var=%s init error\n" when get is missing;
 * otherwise 0. */
int rvar_mgr_add(rvar_mgr *m, rvar *d);

/* The get result of the named rvar (free with os_free), or NULL when the
 * name is not registered. */
char *rvar_mgr_call(rvar_mgr *m, const char *name);

/* "show %s -- %s\n" (name, help) per descriptor, as a new string. */
char *rvar_mgr_show(rvar_mgr *m);

#endif
