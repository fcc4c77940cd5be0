/* unsetenv.cpp -- the shell's variable list, assignments and the unset,
 * env and cd commands. */
#include "libsh/unsetenv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"
#include "libsh/sh_lock.h"

#define TAG "mish"

extern char **environ;

/* The entries, NULL-ended; g_env_n of them. */
static char **g_env;
static size_t g_env_n;
static size_t g_env_cap;

/* Index of the entry of name (the text before the first '='), or -1;
 * the lock is held. */
static long env_find_locked(const char *name, size_t len)
{
    for (size_t i = 0; i < g_env_n; i++) {
        const char *e = g_env[i];
        const char *eq = strchr(e, '=');
        size_t n = eq ? (size_t)(eq - e) : strlen(e);
        if (n == len && memcmp(e, name, len) == 0)
            return (long)i;
    }
    return -1;
}

/* Appends entry (taken over); the lock is held. 0, or -1. */
static int env_append_locked(char *entry)
{
    if (g_env_n + 1 >= g_env_cap) {
        size_t cap = g_env_cap ? g_env_cap * 2 : 64;
        char **p = (char **)os_realloc(g_env, cap * sizeof(char *));
        if (p == NULL)
            return -1;
        g_env = p;
        g_env_cap = cap;
    }
    g_env[g_env_n++] = entry;
    g_env[g_env_n] = NULL;
    return 0;
}

static void env_clear_locked(void)
{
    for (size_t i = 0; i < g_env_n; i++)
        os_free(g_env[i]);
    os_free(g_env);
    g_env = NULL;
    g_env_n = g_env_cap = 0;
}

int libsh_env_init(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    env_clear_locked();
    for (char **e = environ; e && *e; e++) {
        char *copy = os_strdup(*e);
        if (copy == NULL || env_append_locked(copy) != 0) {
            os_free(copy);
            log_err(TAG, "strdup error\n");
            break;
        }
    }
    return 0;
}

void libsh_env_exit(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    env_clear_locked();
}

int libsh_env_get(const char *name, char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    long i = name ? env_find_locked(name, strlen(name)) : -1;
    const char *v;

    if (i < 0)
        return 0;
    v = strchr(g_env[i], '=');
    v = v ? v + 1 : "";
    if (strlen(v) >= size)
        return 0;
    memcpy(out, v, strlen(v) + 1);
    return 1;
}

int libsh_env_set(const char *name, const char *value)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    char *entry;
    long i;

    if (name == NULL || name[0] == '\0' || value == NULL)
        return -1;
    entry = os_asprintf("%s=%s", name, value);
    if (entry == NULL)
        return -1;
    i = env_find_locked(name, strlen(name));
    if (i >= 0) {
        os_free(g_env[i]);
        g_env[i] = entry;
        return 0;
    }
    if (env_append_locked(entry) != 0) {
        os_free(entry);
        return -1;
    }
    return 0;
}

int libsh_env_unset(const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    long i = name ? env_find_locked(name, strlen(name)) : -1;

    if (i < 0)
        return -1;
    os_free(g_env[i]);
    memmove(&g_env[i], &g_env[i + 1], (g_env_n - (size_t)i) * sizeof(char *));
    g_env_n--;
    return 0;
}

char *libsh_env_text(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    str_buf *b = str_buf_new();

    for (size_t i = 0; b && i < g_env_n; i++)
        str_buf_printf(b, "%s\n", g_env[i]);
    return b ? str_buf_detach(b) : NULL;
}

int libsh_var_assign(const char *piece)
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
    libsh_env_set(name, eq + 1);
    return 1;
}

/* Parses the options "h"; 1 when -h was given. */
static int opt_help(dbgsh_ctx *ctx, int argc, char **argv)
{
    int c, help = 0;

    while ((c = sh_getopt(&ctx->opt, argc, argv, "h")) != -1)
        if (c == 'h')
            help = 1;
    return help;
}

int32_t cmd_unset(dbgsh_ctx *ctx, int argc, char **argv)
{
    if (opt_help(ctx, argc, argv)) {
        ctx->printf(ctx->out, "unset [var ...]\n%s\n\t-h Display this help\n",
                    libsh_get_cmd_help(argv[0]));
        return 0;
    }
    if (ctx->opt.optind >= argc) {
        ctx->printf(ctx->out, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int i = ctx->opt.optind; i < argc; i++)
        libsh_env_unset(argv[i]);
    return 0;
}

int32_t cmd_env(dbgsh_ctx *ctx, int argc, char **argv)
{
    char *text;

    if (opt_help(ctx, argc, argv)) {
        ctx->printf(ctx->out, "env\n%s\n\t-h Display this help\n", libsh_get_cmd_help(argv[0]));
        return 0;
    }
    text = libsh_env_text();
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

    if (getcwd(old, sizeof(old)) == NULL) {
        ctx->printf(ctx->out, "getcwd err: [%s]\n", strerror(errno));
        return -1;
    }
    if (chdir(dir) != 0) {
        ctx->printf(ctx->out, "cd: %s err: [%s]\n", dir, strerror(errno));
        return -1;
    }
    libsh_env_set("OLDPWD", old);
    return 0;
}

int32_t cmd_cd(dbgsh_ctx *ctx, int argc, char **argv)
{
    char dir[4096] = "";

    if (opt_help(ctx, argc, argv)) {
        ctx->printf(ctx->out, "cd [directory]\n%s\n\t-h Display this help\n",
                    libsh_get_cmd_help("cd"));
        return 0;
    }
    if (argc > 2) {
        ctx->printf(ctx->out, "cd: too many arguments\n");
        return -1;
    }
    if (argc < 2 || strcmp(argv[1], "--") == 0)
        libsh_env_get("HOME", dir, sizeof(dir));
    else if (strcmp(argv[1], "-") == 0)
        libsh_env_get("OLDPWD", dir, sizeof(dir));
    else
        snprintf(dir, sizeof(dir), "%s", argv[1]);
    return cd_to(ctx, dir);
}
