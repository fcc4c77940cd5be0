/* dvar.h -- named settable variables (the shell's "set", the web console's
 * settings page).
 *
 * A library exposes a setting with a dvar descriptor it owns (it must
 * outlive the manager) and registers it in a dvar_mgr (the command shell
 * owns the process's manager; the log library registers "log.level" in
 * it). A setting is written from text by its set callback and read as
 * text by its get callback; a descriptor without them is backed by its
 * value2 (an integer in place or behind a pointer).
 *
 * Callback contracts:
 *   set(text, err)   0 on success; on refusal a negative result with a
 *                    message in err (DVAR_ERR_SIZE bytes, NUL-terminated)
 *   get(buf, size)   writes the value text with its NUL into buf (size is
 *                    DVAR_GET_SIZE); 0
 * Both may run on any shell session's thread: the variable protects what
 * it changes. The manager runs them without holding its own lock.
 * Log tag "pal".
 */
#ifndef LIBPAL_VALUE_DVAR_H
#define LIBPAL_VALUE_DVAR_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_array.h"
#include "libpal/value/value2.h"
#include "libpal/value/var_list.h"

#define DVAR_TYPE_ENUM 1    /* values listed in range, '|'-separated */
#define DVAR_GET_SIZE 8192  /* value text buffer */
#define DVAR_ERR_SIZE 4096  /* error message buffer */

typedef int (*dvar_set_fn)(const char *text, char *err);
typedef int (*dvar_get_fn)(char *buf, int size);

typedef struct dvar {
    const char *name;    /* e.g. "log.level" */
    uint32_t type;       /* DVAR_TYPE_ENUM, anything else: free text */
    const char *range;   /* enum values "a|b|c"; may be NULL for text */
    const char *help;    /* one-line description */
    dvar_set_fn set;     /* NULL: through value2 */
    dvar_get_fn get;     /* NULL: through value2 */
    struct value2 value2;
} dvar;

typedef struct dvar_mgr {
    var_list list;
} dvar_mgr;

/* An empty manager; NULL when memory runs out. */
dvar_mgr *dvar_mgr_new(void);

/* Frees the manager (not the descriptors); 0. */
int dvar_mgr_free(dvar_mgr *m);

/* The first descriptor named name, or NULL. */
dvar *dvar_mgr_find(dvar_mgr *m, const char *name);

/* 1 when name is registered, else 0. */
int dvar_mgr_exist(dvar_mgr *m, const char *name);

/* A new str_array of the names in registration order (NULL on failure). */
str_array *dvar_mgr_names(dvar_mgr *m);

/* Registers d: -1 after "error: var=%s already exists\n" (err) for a name
 * already present; -1 after "var=%s set error\n" when it has neither a set
 * callback nor a usable value2 (type 14, or 15 with a pointer); else 0. */
int dvar_mgr_add(dvar_mgr *m, dvar *d);

/* The value text of d into buf (DVAR_GET_SIZE bytes): get, else value2;
 * 0. With neither, buf receives "error: not support", "error: var.name %s
 * get=NULL error\n" is logged (err) and -1 returned. */
int dvar_mgr_get(const dvar *d, char *buf);

/* Sets the named variable from text: set, else value2 (else -1). A name
 * that is not registered gives VERR_NOT_IMPLEMENTED (-12) with "The set variable '%s' does not
 * exist" in err (DVAR_ERR_SIZE bytes). */
int dvar_mgr_set(dvar_mgr *m, const char *name, const char *text, char *err);

/* A new str_array of the named variable's range values (split at '|';
 * empty for a variable without a range), or NULL when name is not
 * registered. */
str_array *dvar_mgr_range(dvar_mgr *m, const char *name);

/* "set %s [%s] -- %s\n" (name, range, help) per variable, as a new string. */
char *dvar_mgr_show(dvar_mgr *m);

/* "%s=%s\n" (name, value) per variable, the value in single quotes when it
 * holds a blank, a tab or ';'; a new string. */
char *dvar_mgr_dump(dvar_mgr *m);

/* The settings as a JSON array, a new string: one row per variable,
 * {"desc":name,"name":name,"value":value,"type":"enum"|"string"} plus
 * ,"range":values with '|' turned into '/' for an enum; rows joined by ','
 * and the last row followed by a blank: [{...},{...} ]. "[]" when empty.
 * Every text is JSON-escaped. */
char *dvar_mgr_dump_json(dvar_mgr *m);

#endif
