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

/* One alias table: the shared one, or a session's own. */
struct alias_tab {
    alias_entry *bucket[ALIAS_BUCKETS];
};

/* The shared table, NULL before alias_init and after alias_exit. */
static alias_tab *g_alias;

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

/* The entry of name in t (NULL allowed), with the lock held. */
static alias_entry *tab_find(const alias_tab *t, const char *name)
{
    if (t == NULL || name == NULL || name[0] == '\0')
        return NULL;
    for (alias_entry *e = t->bucket[alias_hash(name)]; e; e = e->next)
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

/* Define or replace in t, with the lock held. */
static int tab_set(alias_tab *t, const char *name, const char *value)
{
    alias_entry *e = tab_find(t, name);
    alias_entry **tail;
    char *v;

    if (t == NULL || name == NULL || name[0] == '\0' || value == NULL)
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
    tail = &t->bucket[alias_hash(name)];
    while (*tail)
        tail = &(*tail)->next;
    *tail = e;
    return 0;
}

/* Removes name from t, with the lock held: 0, or -1 when it is not there. */
static int tab_del(alias_tab *t, const char *name)
{
    if (t == NULL || name == NULL || name[0] == '\0')
        return -1;
    for (alias_entry **pp = &t->bucket[alias_hash(name)]; *pp; pp = &(*pp)->next) {
        if (strcmp((*pp)->name, name) == 0) {
            alias_entry *e = *pp;
            *pp = e->next;
            alias_entry_free(e);
            return 0;
        }
    }
    return -1;
}

/* Removes every entry of t, with the lock held. */
static void tab_clear(alias_tab *t)
{
    for (int i = 0; t && i < ALIAS_BUCKETS; i++) {
        while (t->bucket[i]) {
            alias_entry *e = t->bucket[i];
            t->bucket[i] = e->next;
            alias_entry_free(e);
        }
    }
}

/* The table ctx's definitions go to, with the lock held; a session's own
 * table is made when create is set. NULL when there is none. */
static alias_tab *own_tab(dbgsh_ctx *ctx, bool create)
{
    if (dbgsh_owns_shared(ctx))
        return g_alias;
    if (ctx->aliases == NULL && create)
        ctx->aliases = (alias_tab *)os_zalloc(sizeof(alias_tab));
    return ctx->aliases;
}

/* What name expands to in session ctx, with the lock held: its own alias,
 * else the shared one. */
static alias_entry *session_find(const dbgsh_ctx *ctx, const char *name)
{
    alias_entry *e = dbgsh_owns_shared(ctx) ? NULL : tab_find(ctx->aliases, name);
    return e ? e : tab_find(g_alias, name);
}

int alias_init(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    if (g_alias)
        return 0;
    g_alias = (alias_tab *)os_zalloc(sizeof(alias_tab));
    if (g_alias == NULL) {
        log_crit(TAG, "malloc failed\n");
        return -1;
    }
    for (const auto &d : g_alias_defaults)
        tab_set(g_alias, d[0], d[1]);
    return 0;
}

int alias_exit(void)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    tab_clear(g_alias);
    os_free(g_alias);
    g_alias = NULL;
    return 0;
}

int alias_set(const char *name, const char *value)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return tab_set(g_alias, name, value);
}

const char *alias_get(const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    alias_entry *e = tab_find(g_alias, name);
    return e ? e->value : NULL;
}

/* Copies e's value into out; 1, or 0 when there is no e or it does not fit. */
static int entry_copy(const alias_entry *e, char *out, size_t size)
{
    if (e == NULL || strlen(e->value) >= size)
        return 0;
    memcpy(out, e->value, strlen(e->value) + 1);
    return 1;
}

int alias_lookup(const char *name, char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return entry_copy(tab_find(g_alias, name), out, size);
}

int alias_session_lookup(const dbgsh_ctx *ctx, const char *name, char *out, size_t size)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return entry_copy(session_find(ctx, name), out, size);
}

void alias_session_free(dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    tab_clear(ctx->aliases);
    os_free(ctx->aliases);
    ctx->aliases = NULL;
}

int alias_del(const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    return tab_del(g_alias, name);
}

/* Every alias that session ctx sees as "name=value\n", bucket by bucket:
 * each shared chain in order (with the session's value where it defined
 * the same name), then the session's own names of that bucket (a new
 * string, NULL when it cannot be made). */
static char *alias_list_text(const dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    const alias_tab *own = dbgsh_owns_shared(ctx) ? NULL : ctx->aliases;
    str_buf *b = str_buf_new();

    for (int i = 0; b && i < ALIAS_BUCKETS; i++) {
        for (alias_entry *e = g_alias ? g_alias->bucket[i] : NULL; e; e = e->next) {
            alias_entry *mine = tab_find(own, e->name);
            str_buf_printf(b, "%s=%s\n", e->name, (mine ? mine : e)->value);
        }
        for (alias_entry *e = own ? own->bucket[i] : NULL; e; e = e->next)
            if (tab_find(g_alias, e->name) == NULL)
                str_buf_printf(b, "%s=%s\n", e->name, e->value);
    }
    return b ? str_buf_detach(b) : NULL;
}

/* Defines name=value for session ctx (its own table unless it is the
 * terminal). */
static void session_define(dbgsh_ctx *ctx, const char *name, const char *value)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());
    tab_set(own_tab(ctx, true), name, value);
}

/* Removes name for session ctx: 0; 1 when it is not defined; 2 when only
 * the shared table has it and ctx may not change that. */
static int session_undefine(dbgsh_ctx *ctx, const char *name)
{
    std::lock_guard<std::mutex> lk(libsh_state_mutex());

    if (tab_del(own_tab(ctx, false), name) == 0)
        return 0;
    return !dbgsh_owns_shared(ctx) && tab_find(g_alias, name) ? 2 : 1;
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
        char *text = alias_list_text(ctx);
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
                session_define(ctx, name, eq + 1);
            os_free(name);
            continue;
        }
        char value[4096];
        if (alias_session_lookup(ctx, w, value, sizeof(value))) {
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
        tab_clear(own_tab(ctx, false));
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        int rc = session_undefine(ctx, argv[i]);
        if (rc == 1)
            ctx->printf(ctx->out, "%s not found\n", argv[i]);
        else if (rc == 2)
            ctx->printf(ctx->out, "%s is a shared alias, only the terminal removes it\n", argv[i]);
        missing |= rc != 0;
    }
    return missing;
}
