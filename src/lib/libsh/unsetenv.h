/* unsetenv.h -- the shell's own variable list and the commands on it:
 * assignments, "unset", "env" and "cd".
 *
 * The list is a copy of the process environment made at start, a
 * NULL-ended array of "name=value" texts. Assignments and "unset" change
 * only this list, never the process environment; nothing expands
 * variables in command lines. It is shared by every session and guarded by
 * the shell lock. Log tag "mish".
 */
#ifndef LIBSH_UNSETENV_H
#define LIBSH_UNSETENV_H

#include <stddef.h>

#include "libsh/sh_session.h"

#define LIBSH_VAR_MAX 255 /* longest name and longest value of an assignment */

/* Copies the process environment into the list (a failed copy logs
 * "strdup error\n" and stops the copying). 0. */
int libsh_env_init(void);

/* Frees the list. */
void libsh_env_exit(void);

/* Copies the value of name into out (strict: a value that does not fit
 * counts as missing); 1 when found, else 0. */
int libsh_env_get(const char *name, char *out, size_t size);

/* Replaces the entry of name or appends "name=value". 0, or -1. */
int libsh_env_set(const char *name, const char *value);

/* Removes the entry of name (the entries after it keep their order);
 * 0, or -1 when there is none. */
int libsh_env_unset(const char *name);

/* Every entry followed by "\n" (a new string; free with os_free), or
 * NULL when the list is empty. */
char *libsh_env_text(void);

/* When piece is an assignment (a name of 1..255 characters without blank
 * or tab, '=', a value of 1..255 characters without '='), sets the
 * variable and returns 1; otherwise 0. */
int libsh_var_assign(const char *piece);

/* "unset name ...": 0; -1 with "unsetenv: Too few arguments" without
 * names. */
int32_t cmd_unset(dbgsh_ctx *ctx, int argc, char **argv);

/* "env": the list, one entry a line. 0. */
int32_t cmd_env(dbgsh_ctx *ctx, int argc, char **argv);

/* "cd [dir|-|--]": changes the process's directory (HOME without operand,
 * OLDPWD for "-", HOME for "--") and stores the old one as OLDPWD. 0, or
 * -1 on failure. It has no row in the command table. */
int32_t cmd_cd(dbgsh_ctx *ctx, int argc, char **argv);

#endif
