/* alias.cpp -- the alias overlay and the alias and unalias commands. */
#include "libsh/alias.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libsh/sh_overlay.h"

// Thin layer over one overlay object, g_alias: alias_init opens it and enters the defaults, and
// the later calls hand it on together with a session pointer that selects whose aliases are meant.
// A NULL pointer means the shared table, as in alias_set and alias_get, while the two commands
// pass their own ctx and leave it to the overlay what that session may change. Both commands work
// through their words in order and carry on after a name that fails.
#define TAG "mish"

/* The shared table (closed before alias_init and after alias_exit) and
 * the sessions' own. */
static sh_overlay g_alias = {ALIAS_BUCKETS, &dbgsh_ctx::aliases, false, NULL};

static const char *const g_alias_defaults[][2] = {
    {"a", "alias"},          {"c", "call"},         {"e", "exit"},
    {"s", "show"},           {"q", "quit"},         {"sc", "show config"},
    {"sd", "show dvar"},     {"si", "show info"},   {"sl", "show llog"},
    {"sm", "show memory"},
};

int alias_init(void)
{
    int made = sh_overlay_open(&g_alias);

    if (made < 0) {
        log_crit(TAG, "malloc failed\n");
        return -1;
    }
    // The defaults are entered only into a newly made table; entering them again would overwrite a
    // default such as "s" that has been redefined since.
    if (made == 0)
        return 0; /* open already: the table stays as it is */
    for (const auto &d : g_alias_defaults)
        sh_overlay_set(&g_alias, NULL, d[0], d[1]);
    return 0;
}

int alias_exit(void)
{
    sh_overlay_close(&g_alias);
    return 0;
}

int alias_set(const char *name, const char *value)
{
    return sh_overlay_set(&g_alias, NULL, name, value);
}

int alias_get(const char *name, char *out, size_t size)
{
    return sh_overlay_get(&g_alias, NULL, name, out, size);
}

int alias_session_lookup(const dbgsh_ctx *ctx, const char *name, char *out, size_t size)
{
    return sh_overlay_get(&g_alias, ctx, name, out, size);
}

void alias_session_free(dbgsh_ctx *ctx)
{
    sh_overlay_end(&g_alias, ctx);
}

int32_t cmd_alias(dbgsh_ctx *ctx, int argc, char **argv)
{
    int missing = 0;

    if (sh_opt_help(&ctx->opt, argc, argv)) {
        ctx->printf(ctx->out, "alias [name[=value] ...]\n%s\n\t-h Display this help\n",
                    ALIAS_HELP);
        return 0;
    }
    if (argc < 2) {
        char *text = sh_overlay_text(&g_alias, ctx);
        /* Raw output: the listing may be longer than one formatted write. */
        if (text && text[0])
            ctx->write(ctx->out, text, (int)strlen(text));
        os_free(text);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        const char *w = argv[i];
        // The search starts at the second character, so "=x" is looked up as a name instead of
        // defining an empty one; the w[0] test keeps w + 1 inside an empty word. "a=b=c" splits at
        // the first '=': name "a", value "b=c".
        const char *eq = w[0] ? strchr(w + 1, '=') : NULL;
        if (eq) {
            char *name = os_strndup(w, (size_t)(eq - w));
            if (name)
                sh_overlay_set(&g_alias, ctx, name, eq + 1);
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
    uint32_t opts = sh_opt_letters(&ctx->opt, argc, argv, "ha");
    int missing = 0;

    if (opts & SH_OPT_BIT('h')) {
        ctx->printf(ctx->out,
                    "unalias [-a] name [name ...]\n%s\n\t-a Remove all aliases\n"
                    "\t-h Display this help\n",
                    UNALIAS_HELP);
        return 0;
    }
    // Tested before the names are read, so "unalias -a x" clears everything and never looks at x.
    if (opts & SH_OPT_BIT('a')) {
        sh_overlay_clear(&g_alias, ctx);
        return 0;
    }
    for (int i = 1; i < argc; i++) {
        int rc = sh_overlay_del(&g_alias, ctx, argv[i]);
        if (rc == 1)
            ctx->printf(ctx->out, "%s not found\n", argv[i]);
        else if (rc == 2)
            ctx->printf(ctx->out, "%s is a shared alias, only the terminal removes it\n", argv[i]);
        // The comparison binds tighter than |=, so results 1 and 2 both become 1, and a later
        // success does not reset it.
        missing |= rc != 0;
    }
    return missing;
}
