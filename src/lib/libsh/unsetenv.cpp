/* unsetenv.cpp -- the shell's variable lists (shared and per session),
 * assignments and the unset, env and cd commands. */
#include "libsh/unsetenv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libsh/sh_cmd.h"
#include "libsh/sh_overlay.h"

// Keeps the shell's variables in one overlay and runs the commands that read or change them. The
// functions without a session pass NULL and so reach the shared table; the session ones pass ctx,
// and the overlay picks the table from its mode. Values come back as copies made under the
// overlay's lock, so commands print without holding it.
#define TAG "mish"

extern char **environ;

/* The shared list (one chain: entries in the order they were set; made
 * by the first variable set, also before libsh_env_init) and the
 * sessions' own. */
static sh_overlay g_env = {1, &dbgsh_ctx::vars, true, NULL};

// Clearing comes first because opening keeps a table that an earlier set or init made; without it,
// loading would append second entries behind the old ones, and lookups would still find the old
// values.
int libsh_env_init(void)
{
    sh_overlay_clear(&g_env, NULL);
    if (sh_overlay_open(&g_env) < 0)
        return 0;
    for (char **e = environ; e && *e; e++) {
        if (sh_overlay_load(&g_env, *e) != 0) {
            log_err(TAG, "strdup error\n");
            break;
        }
    }
    return 0;
}

void libsh_env_exit(void)
{
    sh_overlay_close(&g_env);
}

int libsh_env_get(const char *name, char *out, size_t size)
{
    return sh_overlay_get(&g_env, NULL, name, out, size);
}

int libsh_env_set(const char *name, const char *value)
{
    return sh_overlay_set(&g_env, NULL, name, value);
}

int libsh_session_env_get(const dbgsh_ctx *ctx, const char *name, char *out, size_t size)
{
    return sh_overlay_get(&g_env, ctx, name, out, size);
}

int libsh_session_env_set(dbgsh_ctx *ctx, const char *name, const char *value)
{
    return sh_overlay_set(&g_env, ctx, name, value);
}

void libsh_session_env_free(dbgsh_ctx *ctx)
{
    sh_overlay_end(&g_env, ctx);
}

char *libsh_env_text(const dbgsh_ctx *ctx)
{
    return sh_overlay_text(&g_env, ctx);
}

// Returning 0 means the piece is no assignment and nothing was stored: "A=1" is taken, while "A=",
// "=1", "A B=1" and "A=1=2" are not. NULL is handled like a text without '='.
int libsh_var_assign(dbgsh_ctx *ctx, const char *piece)
{
    const char *eq = piece ? strchr(piece, '=') : NULL;
    size_t nlen, vlen;

    if (eq == NULL)
        return 0;
    nlen = (size_t)(eq - piece);
    vlen = strlen(eq + 1);
    if (nlen == 0 || nlen > LIBSH_VAR_MAX || vlen == 0 || vlen > LIBSH_VAR_MAX)
        return 0;
    if (memchr(piece, ' ', nlen) || memchr(piece, '\t', nlen) || strchr(eq + 1, '='))
        return 0;
    char name[LIBSH_VAR_MAX + 1];
    memcpy(name, piece, nlen);
    name[nlen] = '\0';
    libsh_session_env_set(ctx, name, eq + 1);
    return 1;
}

int32_t cmd_unset(dbgsh_ctx *ctx, int argc, char **argv)
{
    int kept = 0;

    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "unset [var ...]\n%s\n\t-h Display this help\n", UNSET_HELP);
        return 0;
    }
    // The help check has already parsed the options, so optind stands at the first name.
    if (ctx->opt.optind >= argc) {
        ctx->printf(ctx->out, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int i = ctx->opt.optind; i < argc; i++) {
        /* a name that is not set is passed over */
        if (sh_overlay_del(&g_env, ctx, argv[i]) != 2)
            continue;
        ctx->printf(ctx->out, "%s is a shared variable, only the terminal removes it\n", argv[i]);
        kept = 1;
    }
    return kept;
}

int32_t cmd_env(dbgsh_ctx *ctx, int argc, char **argv)
{
    char *text;

    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "env\n%s\n\t-h Display this help\n", ENV_HELP);
        return 0;
    }
    text = libsh_env_text(ctx);
    /* Raw output: the listing may be longer than one formatted write. */
    if (text && text[0])
        ctx->write(ctx->out, text, (int)strlen(text));
    os_free(text);
    return 0;
}

/* Changes to dir and records the old directory as OLDPWD. */
static int32_t cd_to(dbgsh_ctx *ctx, const char *dir)
{
    char old[4096];

    // The old directory must be read before chdir, and it is stored only after chdir succeeds, so
    // a failed cd leaves OLDPWD unchanged.
    if (getcwd(old, sizeof(old)) == NULL) {
        ctx->printf(ctx->out, "getcwd err: [%s]\n", strerror(errno));
        return -1;
    }
    if (chdir(dir) != 0) {
        ctx->printf(ctx->out, "cd: %s err: [%s]\n", dir, strerror(errno));
        return -1;
    }
    libsh_session_env_set(ctx, "OLDPWD", old);
    return 0;
}

int32_t cmd_cd(dbgsh_ctx *ctx, int argc, char **argv)
{
    char dir[4096] = "";

    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "cd [directory]\n%s\n\t-h Display this help\n",
                    libsh_row_help(libsh_row_find(libsh_app_cmds(), "cd")));
        return 0;
    }
    if (argc > 2) {
        ctx->printf(ctx->out, "cd: too many arguments\n");
        return -1;
    }
    // A variable that is missing or too long leaves dir empty, and chdir then fails and is
    // reported. OLDPWD is copied out before cd_to replaces it, so repeating "cd -" switches
    // between two directories.
    if (argc < 2 || strcmp(argv[1], "--") == 0)
        libsh_session_env_get(ctx, "HOME", dir, sizeof(dir));
    else if (strcmp(argv[1], "-") == 0)
        libsh_session_env_get(ctx, "OLDPWD", dir, sizeof(dir));
    else
        snprintf(dir, sizeof(dir), "%s", argv[1]);
    return cd_to(ctx, dir);
}
