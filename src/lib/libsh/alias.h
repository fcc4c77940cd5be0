/* alias.h -- the shell's alias table and the "alias" and "unalias"
 * commands.
 *
 * 39 buckets of chains of "name=value" entries; a name lives in bucket
 * ((first byte << 4) + sum of all its bytes) mod 39, new names at the end
 * of their chain; listings go bucket by bucket. The shared table holds the defaults, the
 * program's own aliases and those the terminal defines; every session
 * expands them. A network, web or pipe session defines and removes only
 * aliases of its own (a table of the same form in its session record,
 * looked at before the shared one and freed with the session), so no
 * session ever runs an alias that another session set: the aliases are
 * one overlay (sh_overlay.h). Only the first word of a piece is expanded
 * (exec_commands). Log tag "mish".
 */
#ifndef LIBSH_ALIAS_H
#define LIBSH_ALIAS_H

#include <stddef.h>
#include <stdint.h>

#include "libsh/sh_session.h"

#define ALIAS_BUCKETS 39

/* The help texts of the commands' rows. */
#define ALIAS_HELP "Define or display alias"
#define UNALIAS_HELP "Delete the alias set by alias"

/* Creates the table with the default aliases a, c, e, s, q, sc, sd, si,
 * sl, sm (a table that cannot be made is fatal, crit "malloc failed").
 * A second call keeps the table. 0. */
int alias_init(void);

/* Frees every entry and the table. 0. */
int alias_exit(void);

/* Defines or replaces the shared alias name (copies both texts). 0, or -1
 * for an empty name, no table or no memory. */
int alias_set(const char *name, const char *value);

/* Copies the shared value of name into out (strict: a value that does not
 * fit counts as missing). 1 when found, else 0. */
int alias_get(const char *name, char *out, size_t size);

/* What name expands to in session ctx, copied into out like alias_get:
 * the session's own alias, else the shared one. 1 when found, else 0. */
int alias_session_lookup(const dbgsh_ctx *ctx, const char *name, char *out, size_t size);

/* Frees the aliases session ctx defined (nothing for the terminal, whose
 * aliases are the shared ones). */
void alias_session_free(dbgsh_ctx *ctx);

/* "alias [name[=value] ...]": lists, prints or defines (in the session's
 * own table unless it is the terminal); 1 when a name was not found, else
 * 0. "-h" prints its usage. */
int32_t cmd_alias(dbgsh_ctx *ctx, int argc, char **argv);

/* "unalias [-a] name ...": removes aliases (a session other than the
 * terminal only its own: a shared name is reported and kept); 1 when one
 * was missing or kept. */
int32_t cmd_unalias(dbgsh_ctx *ctx, int argc, char **argv);

#endif
