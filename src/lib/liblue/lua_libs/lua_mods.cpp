/* lua_mods: the host's own Lua modules "mlog" and "str" and the global
 * print2 (see lua_mods.h). */
#include "liblue/lua_libs/lua_mods.h"

#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "liblog/liblog.h"
#include "liblog/log2.h"
#include "liblue/lua_libs/lua_libs.h"
#include "liblue/lua_libs/lua_rt.h"
#include "libpal/regex/regex_ex.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_tool.h"
#include "libpal/string/str_wildcard.h"
#include "libpal/vfile/rfile.h"

/* ---- mlog --------------------------------------------------------------------- */

void lua_where_parse(const char *where, const char *def_func, lua_where *out)
{
    const char *p = where ? where : "";
    const char *end, *c1 = NULL, *c2 = NULL, *q1, *q2;
    char line[2048];
    size_t n;

    out->file[0] = '\0';
    out->line = 0;
    str_safecopy_trunc(out->func, sizeof(out->func), def_func);
    // Skips three newlines to reach the fourth line. A text with fewer lines leaves p NULL, and
    // the defaults set above are then the answer.
    for (int i = 0; i < 3 && p; i++) {
        p = strchr(p, '\n');
        if (p)
            p++;
    }
    if (p == NULL)
        return;
    end = strchr(p, '\n');
    n = end ? (size_t)(end - p) : strlen(p);
    // The trims work on the pointer and length, because where belongs to the caller and stays
    // unchanged.
    while (n && isspace((unsigned char)*p)) {
        p++;
        n--;
    }
    while (n && isspace((unsigned char)p[n - 1]))
        n--;
    // A longer line is cut to 2047 bytes, which leaves room for the terminator.
    if (n >= sizeof(line))
        n = sizeof(line) - 1;
    memcpy(line, p, n);
    line[n] = '\0';
    // After the loop c1 and c2 are the last two colons. In "C:/a.lua:7: in function 'run'" c1 is
    // the colon before 7, so the drive's colon stays in the file name. With fewer than two colons
    // c1 is NULL, and file and line keep "" and 0.
    for (char *c = line; *c; c++)
        if (*c == ':') {
            c1 = c2;
            c2 = c;
        }
    if (c1) {
        size_t fl = (size_t)(c1 - line);
        if (fl >= sizeof(out->file))
            fl = sizeof(out->file) - 1;
        memcpy(out->file, line, fl);
        out->file[fl] = '\0';
        // atoi stops at the second colon, so "7: in function" gives 7.
        out->line = atoi(c1 + 1);
    }
    q1 = strchr(line, '\'');
    q2 = q1 ? strchr(q1 + 1, '\'') : NULL;
    // Both quotes are needed; otherwise func keeps def_func. For 'run' the quotes are 4 apart, so
    // 3 characters are copied.
    if (q2) {
        size_t fl = (size_t)(q2 - q1 - 1);
        if (fl >= sizeof(out->func))
            fl = sizeof(out->func) - 1;
        memcpy(out->func, q1 + 1, fl);
        out->func[fl] = '\0';
    }
}

/* A script's level: only the level itself is taken (no call flags), and a
 * crit line from a script never ends the process. */
static uint32_t mlog_level(lua_State *L, int arg)
{
    // For example, 0x103 becomes 3 before the no-exit flag is added.
    return (uint32_t)(luaL_checkinteger(L, arg) & 0xff) | LOG2_F_NOEXIT;
}

// A missing level, module or text raises a Lua error; a missing where gives an empty position and
// the function name "__lua__".
static int mlog_trace(lua_State *L)
{
    uint32_t level = mlog_level(L, 1);
    const char *module = luaL_checkstring(L, 2);
    const char *where = luaL_optstring(L, 3, "");
    const char *text = luaL_checkstring(L, 4);
    lua_where w;

    lua_where_parse(where, "__lua__", &w);
    log2_trace(NULL, level, module, w.file, w.line, w.func, text);
    return 0;
}

static int mlog_hexdump(lua_State *L)
{
    uint32_t level = mlog_level(L, 1);
    const char *module = luaL_checkstring(L, 2);
    const char *where = luaL_optstring(L, 3, "");
    const char *data = luaL_checkstring(L, 4);
    const char *title = luaL_optstring(L, 5, "");
    lua_where w;

    lua_where_parse(where, "_", &w);
    log2_hexdump(NULL, level, module, w.file, w.line, w.func, data, (int)strlen(data), title);
    return 0;
}

static int mlog_init_conf(lua_State *L)
{
    log2_init_ctx(NULL, "ini_str", luaL_checkstring(L, 1), NULL);
    return 0;
}

static int mlog_set_level(lua_State *L)
{
    log2_set_level(NULL, (int)luaL_checkinteger(L, 1));
    return 0;
}

// The closing NULL pair ends the list for luaL_setfuncs.
static const luabox_reg g_mlog[] = {
    {"trace", mlog_trace},
    {"hexdump", mlog_hexdump},
    {"init_conf", mlog_init_conf},
    {"set_level", mlog_set_level},
    {NULL, NULL},
};

/* ---- str ---------------------------------------------------------------------- */

static int str_bwith_l(lua_State *L)
{
    size_t n;
    const char *s = luaL_checkstring(L, 1);
    const char *prefix = luaL_checklstring(L, 2, &n);
    // Compares at most the prefix's length and stops at the end of s, so a shorter s gives false
    // and an empty prefix gives true.
    lua_pushboolean(L, strncmp(s, prefix, n) == 0);
    return 1;
}

static int str_ewith_l(lua_State *L)
{
    const char *s = luaL_checkstring(L, 1);
    // Only a result of 1 counts as a match; anything else reaches Lua as false.
    lua_pushboolean(L, str_end_with(s, luaL_checkstring(L, 2)) == 1);
    return 1;
}

static int str_find_l(lua_State *L)
{
    const char *s = luaL_checkstring(L, 1);
    // A plain substring test, without the patterns of Lua's string.find; an empty second text is
    // found in any text.
    lua_pushboolean(L, strstr(s, luaL_checkstring(L, 2)) != NULL);
    return 1;
}

static int str_match_l(lua_State *L)
{
    const char *s = luaL_checkstring(L, 1);
    lua_pushboolean(L, regmatch(s, luaL_checkstring(L, 2)) == 1);
    return 1;
}

static int str_glob_l(lua_State *L)
{
    const char *s = luaL_checkstring(L, 1);
    lua_pushboolean(L, str_wildcard_match(s, luaL_checkstring(L, 2)) == 1);
    return 1;
}

static const luabox_reg g_str[] = {
    {"bwith", str_bwith_l},
    {"ewith", str_ewith_l},
    {"find", str_find_l},
    {"match", str_match_l},
    {"glob", str_glob_l},
    {NULL, NULL},
};

/* ---- print2 ------------------------------------------------------------------- */

static int lua_print2(lua_State *L)
{
    // Shares its formatting with print; only the output stream differs.
    return lua_rt_print_to(L, rfile_stderr);
}

// Needs no standard library table, since print2 is a plain global and the two modules go through
// luabox_reg_module, which creates a missing table.
void lua_mods_install(lua_State *L)
{
    lua_pushcfunction(L, lua_print2);
    lua_setglobal(L, "print2");
    luabox_reg_module(L, "str", g_str);
    luabox_reg_module(L, "mlog", g_mlog);
}
