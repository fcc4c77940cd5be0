/* sh_cmd.h -- what the shell's commands stand on: the command row, the
 * show, call and set managers, the application's command table, the exit
 * hook, the debug-command policy and the completion helper.
 *
 * The command modules (builtin, call, alias, unsetenv) use this and never
 * the shell that runs them (libsh.h), which lists them in its built-in
 * table; a command prints the help text of its own row. The managers are
 * made by libsh_init (sh_cmd_init) and freed by libsh_exit; the hook, the
 * application table and the policy are single words any thread may set.
 * Log tag "mish".
 */
#ifndef LIBSH_SH_CMD_H
#define LIBSH_SH_CMD_H

#include <stdint.h>

#include "libpal/comm/verrmsg.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libsh/ledit.h"
#include "libsh/sh_session.h"

#define LIBSH_WORD_SIZE 256  /* longest first word / alias name + 1 */

/* What a command's completion function gets. */
typedef struct libsh_complete_ctx {
    char words[4][LIBSH_WORD_SIZE]; /* the first four blank-separated words */
    int count;                      /* how many were read */
    int last_chr;                   /* the line's last character (0: empty) */
    ledit_completions *lc;          /* where candidates go */
} libsh_complete_ctx;

/* A command: argv[0] is the command word, argv[argc] is NULL. The result
 * goes back to exec_commands; a negative one stops the rest of the line. */
typedef int32_t (*libsh_cmd_fn)(dbgsh_ctx *ctx, int argc, char **argv);

/* flags of a command row: LIBSH_CMD_DEBUG marks a command that reaches
 * beyond the program's own state (reads or writes files, runs programs,
 * ends the process, shows the environment the process was started with).
 * Network, web and pipe sessions run it only when the debug-command policy
 * allows it (libsh_set_debug_cmds). */
#define LIBSH_CMD_DEBUG 0x1

/* One row of a command table; a table ends with a row whose name is NULL. */
typedef struct libsh_cmd {
    const char *name;
    libsh_cmd_fn run;
    void (*complete)(libsh_complete_ctx *cc); /* may be NULL */
    const char *help;
    uint32_t flags; /* LIBSH_CMD_* */
} libsh_cmd;

/* The row named name in table (NULL allowed), or NULL. */
const libsh_cmd *libsh_row_find(const libsh_cmd *table, const char *name);

/* The help text of row (NULL allowed), or "get cmd help failed". */
const char *libsh_row_help(const libsh_cmd *row);

/* The debug-command policy: who may run the commands and "call" functions
 * marked as debug ones (LIBSH_CMD_DEBUG, FVAR_F_DEBUG). The terminal always
 * may; network shell and web console sessions as the policy says. */
#define LIBSH_DEBUG_CMDS_NO 0    /* never (the default) */
#define LIBSH_DEBUG_CMDS_LOCAL 1 /* from loopback peers */
#define LIBSH_DEBUG_CMDS_YES 2   /* from every peer the console accepts */

/* Result of a debug command that the session may not run: its debug flag
 * refuses it. */
#define LIBSH_REFUSED VERR_INVALID_FLAGS

typedef void (*libsh_exit_fn)(void);

/* Makes the dvar manager (with "log.level"), the rvar and the fvar
 * manager; one that cannot be made is fatal (crit "malloc failed"). */
void sh_cmd_init(void);

/* Frees the managers (not the descriptors). */
void sh_cmd_exit(void);

/* Register caller-owned descriptors in the shell's managers (they must
 * outlive the shell): 0, or -1 for a duplicate or incomplete descriptor. */
int libsh_rvar_add(rvar *d);
int libsh_fvar_add(fvar *d);
int libsh_dvar_add(dvar *d);

/* Sets a setting from text; negative on failure with the reason in err
 * (DVAR_ERR_SIZE bytes). */
int libsh_dvar_set(const char *name, const char *value, char *err);

/* The settings as JSON (dvar_mgr_dump_json); free with os_free. */
char *libsh_dvar_dump_json(void);

/* The shell's managers (NULL before libsh_init). */
rvar_mgr *libsh_rvar_mgr(void);
fvar_mgr *libsh_fvar_mgr(void);
dvar_mgr *libsh_dvar_mgr(void);

/* Stores the hook the "exit" command runs (NULL: none). 0. It may be
 * called on any session's thread and should only ask for the stop. */
int libsh_set_exit_proc(libsh_exit_fn fn);

/* The exit hook stored by libsh_set_exit_proc (NULL: none). */
libsh_exit_fn libsh_get_exit_proc(void);

/* Installs an application command table (NULL: none). 0. */
int libsh_set_app_cmds(const libsh_cmd *table);

/* The application command table (NULL: none). */
const libsh_cmd *libsh_app_cmds(void);

/* Sets the debug-command policy from its configuration text: "no",
 * "local" or "yes". 0, or -1 for any other text (NULL included), which
 * leaves the policy as it was. */
int libsh_set_debug_cmds(const char *value);

/* The policy (LIBSH_DEBUG_CMDS_*). */
int libsh_get_debug_cmds(void);

/* The policy as its configuration text: "no", "local" or "yes". */
const char *libsh_debug_cmds_name(void);

/* 1 when session ctx may run debug commands: always in the terminal;
 * in other sessions as the policy says (a named pipe counts as a loopback
 * peer); else 0. */
int libsh_debug_allowed(const dbgsh_ctx *ctx);

/* Refuses debug command what (e.g. "source", "call kill") in session ctx:
 * one error line through its printf slot and a warn-level log line.
 * Returns LIBSH_REFUSED. */
int libsh_debug_refuse(dbgsh_ctx *ctx, const char *what);

/* Offers every word of the NULL-ended list that starts with prefix, with
 * helps (may be NULL). */
void libsh_complete_words(ledit_completions *lc, const char *prefix, char *const *words,
                          char *const *helps);

#endif
