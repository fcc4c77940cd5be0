/* sh_overlay.cpp -- the shared tables of the shell with each session's own
 * laid over them, under the one shell lock. */
#include "libsh/sh_overlay.h"

#include <string.h>

#include <mutex>

#include "libpal/env/malloc.h"
#include "libpal/string/str_buf.h"

/* One name and its value: text is "name=value", the name its first nlen
 * bytes. */
typedef struct sh_entry {
    struct sh_entry *next;
    size_t nlen;
    char *text;
} sh_entry;

/* A table is an array of the overlay's buckets of these: one per chain. */
struct sh_table {
    sh_entry *head;
};

/* The one lock over every table. */
static std::mutex g_lock;

static sh_table *table_new(const sh_overlay *o)
{
    return (sh_table *)os_zalloc(sizeof(sh_table) * o->buckets);
}

/* The chain of the name's first n bytes. */
static uint32_t chain_of(const sh_overlay *o, const char *name, size_t n)
{
    const unsigned char *p = (const unsigned char *)name;
    uint32_t h = n ? (uint32_t)p[0] << 4 : 0;

    for (size_t i = 0; i < n; i++)
        h += p[i];
    return h % o->buckets;
}

/* The place of the entry of name (n bytes) in t (NULL allowed), or NULL. */
static sh_entry **entry_find(const sh_overlay *o, const sh_table *t, const char *name, size_t n)
{
    if (t == NULL)
        return NULL;
    /* the place may be changed through by callers that own t */
    sh_entry **pp = &((sh_table *)t)[chain_of(o, name, n)].head;
    for (; *pp; pp = &(*pp)->next)
        if ((*pp)->nlen == n && memcmp((*pp)->text, name, n) == 0)
            return pp;
    return NULL;
}

static sh_entry *entry_get(const sh_overlay *o, const sh_table *t, const char *name)
{
    sh_entry **pp = name ? entry_find(o, t, name, strlen(name)) : NULL;
    return pp ? *pp : NULL;
}

static const char *entry_value(const sh_entry *e)
{
    return e->text[e->nlen] ? e->text + e->nlen + 1 : "";
}

static void entry_free(sh_entry *e)
{
    os_free(e->text);
    os_free(e);
}

/* A new entry that takes text over (NULL: none, and text is freed). */
static sh_entry *entry_new(char *text, size_t nlen)
{
    sh_entry *e = text ? (sh_entry *)os_zalloc(sizeof(*e)) : NULL;

    if (e == NULL) {
        os_free(text);
        return NULL;
    }
    e->text = text;
    e->nlen = nlen;
    return e;
}

/* Puts e at the end of its chain of t. */
static void entry_append(const sh_overlay *o, sh_table *t, sh_entry *e)
{
    sh_entry **pp = &t[chain_of(o, e->text, e->nlen)].head;
    while (*pp)
        pp = &(*pp)->next;
    *pp = e;
}

static void table_clear(const sh_overlay *o, sh_table *t)
{
    for (uint32_t i = 0; t && i < o->buckets; i++) {
        while (t[i].head) {
            sh_entry *e = t[i].head;
            t[i].head = e->next;
            entry_free(e);
        }
    }
}

/* The table ctx changes: the shared one for the terminal or NULL, else
 * its own, made when create is set. NULL when there is none. */
static sh_table *table_of(sh_overlay *o, dbgsh_ctx *ctx, bool create)
{
    if (ctx == NULL || dbgsh_owns_shared(ctx)) {
        if (o->shared == NULL && create && o->open_on_set)
            o->shared = table_new(o);
        return o->shared;
    }
    if (ctx->*o->own == NULL && create)
        ctx->*o->own = table_new(o);
    return ctx->*o->own;
}

/* The table ctx looks at before the shared one, or NULL. */
static const sh_table *own_of(const sh_overlay *o, const dbgsh_ctx *ctx)
{
    return ctx == NULL || dbgsh_owns_shared(ctx) ? NULL : ctx->*o->own;
}

int sh_overlay_open(sh_overlay *o)
{
    std::lock_guard<std::mutex> g(g_lock);

    if (o->shared)
        return 0;
    o->shared = table_new(o);
    return o->shared ? 1 : -1;
}

void sh_overlay_close(sh_overlay *o)
{
    std::lock_guard<std::mutex> g(g_lock);

    table_clear(o, o->shared);
    os_free(o->shared);
    o->shared = NULL;
}

int sh_overlay_load(sh_overlay *o, const char *text)
{
    std::lock_guard<std::mutex> g(g_lock);
    sh_entry *e;

    if (o->shared == NULL || text == NULL)
        return -1;
    e = entry_new(os_strdup(text), strcspn(text, "="));
    if (e == NULL)
        return -1;
    entry_append(o, o->shared, e);
    return 0;
}

int sh_overlay_set(sh_overlay *o, dbgsh_ctx *ctx, const char *name, const char *value)
{
    std::lock_guard<std::mutex> g(g_lock);
    sh_table *t;
    sh_entry **pp, *e;

    if (name == NULL || name[0] == '\0' || value == NULL)
        return -1;
    t = table_of(o, ctx, true);
    if (t == NULL)
        return -1;
    e = entry_new(os_asprintf("%s=%s", name, value), strlen(name));
    if (e == NULL)
        return -1;
    pp = entry_find(o, t, name, e->nlen);
    if (pp) {
        e->next = (*pp)->next;
        entry_free(*pp);
        *pp = e;
    } else {
        entry_append(o, t, e);
    }
    return 0;
}

int sh_overlay_get(const sh_overlay *o, const dbgsh_ctx *ctx, const char *name, char *out,
                   size_t size)
{
    std::lock_guard<std::mutex> g(g_lock);
    const sh_entry *e = entry_get(o, own_of(o, ctx), name);
    const char *v;

    if (e == NULL)
        e = entry_get(o, o->shared, name);
    if (e == NULL)
        return 0;
    v = entry_value(e);
    if (strlen(v) >= size)
        return 0;
    memcpy(out, v, strlen(v) + 1);
    return 1;
}

int sh_overlay_del(sh_overlay *o, dbgsh_ctx *ctx, const char *name)
{
    std::lock_guard<std::mutex> g(g_lock);
    sh_entry **pp = name ? entry_find(o, table_of(o, ctx, false), name, strlen(name)) : NULL;

    if (pp) {
        sh_entry *e = *pp;
        *pp = e->next;
        entry_free(e);
        return 0;
    }
    return ctx && !dbgsh_owns_shared(ctx) && entry_get(o, o->shared, name) ? 2 : 1;
}

void sh_overlay_clear(sh_overlay *o, dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> g(g_lock);
    table_clear(o, table_of(o, ctx, false));
}

void sh_overlay_end(const sh_overlay *o, dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> g(g_lock);

    if (ctx == NULL || dbgsh_owns_shared(ctx))
        return;
    table_clear(o, ctx->*o->own);
    os_free(ctx->*o->own);
    ctx->*o->own = NULL;
}

char *sh_overlay_text(const sh_overlay *o, const dbgsh_ctx *ctx)
{
    std::lock_guard<std::mutex> g(g_lock);
    const sh_table *own = own_of(o, ctx), *shared = o->shared;
    str_buf *b = str_buf_new();

    for (uint32_t i = 0; b && i < o->buckets; i++) {
        for (const sh_entry *e = shared ? shared[i].head : NULL; e; e = e->next) {
            sh_entry **mine = entry_find(o, own, e->text, e->nlen);
            str_buf_printf(b, "%s\n", (mine ? *mine : e)->text);
        }
        for (const sh_entry *e = own ? own[i].head : NULL; e; e = e->next)
            if (entry_find(o, shared, e->text, e->nlen) == NULL)
                str_buf_printf(b, "%s\n", e->text);
    }
    return b ? str_buf_detach(b) : NULL;
}
