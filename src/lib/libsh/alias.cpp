/* alias.cpp -- the alias table and the alias and unalias commands. */
#include "libsh/alias.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"
#include "libsh/libsh.h"
#include "libsh/sh_lock.h"

#define TAG "mish"

typedef struct alias_entry {
    struct alias_entry *next;
    char *name;
    char *value;
} alias_entry;

/* The bucket array, NULL before alias_init and after alias_exit. */
static alias_entry **g_alias;

static const char *const g_alias_defaults[][2] = {
    {"a", "alias"},          {"c", "call"},         {"e", "exit"},
    {"s", "show"},           {"q", "quit"},         {"sc", "show config"},
    {"sd", "show dvar"},     {"si", "show info"},   {"sl", "show llog"},
    {"sm", "show memory"},
};

uint32_t alias_hash(const char *name)
{
    const unsigned char *p = (const unsigned char *)name;
    uint32_t h = (uint32_t)p[0] << 4;

    for (; *p; p++)
        h += *p;
    return h % ALIAS_BUCKETS;
}

/* The entry of name, with the lock held. */
static alias_entry *alias_find_locked(const char *name)
{
    if (g_alias == NULL || name == NULL || name[0] == '\0')
        return NULL;
    for (alias_entry *e = g_alias[alias_hash(name)]; e; e = e->next)
        if (strcmp(e->name, name) == 0)
            return e;
    return NULL;
}

static void alias_entry_free(alias_entry *e)
{
    os_free(e->name);
    os_free(e->value);
    os_free(e);
}

/* Define or replace, with the lock held. */
static int alias_set_locked(const char *name, const char *value)
{
    alias_entry *e = alias_find_locked(name);
    alias_entry **tail;
    char *v;

    if (g_alias == NULL || name == NULL || name[0] == '\0' || value == NULL)
        return -1;
    v = os_strdup(value);
    if (v == NULL)
        return -1;
    if (e) {
        os_free(e->value);
        e->value = v;
        return 0;
    }
    e = (alias_entry *)os_zalloc(sizeof(*e));
    if (e == NULL || (e->name = os_strdup(name)) == NULL) {
        os_free(e);
        os_free(v);
        return -1;
    }
    e->value = v;
    tail = &g_alias[alias_hash(name)];
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return 0;
}

/* Removes every entry, with the lock held. */
static void alias_clear_locked(void)
{
    for (int i = 0; g_alias && i < ALIAS_BUCKETS; i++) {
        while (g_alias[i]) {
            alias_entry *e = g_alias[i];
            g_alias[i] = e->next;
            alias_entry_free(e);
        }
    }
}

int alias_init(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    if (g_alias)
        return 0;
    g_alias = (alias_entry **)os_calloc(ALIAS_BUCKETS, sizeof(alias_entry *));
    if (g_alias == NULL) {
        log_crit(TAG, "malloc failed\n");
        return -1;
    }
    for (const auto &d : g_alias_defaults)
        alias_set_locked(d[0], d[1]);
    return 0;
}

int alias_exit(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    alias_clear_locked();
    os_free(g_alias);
    g_alias = NULL;
    return 0;
}

int alias_set(const char *name, const char *value)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return alias_set_locked(name, value);
}

const char *alias_get(const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    alias_entry *e = alias_find_locked(name);
    return e ? e->value : NULL;
}

int alias_lookup(const char *name, char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    alias_entry *e = alias_find_locked(name);

    if (e == NULL || strlen(e->value) >= size)
        return 0;
    memcpy(out, e->value, strlen(e->value) + 1);
    return 1;
}

int alias_del(const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    if (g_alias == NULL || name == NULL || name[0] == '\0')
        return -1;
    for (alias_entry **pp = &g_alias[alias_hash(name)]; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) == 0) {
            alias_entry *e = *pp;
            *pp = e->next;
            alias_entry_free(e);
            return 0;
        }
    }
    return -1;
}

/* Every alias as "name=value\n", bucket by bucket (a new string, NULL
 * when there is none). */
static char *alias_list_text(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    str_buf *b = str_buf_new();

    for (int i = 0; b && g_alias && i < ALIAS_BUCKETS; i++)
        for (alias_entry *e = g_alias[i]; e; e = e->next)
            str_buf_printf(b, "%s=%s\n", e->name, e->value);
    return b ? str_buf_detach(b) : NULL;
}

/* Parses the options of optstring; 1 when -h was given. */
static int alias_opts(dbgsh_ctx *ctx, int argc, char **argv, const char *optstring, int *all)
{
    int c, help = 0;

    while ((c = sh_getopt(&ctx->opt, argc, argv, optstring)) != -1) {
        if (c == 'h')
            help = 1;
        else if (c == 'a' && all)
            *all = 1;
    }
    return help;
}

int32_t cmd_alias(dbgsh_ctx *ctx, int argc, char **argv)
{
    int missing = 0;

    if (alias_opts(ctx, argc, argv, "h", NULL)) {
        ctx->printf(ctx->out, "alias [name[=value] ...]\n%s\n\t-h Display this help\n",
                    libsh_get_cmd_help(argv[0]));
        return 0;
    }
    if (argc < 2) {
        char *text = alias_list_text();
        /* Raw output: the listing may be longer than one formatted write. */
        if (text && text[0])
            ctx->write(ctx->out, text, (int)strlen(text));
        os_free(text);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        const char *eq = w[0] ? strchr(w + 1, '=') : NULL;
        if (eq) {
            char *name = os_strndup(w, (size_t)(eq - w));
            if (name)
                alias_set(name, eq + 1);
            os_free(name);
            continue;
        }
        char value[4096];
        if (alias_lookup(w, value, sizeof(value))) {
            ctx->printf(ctx->out, "%s=%s\n", w, value);
        } else {
            ctx->printf(ctx->out, "%s not found\n", w);
            missing = 1;
        }
    }
    return missing;
}

int32_t cmd_unalias(dbgsh_ctx *ctx, int argc, char **argv)
{
    int all = 0, missing = 0;

    if (alias_opts(ctx, argc, argv, "ha", &all)) {
        ctx->printf(ctx->out,
                    "unalias [-a] name [name ...]\n%s\n\t-a Remove all aliases\n"
                    "\t-h Display this help\n",
                    libsh_get_cmd_help(argv[0]));
        return 0;
    }
    if (all) {
        std::lock_guard<std::mutex> lk(libsh_state_mutex());
        alias_clear_locked();
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        if (alias_del(argv[i]) != 0) {
            ctx->printf(ctx->out, "%s not found\n", argv[i]);
            missing = 1;
        }
    }
    return missing;
}
