/* unsetenv.cpp -- the shell's variable lists (shared and per session),
 * assignments and the unset, env and cd commands. */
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

/* One variable list: the shared one, or a session's own. items is
 * NULL-ended and holds n entries. */
struct sh_vars {
    char **items;
    size_t n;
    size_t cap;
};

/* The shared list. */
static sh_vars g_env;

/* Index of the entry of name (the text before the first '=') in l (NULL
 * allowed), or -1; the lock is held. */
static long list_find(const sh_vars *l, const char *name, size_t len)
{
    for (size_t i = 0; l && i < l->n; i++) {
        const char *e = l->items[i];
        const char *eq = strchr(e, '=');
        size_t n = eq ? (size_t)(eq - e) : strlen(e);
        if (n == len && memcmp(e, name, len) == 0)
            return (long)i;
    }
    return -1;
}

/* The value of name in l (NULL allowed), or NULL; the lock is held. */
static const char *list_value(const sh_vars *l, const char *name)
{
    long i = name ? list_find(l, name, strlen(name)) : -1;
    const char *eq;

    if (i < 0)
        return NULL;
    eq = strchr(l->items[i], '=');
    return eq ? eq + 1 : "";
}

/* Appends entry (taken over); the lock is held. 0, or -1. */
static int list_append(sh_vars *l, char *entry)
{
    if (l->n + 1 >= l->cap) {
        size_t cap = l->cap ? l->cap * 2 : 64;
        char **p = (char **)os_realloc(l->items, cap * sizeof(char *));
        if (p == NULL)
            return -1;
        l->items = p;
        l->cap = cap;
    }
    l->items[l->n++] = entry;
    l->items[l->n] = NULL;
    return 0;
}

/* Frees every entry of l (NULL allowed); the lock is held. */
static void list_clear(sh_vars *l)
{
    for (size_t i = 0; l && i < l->n; i++)
        os_free(l->items[i]);
    if (l) {
        os_free(l->items);
        l->items = NULL;
        l->n = l->cap = 0;
    }
}

/* Replaces the entry of name in l or appends "name=value"; the lock is
 * held. 0, or -1. */
static int list_set(sh_vars *l, const char *name, const char *value)
{
    char *entry;
    long i;

    if (l == NULL || name == NULL || name[0] == '\0' || value == NULL)
        return -1;
    entry = os_asprintf("%s=%s", name, value);
    if (entry == NULL)
        return -1;
    i = list_find(l, name, strlen(name));
    if (i >= 0) {
        os_free(l->items[i]);
        l->items[i] = entry;
        return 0;
    }
    if (list_append(l, entry) != 0) {
        os_free(entry);
        return -1;
    }
    return 0;
}

/* Removes the entry of name from l (NULL allowed); the lock is held. 0,
 * or -1 when there is none. */
static int list_del(sh_vars *l, const char *name)
{
    long i = name ? list_find(l, name, strlen(name)) : -1;

    if (i < 0)
        return -1;
    os_free(l->items[i]);
    memmove(&l->items[i], &l->items[i + 1], (l->n - (size_t)i) * sizeof(char *));
    l->n--;
    return 0;
}

/* Copies value into out (strict); 1, or 0 when there is none or it does
 * not fit. */
static int value_copy(const char *v, char *out, size_t size)
{
    if (v == NULL || strlen(v) >= size)
        return 0;
    memcpy(out, v, strlen(v) + 1);
    return 1;
}

/* The list ctx's assignments go to, with the lock held; a session's own
 * list is made when create is set. NULL when there is none. */
static sh_vars *own_list(dbgsh_ctx *ctx, bool create)
{
    if (dbgsh_owns_shared(ctx))
        return &g_env;
    if (ctx->vars == NULL && create)
        ctx->vars = (sh_vars *)os_zalloc(sizeof(sh_vars));
    return ctx->vars;
}

int libsh_env_init(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    list_clear(&g_env);
    for (char **e = environ; e && *e; e++) {
        char *copy = os_strdup(*e);
        if (copy == NULL || list_append(&g_env, copy) != 0) {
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
    list_clear(&g_env);
}

int libsh_env_get(const char *name, char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return value_copy(list_value(&g_env, name), out, size);
}

int libsh_env_set(const char *name, const char *value)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return list_set(&g_env, name, value);
}

int libsh_env_unset(const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return list_del(&g_env, name);
}

int libsh_session_env_get(const dbgsh_ctx *ctx, const char *name, char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    const char *v = dbgsh_owns_shared(ctx) ? NULL : list_value(ctx->vars, name);
    return value_copy(v ? v : list_value(&g_env, name), out, size);
}

int libsh_session_env_set(dbgsh_ctx *ctx, const char *name, const char *value)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return list_set(own_list(ctx, true), name, value);
}

void libsh_session_env_free(dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    if (dbgsh_owns_shared(ctx))
        return;
    list_clear(ctx->vars);
    os_free(ctx->vars);
    ctx->vars = NULL;
}

/* The name of entry e (up to its '=') into name; its length. */
static size_t entry_name(const char *e, char *name, size_t size)
{
    size_t n = strcspn(e, "=");
    if (n >= size)
        n = size - 1;
    memcpy(name, e, n);
    name[n] = '\0';
    return n;
}

char *libsh_env_text(const dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    const sh_vars *own = dbgsh_owns_shared(ctx) ? NULL : ctx->vars;
    str_buf *b = str_buf_new();
    char name[LIBSH_LINE_SIZE];

    for (size_t i = 0; b && i < g_env.n; i++) {
        size_t n = entry_name(g_env.items[i], name, sizeof(name));
        long mine = list_find(own, name, n);
        str_buf_printf(b, "%s\n", mine >= 0 ? own->items[mine] : g_env.items[i]);
    }
    for (size_t i = 0; b && own && i < own->n; i++) {
        size_t n = entry_name(own->items[i], name, sizeof(name));
        if (list_find(&g_env, name, n) < 0)
            str_buf_printf(b, "%s\n", own->items[i]);
    }
    return b ? str_buf_detach(b) : NULL;
}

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

/* Removes name for session ctx: 0 when it was removed or not set; 1 when
 * only the shared list has it and ctx may not change that. */
static int session_unset(dbgsh_ctx *ctx, const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    if (list_del(own_list(ctx, false), name) == 0 || dbgsh_owns_shared(ctx))
        return 0;
    return list_value(&g_env, name) ? 1 : 0;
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
    int kept = 0;

    if (opt_help(ctx, argc, argv)) {
        ctx->printf(ctx->out, "unset [var ...]\n%s\n\t-h Display this help\n",
                    libsh_get_cmd_help(argv[0]));
        return 0;
    }
    if (ctx->opt.optind >= argc) {
        ctx->printf(ctx->out, "unsetenv: Too few arguments\n");
        return -1;
    }
    for (int i = ctx->opt.optind; i < argc; i++) {
        if (session_unset(ctx, argv[i]) == 0)
            continue;
        ctx->printf(ctx->out, "%s is a shared variable, only the terminal removes it\n", argv[i]);
        kept = 1;
    }
    return kept;
}

int32_t cmd_env(dbgsh_ctx *ctx, int argc, char **argv)
{
    char *text;

    if (opt_help(ctx, argc, argv)) {
        ctx->printf(ctx->out, "env\n%s\n\t-h Display this help\n", libsh_get_cmd_help(argv[0]));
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
        libsh_session_env_get(ctx, "HOME", dir, sizeof(dir));
    else if (strcmp(argv[1], "-") == 0)
        libsh_session_env_get(ctx, "OLDPWD", dir, sizeof(dir));
    else
        snprintf(dir, sizeof(dir), "%s", argv[1]);
    return cd_to(ctx, dir);
}
