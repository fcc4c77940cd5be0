/* builtin.h -- the shell's built-in commands: show, set, call, pwd, echo,
 * source, exit, quit, and the completion functions of show, set and call.
 *
 * Every command writes only through its session's slots and returns its
 * result to exec_commands (a negative one stops the rest of the line).
 * "exit" and "quit" accept -h, so that "help exit" only prints a usage.
 * Log tag "mish".
 */
#ifndef LIBSH_BUILTIN_H
#define LIBSH_BUILTIN_H

#include <stdint.h>

#include "libsh/libsh.h"

#define LIBSH_SOURCE_DEPTH 16 /* nesting limit of "source" */

int32_t cmd_show(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_set(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_call(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_pwd(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_echo(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_source(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_exit(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_quit(dbgsh_ctx *ctx, int argc, char **argv);

/* Completion of "show", "call" (their names) and "set" (setting names,
 * then the setting's range values). */
void complete_show(libsh_complete_ctx *cc);
void complete_call(libsh_complete_ctx *cc);
void complete_set(libsh_complete_ctx *cc);

/* While "source" runs a file's line on the calling thread: that line's
 * number (from 1), with the file's path in *path when path is given;
 * else 0 (and NULL). */
int libsh_source_line(const char **path);

/* The exit hook stored by libsh_set_exit_proc (NULL: none). */
libsh_exit_fn libsh_get_exit_proc(void);

#endif
