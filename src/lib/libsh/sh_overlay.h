/* sh_overlay.h -- names with values that every shell session sees, with
 * the names a session defines for itself laid over them: the shell's
 * aliases and its variables are one overlay each.
 *
 * The shared table holds what the program and the terminal define; the
 * terminal changes it. A network, web or pipe session defines and removes
 * names only in a table of its own (in its session record, made with its
 * first name and freed at the session's end), which is looked at before
 * the shared one, so no session ever sees or changes what another session
 * set; a shared name such a session tries to remove is kept.
 *
 * A table is a number of chains (the overlay's buckets) of entries, each
 * the text "name=value" (an entry loaded as a text without '=' is a name
 * with an empty value); a name lives in chain ((first byte << 4) + sum of
 * all its bytes) mod buckets, new names at the end of their chain, and a
 * new value keeps its entry's place. Listings go chain by chain.
 *
 * Every table of every overlay is guarded by one process-wide lock, held
 * only while a table is read or changed, never while a command runs or
 * writes to a session; nothing here hands out a pointer into a table.
 */
#ifndef LIBSH_SH_OVERLAY_H
#define LIBSH_SH_OVERLAY_H

#include <stddef.h>
#include <stdint.h>

#include "libsh/sh_session.h"

struct sh_table;

typedef struct sh_overlay {
    uint32_t buckets;                 /* chains of each table, at least 1 */
    struct sh_table *dbgsh_ctx::*own; /* where a session keeps its own table */
    bool open_on_set;                 /* the first definition opens the shared table */
    struct sh_table *shared;          /* NULL while closed */
} sh_overlay;

/* Makes the shared table (a second call keeps it). 1 when it was made
 * now, 0 when it was open, -1 without memory. */
int sh_overlay_open(sh_overlay *o);

/* Frees the shared table with its entries; the overlay is closed. */
void sh_overlay_close(sh_overlay *o);

/* Appends text ("name=value", copied as it is) to the shared table, even
 * when the name is there already (the first one is found). 0, or -1 when
 * the overlay is closed or memory runs out. */
int sh_overlay_load(sh_overlay *o, const char *text);

/* Defines name as value in ctx's table: the shared one for the terminal
 * or a NULL ctx, else the session's own. 0, or -1 for an empty name, a
 * closed overlay or no memory. */
int sh_overlay_set(sh_overlay *o, dbgsh_ctx *ctx, const char *name, const char *value);

/* Copies the value name has for ctx (its own, else the shared one; for a
 * NULL ctx the shared one) into out. 1 when found, 0 when not found or
 * when the value does not fit (out is then left as it was). */
int sh_overlay_get(const sh_overlay *o, const dbgsh_ctx *ctx, const char *name, char *out,
                   size_t size);

/* Removes name from ctx's table (as sh_overlay_set chooses it): 0; 1 when
 * it is not defined; 2 when only the shared table has it and ctx may not
 * change that. */
int sh_overlay_del(sh_overlay *o, dbgsh_ctx *ctx, const char *name);

/* Removes every name of ctx's table (as sh_overlay_set chooses it). */
void sh_overlay_clear(sh_overlay *o, dbgsh_ctx *ctx);

/* Frees session ctx's own table (the terminal has none). */
void sh_overlay_end(const sh_overlay *o, dbgsh_ctx *ctx);

/* Every name ctx sees as its entry's text and "\n", chain by chain: the
 * shared entries in order (ctx's own where it defined the same name),
 * then ctx's own new names of that chain in order. A new string (free
 * with os_free), or NULL when memory runs out. */
char *sh_overlay_text(const sh_overlay *o, const dbgsh_ctx *ctx);

#endif
