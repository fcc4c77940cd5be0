/* builtin.h -- the shell's built-in commands: show, set, call, pwd, echo,
 * exit, quit, and the completion functions of show, set and call.
 *
 * Every command writes only through its session's slots and returns its
 * result to exec_commands (a negative one stops the rest of the line).
 * "exit" and "quit" accept -h, so that "help exit" only prints a usage.
 * Usages print the help text of the command's row (the texts below).
 * Log tag "mish".
 */
#ifndef LIBSH_BUILTIN_H
#define LIBSH_BUILTIN_H

#include <stdint.h>

#include "libsh/sh_cmd.h"

/* The help texts of the commands' rows. */
#define SHOW_HELP "Show the status of the program"
#define SET_HELP "Set public options"
#define CALL_HELP "call application commands"
#define PWD_HELP "Print working directory"
#define ECHO_HELP "Echo the STRING(s) to output"
#define EXIT_HELP "Exit the service program"
#define QUIT_HELP "Quit the current session"

int32_t cmd_show(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_set(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_call(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_pwd(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_echo(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_exit(dbgsh_ctx *ctx, int argc, char **argv);
int32_t cmd_quit(dbgsh_ctx *ctx, int argc, char **argv);

/* Completion of "show", "call" (their names) and "set" (setting names,
 * then the setting's range values). */
void complete_show(libsh_complete_ctx *cc);
void complete_call(libsh_complete_ctx *cc);
void complete_set(libsh_complete_ctx *cc);

/* 1 when a "show" text made on the calling thread may hold secrets
 * (passwords) in clear: outside a "show" command (the "-p" dump) and in the
 * terminal's session; 0 while "show" runs for a network shell, web console
 * or named-pipe session, whose texts show a set secret as '***'. */
int libsh_secrets_shown(void);

#endif
