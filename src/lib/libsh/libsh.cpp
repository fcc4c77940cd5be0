/* libsh.cpp -- the command shell: the command table, running a line and
 * the lines of files, help, the start and end of the shell and
 * completion. */
#include "libsh/libsh.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>

#include "liblog/log2.h"
#include "libpal/comm/verrmsg.h"
#include "libpal/env/malloc.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_escape.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_vector.h"
#include "libsh/alias.h"
#include "libsh/builtin.h"
#include "libsh/call.h"
#include "libsh/unsetenv.h"

#define TAG "mish"

static int32_t cmd_help(dbgsh_ctx *ctx, int argc, char **argv);

static const libsh_cmd g_builtin_cmds[] = {
    {"show", cmd_show, complete_show, SHOW_HELP},
    {"set", cmd_set, complete_set, SET_HELP},
    {"call", cmd_call, complete_call, CALL_HELP},
    {"pwd", cmd_pwd, NULL, PWD_HELP},
    {"alias", cmd_alias, NULL, ALIAS_HELP},
    {"unalias", cmd_unalias, NULL, UNALIAS_HELP},
    {"unset", cmd_unset, NULL, UNSET_HELP},
    {"echo", cmd_echo, NULL, ECHO_HELP},
    {"env", cmd_env, NULL, ENV_HELP, LIBSH_CMD_DEBUG},
    {"source", cmd_source, NULL, "Exec commands from file", LIBSH_CMD_DEBUG},
    {"exit", cmd_exit, NULL, EXIT_HELP, LIBSH_CMD_DEBUG},
    {"quit", cmd_quit, NULL, QUIT_HELP},
    {"help", cmd_help, NULL, "Display this text"},
    {"?", cmd_help, NULL, "Synonym for `help'"},
    {NULL, NULL, NULL, NULL},
};

/* Set while the shell is up. */
static std::atomic<int> g_inited;

/* Serialises libsh_init and libsh_exit. */
static std::mutex g_init_lock;

/* Nesting depth of "source" in the calling thread, and the file and line
 * number that the innermost one runs now. */
static thread_local int t_source_depth;
static thread_local const char *t_source_path;
static thread_local int t_source_line;

/* ---- start and end ----------------------------------------------------------- */

int libsh_init(void)
{
    std::lock_guard<std::mutex> lk(g_init_lock);

    if (g_inited.load())
        return 0;
    log_verb(TAG, "==>\n");
    libsh_env_init();
    ledit_completion_register(libsh_complete);
    ledit_prompt_color_set(131);
    alias_init();
    sh_cmd_init();
    g_inited.store(1);
    libsh_call_init();
    return 0;
}

int libsh_exit(void)
{
    std::lock_guard<std::mutex> lk(g_init_lock);

    log_dbg(TAG, "==>\n");
    if (!g_inited.exchange(0))
        return 0;
    alias_exit();
    libsh_env_exit();
    sh_cmd_exit();
    return 0;
}

void libsh_session_end(dbgsh_ctx *ctx)
{
    if (ctx) {
        alias_session_free(ctx);
        libsh_session_env_free(ctx);
    }
}

/* ---- lookup ------------------------------------------------------------------- */

const libsh_cmd *libsh_find_cmd(const char *name)
{
    const libsh_cmd *app, *builtin;

    if (name == NULL)
        return NULL;
    app = libsh_row_find(libsh_app_cmds(), name);
    builtin = libsh_row_find(g_builtin_cmds, name);
    return builtin ? builtin : app;
}

libsh_cmd_fn libsh_find_cmd_func(const char *name)
{
    const libsh_cmd *c = libsh_find_cmd(name);
    return c ? c->run : NULL;
}

const char *libsh_get_cmd_help(const char *name)
{
    return libsh_row_help(libsh_find_cmd(name));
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

/* ---- files of lines ("source") ----------------------------------------------- */

int libsh_source_line(const char **path)
{
    if (path)
        *path = t_source_depth > 0 ? t_source_path : NULL;
    return t_source_depth > 0 ? t_source_line : 0;
}

/* Runs every line of one open file (a blank one runs nothing). */
static void source_file(dbgsh_ctx *ctx, FILE *fp, const char *path)
{
    char line[LIBSH_LINE_SIZE];
    const char *outer_path = t_source_path;
    int outer_line = t_source_line;

    t_source_path = path;
    t_source_line = 0;
    while (fgets(line, sizeof(line), fp)) {
        size_t n = strlen(line);
        t_source_line++;
        if (n == sizeof(line) - 1 && line[n - 1] != '\n' && !feof(fp)) {
            /* Too long for one command: skip the rest of it. */
            int c;
            while ((c = fgetc(fp)) != EOF && c != '\n') {
            }
            ctx->printf(ctx->out, "source: [%s] line too long, skipped\n", path);
            continue;
        }
        exec_commands(ctx, line);
    }
    t_source_path = outer_path;
    t_source_line = outer_line;
}

int32_t cmd_source(dbgsh_ctx *ctx, int argc, char **argv)
{
    int help = sh_opt_help(&ctx->opt, argc, argv);
    int first = ctx->opt.optind;

    if (help || first >= argc) {
        ctx->printf(ctx->out, "source [opt] [file]...\n%s\n-h: Display this help\n",
                    libsh_get_cmd_help(argv[0]));
        return help ? 0 : 1;
    }
    if (t_source_depth >= LIBSH_SOURCE_DEPTH) {
        ctx->printf(ctx->out, "source: nested too deep (%d)\n", LIBSH_SOURCE_DEPTH);
        return -1;
    }
    /* The files' lines replace the session's last line as they run; an
     * empty line typed afterwards repeats what the person typed, this
     * "source", never a line of a file. */
    char *typed = t_source_depth == 0 ? os_strdup(ctx->last_line) : NULL;
    int rc = 0;
    for (int i = first; i < argc; i++) {
        FILE *fp = os_fopen(argv[i], "r");
        if (fp == NULL) {
            ctx->printf(ctx->out, "open:[%s] error:%s\n", argv[i], strerror(errno));
            rc = -1;
            break;
        }
        t_source_depth++;
        source_file(ctx, fp, argv[i]);
        t_source_depth--;
        fclose(fp);
    }
    if (typed)
        snprintf(ctx->last_line, sizeof(ctx->last_line), "%s", typed);
    os_free(typed);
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
    help_list(ctx, libsh_app_cmds());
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
        complete_table(lc, libsh_app_cmds(), line ? line : "");
        complete_table(lc, g_builtin_cmds, line ? line : "");
    } else if (cmd && cmd->complete) {
        cmd->complete(&cc);
    }
}
