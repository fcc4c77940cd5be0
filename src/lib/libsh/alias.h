/* alias.h -- the shell's alias table and the "alias" and "unalias"
 * commands.
 *
 * 39 buckets of chains {name, value}; a name lives in bucket ((first byte
 * << 4) + sum of all its bytes) mod 39, new names at the end of their chain;
 * listings go bucket by bucket. The table is shared by every session and
 * guarded by the shell lock. Only the first word of a piece is expanded
 * (exec_commands). Log tag "mish".
 */
#ifndef LIBSH_ALIAS_H
#define LIBSH_ALIAS_H

#include <stddef.h>
#include <stdint.h>

#include "libsh/sh_session.h"

#define ALIAS_BUCKETS 39

/* Creates the table with the default aliases a, c, e, s, q, sc, sd, si,
 * sl, sm (a table that cannot be made is fatal, crit "malloc failed").
 * A second call keeps the table. 0. */
int alias_init(void);

/* Frees every entry and the table. 0. */
int alias_exit(void);

/* Defines or replaces the alias name (copies both texts). 0, or -1 for an
 * empty name, no table or no memory. */
int alias_set(const char *name, const char *value);

/* The value of name or NULL. The text stays valid only while no session
 * changes the alias; concurrent callers use alias_lookup. */
const char *alias_get(const char *name);

/* Copies the value of name into out (strict: a value that does not fit
 * counts as missing). 1 when found, else 0. */
int alias_lookup(const char *name, char *out, size_t size);

/* Removes name: 0, or -1 when it is not defined. */
int alias_del(const char *name);

/* The bucket of a name. */
uint32_t alias_hash(const char *name);

/* "alias [name[=value] ...]": lists, prints or defines; 1 when a name was
 * not found, else 0. "-h" prints nothing. */
int32_t cmd_alias(dbgsh_ctx *ctx, int argc, char **argv);

/* "unalias [-a] name ...": removes aliases; 1 when one was missing. */
int32_t cmd_unalias(dbgsh_ctx *ctx, int argc, char **argv);

#endif
