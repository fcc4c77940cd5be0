/* libsh.cpp -- the command shell: the command table, running a line, help,
 * the registration API, the start and end of the shell and completion. */
#include "libsh/libsh.h"

#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "liblog/liblog.h"
#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "libsh/alias.h"
#include "libsh/builtin.h"
#include "libsh/call.h"
#include "libsh/sh_lock.h"
#include "libsh/unsetenv.h"

#define TAG "mish"

static int32_t cmd_help(dbgsh_ctx *ctx, int argc, char **argv);

static const libsh_cmd g_builtin_cmds[] = {
    {"show", cmd_show, complete_show, "Show the status of the program"},
    {"set", cmd_set, complete_set, "Set public options"},
    {"call", cmd_call, complete_call, "call application commands"},
    {"pwd", cmd_pwd, NULL, "Print working directory"},
    {"alias", cmd_alias, NULL, "Define or display alias"},
    {"unalias", cmd_unalias, NULL, "Delete the alias set by alias"},
    {"unset", cmd_unset, NULL, "Cancel environment variable"},
    {"echo", cmd_echo, NULL, "Echo the STRING(s) to output"},
    {"env", cmd_env, NULL, "Display all variables", LIBSH_CMD_DEBUG},
    {"source", cmd_source, NULL, "Exec commands from file", LIBSH_CMD_DEBUG},
    {"exit", cmd_exit, NULL, "Exit the service program", LIBSH_CMD_DEBUG},
    {"quit", cmd_quit, NULL, "Quit the current session"},
    {"help", cmd_help, NULL, "Display this text"},
    {"?", cmd_help, NULL, "Synonym for `help'"},
    {NULL, NULL, NULL, NULL},
};

/* The process-wide shell state. */
static struct {
    std::atomic<int> inited;
    rvar_mgr *rvars;
    fvar_mgr *fvars;
    dvar_mgr *dvars;
    std::atomic<libsh_exit_fn> exit_proc;
    std::atomic<const libsh_cmd *> app_cmds;
    std::atomic<int> debug_cmds; /* LIBSH_DEBUG_CMDS_*; kept by libsh_exit */
} g_sh;

/* Serialises libsh_init and libsh_exit. */
static std::mutex g_init_lock;

std::mutex &libsh_state_mutex()
{
    static std::mutex m;
    return m;
}


/* ---- start and end ----------------------------------------------------------- */

int libsh_init(void)
{
    std::lock_guard<std::mutex> lk(g_init_lock);

    if (g_sh.inited.load())
        return 0;
    log_verb(TAG, "==>\n");
    libsh_env_init();
    ledit_completion_register(libsh_complete);
    ledit_prompt_color_set(131);
    alias_init();
    g_sh.dvars = dvar_mgr_new();
    if (g_sh.dvars == NULL)
        log_crit(TAG, "malloc failed\n");
    log2_reg_dvar(g_sh.dvars);
    g_sh.rvars = rvar_mgr_new();
    if (g_sh.rvars == NULL)
        log_crit(TAG, "malloc failed\n");
    g_sh.fvars = fvar_mgr_new();
    if (g_sh.fvars == NULL)
        log_crit(TAG, "malloc failed\n");
    g_sh.inited.store(1);
    libsh_call_init();
    return 0;
}

int libsh_exit(void)
{
    std::lock_guard<std::mutex> lk(g_init_lock);

    log_dbg(TAG, "==>\n");
    if (!g_sh.inited.exchange(0))
        return 0;
    alias_exit();
    libsh_env_exit();
    rvar_mgr_free(g_sh.rvars);
    fvar_mgr_free(g_sh.fvars);
    dvar_mgr_free(g_sh.dvars);
    g_sh.rvars = NULL;
    g_sh.fvars = NULL;
    g_sh.dvars = NULL;
    return 0;
}

void libsh_session_end(dbgsh_ctx *ctx)
{
    if (ctx) {
        alias_session_free(ctx);
        libsh_session_env_free(ctx);
    }
}

/* ---- registration ------------------------------------------------------------- */

rvar_mgr *libsh_rvar_mgr(void)
{
    return g_sh.rvars;
}

fvar_mgr *libsh_fvar_mgr(void)
{
    return g_sh.fvars;
}

dvar_mgr *libsh_dvar_mgr(void)
{
    return g_sh.dvars;
}

int libsh_rvar_add(rvar *d)
{
    return rvar_mgr_add(g_sh.rvars, d);
}

int libsh_fvar_add(fvar *d)
{
    return fvar_mgr_add(g_sh.fvars, d);
}

int libsh_dvar_add(dvar *d)
{
    return dvar_mgr_add(g_sh.dvars, d);
}

int libsh_dvar_set(const char *name, const char *value, char *err)
{
    return dvar_mgr_set(g_sh.dvars, name, value, err);
}

char *libsh_dvar_dump_json(void)
{
    return dvar_mgr_dump_json(g_sh.dvars);
}

int libsh_set_exit_proc(libsh_exit_fn fn)
{
    g_sh.exit_proc.store(fn);
    return 0;
}

libsh_exit_fn libsh_get_exit_proc(void)
{
    return g_sh.exit_proc.load();
}

int libsh_set_app_cmds(const libsh_cmd *table)
{
    g_sh.app_cmds.store(table);
    return 0;
}

/* ---- debug commands ----------------------------------------------------------- */

/* The policy's configuration texts, by LIBSH_DEBUG_CMDS_* value. */
static const char *const g_debug_cmds_names[] = {"no", "local", "yes"};

int libsh_set_debug_cmds(const char *value)
{
    for (int i = 0; value && i < (int)(sizeof(g_debug_cmds_names) / sizeof(g_debug_cmds_names[0]));
         i++) {
        if (strcmp(value, g_debug_cmds_names[i]) == 0) {
            g_sh.debug_cmds.store(i);
            return 0;
        }
    }
    return -1;
}

int libsh_get_debug_cmds(void)
{
    return g_sh.debug_cmds.load();
}

const char *libsh_debug_cmds_name(void)
{
    return g_debug_cmds_names[g_sh.debug_cmds.load()];
}

int libsh_debug_allowed(const dbgsh_ctx *ctx)
{
    int policy = g_sh.debug_cmds.load();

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
    ctx->printf(ctx->out,
                "error: [%s] is a debug command, off on this session"
                " (see enable_debug_commands in [debug])\n",
                what);
    return LIBSH_REFUSED;
}

/* ---- lookup ------------------------------------------------------------------- */

/* The row named name in table, or NULL. */
static const libsh_cmd *table_find(const libsh_cmd *table, const char *name)
{
    for (const libsh_cmd *c = table; c && c->name; c++)
        if (strcmp(c->name, name) == 0)
            return c;
    return NULL;
}

const libsh_cmd *libsh_find_cmd(const char *name)
{
    const libsh_cmd *app, *builtin;

    if (name == NULL)
        return NULL;
    app = table_find(g_sh.app_cmds.load(), name);
    builtin = table_find(g_builtin_cmds, name);
    return builtin ? builtin : app;
}

libsh_cmd_fn libsh_find_cmd_func(const char *name)
{
    const libsh_cmd *c = libsh_find_cmd(name);
    return c ? c->run : NULL;
}

const char *libsh_get_cmd_help(const char *name)
{
    const libsh_cmd *c = libsh_find_cmd(name);
    return c && c->help ? c->help : "get cmd help failed";
}

/* ---- running a line ----------------------------------------------------------- */

/* Splits piece into a NULL-ended word array (free with os_free); NULL
 * when it cannot be allocated. */
static char **split_words(const char *piece, int *nwords)
{
    int argc = 0;
    size_t nchars = 0;
    char **argv;

    if (str_cmdline_split(piece, NULL, NULL, &argc, &nchars) != 0 || argc < 1)
        return NULL;
    argv = (char **)os_malloc((size_t)argc * sizeof(char *) + nchars + 1);
    if (argv == NULL)
        return NULL;
    if (str_cmdline_split(piece, argv, (char *)(argv + argc), &argc, &nchars) != 0) {
        os_free(argv);
        return NULL;
    }
    *nwords = argc - 1;
    return argv;
}

/* The session's own last line: no other session ever repeats it. */
static void last_line_set(dbgsh_ctx *ctx, const char *line)
{
    snprintf(ctx->last_line, sizeof(ctx->last_line), "%s", line);
}

/* Reports a command word that names no command. A line of a file that
 * "source" runs is named by its number only: the file may be no command
 * list at all, and its text is not for the session to see. */
static void not_found(dbgsh_ctx *ctx, const char *word)
{
    const char *path = NULL;
    int line = libsh_source_line(&path);

    if (line > 0) {
        ctx->printf(ctx->out, "source: [%s] line %d: command not found\n", path ? path : "", line);
        return;
    }
    ctx->printf(ctx->out, "command not found: [%s]\n", word);
    ctx->printf(ctx->out, "Type `help` to learn how to use prompt\n");
}

/* Runs one piece that is no comment: alias, assignment or command.
 * *ran is set when a command ran (and the reply must be ended). */
static int run_piece(dbgsh_ctx *ctx, char *piece, int *ran)
{
    char word[LIBSH_WORD_SIZE], value[LIBSH_LINE_SIZE], expanded[LIBSH_LINE_SIZE];
    const libsh_cmd *cmd;
    char **argv;
    int argc = 0, rc;

    *ran = 0;
    str_first_word(piece, word, sizeof(word));
    if (alias_session_lookup(ctx, word, value, sizeof(value))) {
        str_after_first_word(piece, value, expanded, sizeof(expanded));
        piece = expanded;
    }
    if (libsh_var_assign(ctx, piece))
        return 0;
    argv = split_words(piece, &argc);
    if (argv == NULL)
        return -1;
    *ran = 1;
    log_verb(TAG, "cmd=[%s] func=[%s]\n", piece, argv[0] ? argv[0] : "");
    cmd = argc > 0 ? libsh_find_cmd(argv[0]) : NULL;
    if (cmd == NULL) {
        not_found(ctx, argc > 0 ? argv[0] : "");
        last_line_set(ctx, "");
        rc = VERR_NOT_IMPLEMENTED;
    } else if ((cmd->flags & LIBSH_CMD_DEBUG) && !libsh_debug_allowed(ctx)) {
        rc = libsh_debug_refuse(ctx, cmd->name);
    } else {
        sh_opt_reset(&ctx->opt);
        rc = cmd->run(ctx, argc, argv);
    }
    os_free(argv);
    return rc;
}

int exec_commands(dbgsh_ctx *ctx, const char *line)
{
    char buf[LIBSH_LINE_SIZE];
    str_vector pieces;
    int rc = 0, ran;

    if (line == NULL)
        line = "";
    if (strlen(line) >= sizeof(buf)) {
        log_err(TAG, "line too long: %d bytes\n", (int)strlen(line));
        ctx->end(ctx->out);
        return -1;
    }
    memcpy(buf, line, strlen(line) + 1);
    str_trim(buf);
    if (buf[0] == '\0' && libsh_source_line(NULL) > 0)
        return 0; /* a blank line of a file runs nothing */
    if (buf[0] == '\0') {
        snprintf(buf, sizeof(buf), "%s", ctx->last_line);
        if (buf[0] == '\0') {
            ctx->end(ctx->out);
            return 0;
        }
    }
    str_vector_init(&pieces, 0);
    rc = str_split_esape(buf, ";", "\"'", &pieces);
    if (rc < 0) {
        last_line_set(ctx, "");
        str_vector_clear(&pieces);
        return rc;
    }
    last_line_set(ctx, buf);
    for (uint64_t i = 0; i < pieces.count; i++) {
        char *piece = str_trim(pieces.items[i]);
        if (piece[0] == '\0' || piece[0] == '#')
            continue;
        rc = run_piece(ctx, piece, &ran);
        if (!ran) {
            if (rc < 0)
                break;
            continue;
        }
        ctx->end(ctx->out);
        if (rc < 0)
            break;
    }
    str_vector_clear(&pieces);
    return rc;
}

/* ---- help ---------------------------------------------------------------------- */

static void help_list(dbgsh_ctx *ctx, const libsh_cmd *table)
{
    for (const libsh_cmd *c = table; c && c->name; c++)
        ctx->printf(ctx->out, "%-10s\t%s\n", c->name, c->help ? c->help : "");
}

static int32_t cmd_help(dbgsh_ctx *ctx, int argc, char **argv)
{
    const libsh_cmd *cmd = argc > 1 ? libsh_find_cmd(argv[1]) : NULL;

    if (cmd) {
        char text[LIBSH_LINE_SIZE];
        char **words;
        int n = 0;
        snprintf(text, sizeof(text), "%s -h", argv[1]);
        words = split_words(text, &n);
        if (words == NULL)
            return 1;
        sh_opt_reset(&ctx->opt);
        cmd->run(ctx, n, words);
        os_free(words);
        return 0;
    }
    help_list(ctx, g_sh.app_cmds.load());
    help_list(ctx, g_builtin_cmds);
    ctx->printf(ctx->out, "\nFor more information, type 'help command' for each command.\n");
    ctx->printf(ctx->out, "e.g. help pwd\n");
    return 0;
}

/* ---- reading and completion ---------------------------------------------------- */

int libsh_readline(const char *prompt, char *buffer, size_t size)
{
    if (buffer == NULL || size == 0)
        return 0;
    buffer[0] = '\0';
    libsh_init();
    if (ledit_readline(prompt, buffer, size) == NULL)
        return 0;
    return (int)strlen(buffer);
}

void libsh_complete_words(ledit_completions *lc, const char *prefix, char *const *words,
                          char *const *helps)
{
    size_t plen = prefix ? strlen(prefix) : 0;
    int n = 0;

    while (words && words[n])
        n++;
    if (plen == 0 && n == 1)
        ledit_completion_add_color(lc, words[0], 0, NULL, 0);
    for (int i = 0; i < n; i++) {
        if (strncmp(words[i], prefix ? prefix : "", plen) != 0)
            continue;
        if (helps)
            ledit_completion_add_color(lc, words[i], i < 8 ? 132 : 135, helps[i],
                                       i % 2 ? 8 : 7);
        else
            ledit_completion_add_color(lc, words[i], 134, NULL, 0);
    }
}

/* Offers the commands of table that start with prefix. */
static void complete_table(ledit_completions *lc, const libsh_cmd *table, const char *prefix)
{
    size_t plen = strlen(prefix);
    int i = 0;

    for (const libsh_cmd *c = table; c && c->name; c++, i++)
        if (strncmp(c->name, prefix, plen) == 0)
            ledit_completion_add_color(lc, c->name, i < 8 ? 132 : 135, c->help, i % 2 ? 8 : 7);
}

void libsh_complete(const char *line, ledit_completions *lc)
{
    libsh_complete_ctx cc;
    const char *p = line ? line : "";
    const libsh_cmd *cmd;

    memset(&cc, 0, sizeof(cc));
    cc.lc = lc;
    cc.last_chr = p[0] ? (unsigned char)p[strlen(p) - 1] : 0;
    while (cc.count < 4) {
        while (*p == ' ')
            p++;
        if (*p == '\0')
            break;
        size_t n = strcspn(p, " ");
        size_t keep = n < LIBSH_WORD_SIZE - 1 ? n : LIBSH_WORD_SIZE - 1;
        memcpy(cc.words[cc.count], p, keep);
        cc.words[cc.count][keep] = '\0';
        cc.count++;
        p += n;
    }
    cmd = cc.count > 0 ? libsh_find_cmd(cc.words[0]) : NULL;
    if (cmd == NULL && cc.count < 2) {
        complete_table(lc, g_sh.app_cmds.load(), line ? line : "");
        complete_table(lc, g_builtin_cmds, line ? line : "");
    } else if (cmd && cmd->complete) {
        cmd->complete(&cc);
    }
}
