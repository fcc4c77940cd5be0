/* unsetenv.h -- the shell's own variable lists and the commands on them:
 * assignments, "unset", "env" and "cd".
 *
 * The shared list is a copy of the process environment made at start,
 * "name=value" texts in the order they were set (an overlay of one
 * chain). Assignments and
 * "unset" change only the shell's lists, never the process environment;
 * nothing expands variables in command lines. The terminal changes the
 * shared list. A network, web or pipe session sets and removes only
 * variables of its own (a list of the same form in its session record,
 * looked at before the shared one and freed with the session): the
 * variables are one overlay (sh_overlay.h), as the aliases are, so no
 * session ever sees or changes what another session set. "env" is a debug
 * command: the environment may hold secrets of whoever started the
 * daemon. Log tag "mish".
 */
#ifndef LIBSH_UNSETENV_H
#define LIBSH_UNSETENV_H

#include <stddef.h>

#include "libsh/sh_session.h"

#define LIBSH_VAR_MAX 255 /* longest name and longest value of an assignment */

/* The help texts of the commands' rows. */
#define UNSET_HELP "Cancel environment variable"
#define ENV_HELP "Display all variables"

/* Copies the process environment into the list (a failed copy logs
 * "strdup error\n" and stops the copying). 0. */
int libsh_env_init(void);

/* Frees the list. */
void libsh_env_exit(void);

/* Copies the shared value of name into out (strict: a value that does
 * not fit counts as missing); 1 when found, else 0. */
int libsh_env_get(const char *name, char *out, size_t size);

/* Replaces the shared entry of name or appends "name=value". 0, or -1. */
int libsh_env_set(const char *name, const char *value);

/* What name is in session ctx, copied into out like libsh_env_get: the
 * session's own variable, else the shared one. 1 when found, else 0. */
int libsh_session_env_get(const dbgsh_ctx *ctx, const char *name, char *out, size_t size);

/* Sets name for session ctx: in its own list, or in the shared one for the
 * terminal. 0, or -1. */
int libsh_session_env_set(dbgsh_ctx *ctx, const char *name, const char *value);

/* Every variable session ctx sees, one "name=value\n" each: the shared
 * entries in order (with the session's value where it set the same name),
 * then the session's own new names in the order they were set (a new
 * string; free with os_free), or NULL when there is none. */
char *libsh_env_text(const dbgsh_ctx *ctx);

/* Frees the variables session ctx set (nothing for the terminal, whose
 * variables are the shared ones). */
void libsh_session_env_free(dbgsh_ctx *ctx);

/* When piece is an assignment (a name of 1..255 characters without blank
 * or tab, '=', a value of 1..255 characters without '='), sets the
 * variable for session ctx (libsh_session_env_set) and returns 1;
 * otherwise 0. */
int libsh_var_assign(dbgsh_ctx *ctx, const char *piece);

/* "unset name ...": removes the variables (a session other than the
 * terminal only its own: a shared name is reported and kept; a name that
 * is not set is passed over). 0; 1 when a shared name was kept; -1 with
 * "unsetenv: Too few arguments" without names. */
int32_t cmd_unset(dbgsh_ctx *ctx, int argc, char **argv);

/* "env": the variables of the session, one entry a line (a debug
 * command). 0. */
int32_t cmd_env(dbgsh_ctx *ctx, int argc, char **argv);

/* "cd [dir|-|--]": changes the process's directory (HOME without operand,
 * OLDPWD for "-", HOME for "--") and stores the old one as OLDPWD. 0, or
 * -1 on failure. It has no row in the built-in table: its usage takes the
 * help text of an application's "cd" row, when there is one. */
int32_t cmd_cd(dbgsh_ctx *ctx, int argc, char **argv);

#endif
