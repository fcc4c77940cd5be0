/* sh_cmd.cpp -- the managers, tables, hook and policy the shell's
 * commands use. */
#include "libsh/sh_cmd.h"

#include <string.h>

#include <atomic>

#include "liblog/liblog.h"
#include "liblog/log2.h"

// Holds the process-wide state that shell commands share: three managers behind plain pointers,
// and an exit hook, an application table and a debug policy kept as atomics. The manager functions
// pass straight through to those pointers, so sh_cmd_init has to run before them and sh_cmd_exit
// after their last use. Before running a flagged command, the shell asks libsh_debug_allowed and,
// on a no, answers with libsh_debug_refuse. Row lookup and word completion keep no state and work
// on the tables they are given.
#define TAG "mish"

/* What the commands share with the shell. */
static struct {
    rvar_mgr *rvars;
    fvar_mgr *fvars;
    dvar_mgr *dvars;
    std::atomic<libsh_exit_fn> exit_proc;
    std::atomic<const libsh_cmd *> app_cmds;
    std::atomic<int> debug_cmds; /* LIBSH_DEBUG_CMDS_*; kept by libsh_exit */
} g_cmd;

/* ---- rows ---------------------------------------------------------------------- */

const libsh_cmd *libsh_row_find(const libsh_cmd *table, const char *name)
{
    // A NULL table or name ends the loop at once; of two rows with the same name the earlier one
    // wins.
    for (const libsh_cmd *c = table; c && c->name && name; c++)
        if (strcmp(c->name, name) == 0)
            return c;
    return NULL;
}

const char *libsh_row_help(const libsh_cmd *row)
{
    return row && row->help ? row->help : "get cmd help failed";
}

/* ---- managers ------------------------------------------------------------------ */

void sh_cmd_init(void)
{
    g_cmd.dvars = dvar_mgr_new();
    if (g_cmd.dvars == NULL)
        log_crit(TAG, "malloc failed\n");
    // Registers into the manager made just above, so it has to follow that creation and its check.
    log2_reg_dvar(g_cmd.dvars);
    g_cmd.rvars = rvar_mgr_new();
    if (g_cmd.rvars == NULL)
        log_crit(TAG, "malloc failed\n");
    g_cmd.fvars = fvar_mgr_new();
    if (g_cmd.fvars == NULL)
        log_crit(TAG, "malloc failed\n");
}

void sh_cmd_exit(void)
{
    rvar_mgr_free(g_cmd.rvars);
    fvar_mgr_free(g_cmd.fvars);
    dvar_mgr_free(g_cmd.dvars);
    // Clearing the pointers makes the getters return NULL again instead of freed managers. The
    // hook, application table and policy are left as they were, so they still hold after another
    // sh_cmd_init.
    g_cmd.rvars = NULL;
    g_cmd.fvars = NULL;
    g_cmd.dvars = NULL;
}

rvar_mgr *libsh_rvar_mgr(void)
{
    return g_cmd.rvars;
}

fvar_mgr *libsh_fvar_mgr(void)
{
    return g_cmd.fvars;
}

dvar_mgr *libsh_dvar_mgr(void)
{
    return g_cmd.dvars;
}

int libsh_rvar_add(rvar *d)
{
    return rvar_mgr_add(g_cmd.rvars, d);
}

int libsh_fvar_add(fvar *d)
{
    return fvar_mgr_add(g_cmd.fvars, d);
}

int libsh_dvar_add(dvar *d)
{
    return dvar_mgr_add(g_cmd.dvars, d);
}

int libsh_dvar_set(const char *name, const char *value, char *err)
{
    return dvar_mgr_set(g_cmd.dvars, name, value, err);
}

char *libsh_dvar_dump_json(void)
{
    return dvar_mgr_dump_json(g_cmd.dvars);
}

/* ---- hook and application table ------------------------------------------------ */

int libsh_set_exit_proc(libsh_exit_fn fn)
{
    g_cmd.exit_proc.store(fn);
    return 0;
}

libsh_exit_fn libsh_get_exit_proc(void)
{
    return g_cmd.exit_proc.load();
}

int libsh_set_app_cmds(const libsh_cmd *table)
{
    // Only the pointer is kept, so the table must stay valid while lookups, help or completion can
    // walk it.
    g_cmd.app_cmds.store(table);
    return 0;
}

const libsh_cmd *libsh_app_cmds(void)
{
    return g_cmd.app_cmds.load();
}

/* ---- debug commands ------------------------------------------------------------ */

/* The policy's configuration texts, by LIBSH_DEBUG_CMDS_* value. */
static const char *const g_debug_cmds_names[] = {"no", "local", "yes"};

int libsh_set_debug_cmds(const char *value)
{
    for (int i = 0; value && i < (int)(sizeof(g_debug_cmds_names) / sizeof(g_debug_cmds_names[0]));
         i++) {
        // The match is exact and case-sensitive, and the index is the policy value: "local"
        // matches at i = 1 and stores 1. The array order must therefore follow the
        // LIBSH_DEBUG_CMDS_* numbers.
        if (strcmp(value, g_debug_cmds_names[i]) == 0) {
            g_cmd.debug_cmds.store(i);
            return 0;
        }
    }
    return -1;
}

int libsh_get_debug_cmds(void)
{
    return g_cmd.debug_cmds.load();
}

const char *libsh_debug_cmds_name(void)
{
    // Needs no range check because the policy starts at 0 and the setter stores only indexes of
    // this array.
    return g_debug_cmds_names[g_cmd.debug_cmds.load()];
}

int libsh_debug_allowed(const dbgsh_ctx *ctx)
{
    // Read once, so both tests below judge the same policy even if another thread changes it
    // meanwhile.
    int policy = g_cmd.debug_cmds.load();

    if (ctx->mode == STDIO_MODE || policy == LIBSH_DEBUG_CMDS_YES)
        return 1;
    if (policy == LIBSH_DEBUG_CMDS_LOCAL)
        return ctx->mode == PIPE_MODE || ctx->peer_local;
    return 0;
}

int libsh_debug_refuse(dbgsh_ctx *ctx, const char *what)
{
    log_warn(TAG, "debug command [%s] refused on a %s session\n", what,
             ctx->mode == HTTP_MODE ? "web console" : "network");
    // Writes the error line but does not end the reply; for a refused command word, exec_commands
    // calls the end slot afterwards.
    ctx->printf(ctx->out,
                "error: [%s] is a debug command, off on this session"
                " (see enable_debug_commands in [debug])\n",
                what);
    return LIBSH_REFUSED;
}

/* ---- completion ---------------------------------------------------------------- */

void libsh_complete_words(ledit_completions *lc, const char *prefix, char *const *words,
                          char *const *helps)
{
    size_t plen = prefix ? strlen(prefix) : 0;
    int n = 0;

    while (words && words[n])
        n++;
    // With an empty prefix and a one-word list, the word is added here without help and then again
    // by the loop.
    if (plen == 0 && n == 1)
        ledit_completion_add_color(lc, words[0], 0, NULL, 0);
    for (int i = 0; i < n; i++) {
        if (strncmp(words[i], prefix ? prefix : "", plen) != 0)
            continue;
        // Colours follow the word's place in the whole list, not among the matches: a lone match
        // at i = 8 gets 135 and 7.
        if (helps)
            ledit_completion_add_color(lc, words[i], i < 8 ? 132 : 135, helps[i],
                                       i % 2 ? 8 : 7);
        else
            ledit_completion_add_color(lc, words[i], 134, NULL, 0);
    }
}
