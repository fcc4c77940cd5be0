/* libsh.h -- the command shell: command table, line execution, the
 * registration of "show" texts, "call" functions and settings, help and
 * completion.
 *
 * Every console (terminal, network shell, web console) hands the shell one
 * line at a time with its session (dbgsh_ctx) and reads back what the
 * commands wrote through the session's slots. The shell's process-wide
 * state (the shared aliases, variable list, the three managers) is shared
 * by every session, while the line an empty line repeats and the aliases
 * and variables a network, web or pipe session defines are kept in the
 * session record, so no session ever runs another's line or alias or sees
 * another's variables. Aliases and variables are guarded by one short-held
 * lock that is never held while a command runs (sh_overlay.h), so sessions
 * on several threads may call exec_commands at once. This module is the
 * top of the shell: it lists the commands (builtin, alias, unsetenv) in
 * its table and runs lines and files of lines; what the commands stand on
 * is in sh_cmd.h. Log tag "mish".
 */
#ifndef LIBSH_LIBSH_H
#define LIBSH_LIBSH_H

#include <stddef.h>
#include <stdint.h>

#include "libsh/builtin.h"
#include "libsh/sh_cmd.h"
#include "libsh/sh_session.h"

#define LIBSH_LINE_SIZE 4096 /* longest line + 1 */
#define LIBSH_SOURCE_DEPTH 16 /* nesting limit of "source" */

/* Once (a second call returns 0 at once): copies the environment into the
 * variable list, installs the completion hook and prompt colour, creates
 * the alias table with its defaults, the dvar manager (with "log.level"),
 * the rvar and fvar managers, and registers the built-in "show" texts and
 * "call" functions. A manager that cannot be made is fatal (crit). 0. */
int libsh_init(void);

/* Frees the aliases, the variable list and the managers (not the
 * descriptors). 0. */
int libsh_exit(void);

/* Frees what the shell keeps for session ctx (the aliases and variables
 * it defined);
 * the console calls it once the session has run its last line. NULL is
 * allowed. */
void libsh_session_end(dbgsh_ctx *ctx);

/* Runs one line in session ctx: pieces split at ';' outside quotes,
 * '#' comments skipped, the first word alias-expanded once, assignments
 * set shell variables, other pieces run as commands, each executed piece
 * followed by one call of the end slot; a negative result stops the line.
 * An empty line repeats the session's last line (one empty reply when it
 * has none), except a line of a file that "source" runs: there it runs
 * nothing and gives no reply. A line of LIBSH_LINE_SIZE characters or more is refused (-1, one
 * empty reply, the last line kept). Returns the last executed result. */
int exec_commands(dbgsh_ctx *ctx, const char *line);

/* "source [-h] file ...": runs every line of each file with
 * exec_commands in session ctx (at most LIBSH_SOURCE_DEPTH deep). */
int32_t cmd_source(dbgsh_ctx *ctx, int argc, char **argv);

/* While "source" runs a file's line on the calling thread: that line's
 * number (from 1), with the file's path in *path when path is given;
 * else 0 (and NULL). */
int libsh_source_line(const char **path);

/* Reads one line with the line editor (initialising the shell first when
 * needed): its length, or 0 when nothing was read. */
int libsh_readline(const char *prompt, char *buffer, size_t size);

/* The row of a command word: a built-in row wins over an application row
 * of the same name; NULL when none. */
const libsh_cmd *libsh_find_cmd(const char *name);

/* Its run function, or NULL. */
libsh_cmd_fn libsh_find_cmd_func(const char *name);

/* Its help text, or "get cmd help failed". */
const char *libsh_get_cmd_help(const char *name);

/* The line editor's completion hook. */
void libsh_complete(const char *line, ledit_completions *lc);

#endif
