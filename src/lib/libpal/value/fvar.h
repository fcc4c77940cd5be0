/* fvar.h -- named functions (the shell's "call").
 *
 * A library offers an action to the operator with an fvar descriptor it
 * owns (it must outlive the manager), registered in an fvar_mgr in
 * registration order. The function receives the caller's context (the
 * shell passes its session), the number of words from the function's name
 * on and those words (argv[0] is the name). Log tag "pal".
 */
#ifndef LIBPAL_VALUE_FVAR_H
#define LIBPAL_VALUE_FVAR_H

#include "libpal/string/str_array.h"
#include "libpal/value/var_list.h"

typedef int (*fvar_func)(void *ctx, int argc, char **argv);

/* flags of a descriptor: FVAR_F_DEBUG marks a function that reaches
 * beyond the program's own state (files, other programs, the end of the
 * process); the shell runs it only for sessions allowed debug commands. */
#define FVAR_F_DEBUG 0x1

typedef struct fvar {
    const char *name;
    const char *help;
    fvar_func func;
    uint32_t flags; /* FVAR_F_* */
} fvar;

typedef struct fvar_mgr {
    var_list list;
} fvar_mgr;

/* An empty manager; NULL when memory runs out. */
fvar_mgr *fvar_mgr_new(void);

/* Frees the manager (not the descriptors); 0. */
int fvar_mgr_free(fvar_mgr *m);

/* The first descriptor named name, or NULL. */
fvar *fvar_mgr_find(fvar_mgr *m, const char *name);

/* 1 when name is registered, else 0. */
int fvar_mgr_exist(fvar_mgr *m, const char *name);

/* A new str_array of the names in registration order (NULL on failure). */
str_array *fvar_mgr_names(fvar_mgr *m);

/* Registers d: -1 after "error: var=%s already exists\n" (err) for a name
 * already present, -1 after "var=%s init error\n" when func is missing;
 * otherwise 0. */
int fvar_mgr_add(fvar_mgr *m, fvar *d);

/* The named function's result, or VERR_NOT_IMPLEMENTED (-12) when name is
 * not registered. */
int fvar_mgr_call(fvar_mgr *m, const char *name, void *ctx, int argc, char **argv);

/* "%s %s -- %s\n" (prefix, name, help) per descriptor, as a new string. */
char *fvar_mgr_show(fvar_mgr *m, const char *prefix);

#endif
