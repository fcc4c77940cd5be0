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
 * another's variables. Aliases and variables
 * are guarded by one short-held lock that is never held while a command
 * runs, so sessions on several threads may call exec_commands at once. Log tag "mish".
 */
#ifndef LIBSH_LIBSH_H
#define LIBSH_LIBSH_H

#include <stddef.h>
#include <stdint.h>

#include "libsh/sh_session.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/value/dvar.h"
#include "libpal/value/fvar.h"
#include "libpal/value/rvar.h"
#include "libsh/ledit.h"

#define LIBSH_LINE_SIZE 4096 /* longest line + 1 */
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

/* Reads one line with the line editor (initialising the shell first when
 * needed): its length, or 0 when nothing was read. */
int libsh_readline(const char *prompt, char *buffer, size_t size);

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

/* 1 when a "show" text made on the calling thread may hold secrets
 * (passwords) in clear: outside a "show" command (the "-p" dump) and in the
 * terminal's session; 0 while "show" runs for a network shell, web console
 * or named-pipe session, whose texts show a set secret as '***'. */
int libsh_secrets_shown(void);

/* Installs an application command table (NULL: none). 0. */
int libsh_set_app_cmds(const libsh_cmd *table);

/* The row of a command word: a built-in row wins over an application row
 * of the same name; NULL when none. */
const libsh_cmd *libsh_find_cmd(const char *name);

/* Its run function, or NULL. */
libsh_cmd_fn libsh_find_cmd_func(const char *name);

/* Its help text, or "get cmd help failed". */
const char *libsh_get_cmd_help(const char *name);

/* The line editor's completion hook. */
void libsh_complete(const char *line, ledit_completions *lc);

/* Offers every word of the NULL-ended list that starts with prefix, with
 * helps (may be NULL). */
void libsh_complete_words(ledit_completions *lc, const char *prefix, char *const *words,
                          char *const *helps);

#endif
