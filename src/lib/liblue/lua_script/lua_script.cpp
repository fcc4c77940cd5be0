/* lua_script: the Lua script driver of the filter objects (see
 * lua_script.h).  The instruction limit is a count hook that fires every
 * LUA_SCRIPT_HOOK_STEP instructions while a run is in progress, and at
 * every instruction once the limit is passed; the same hook ends a run
 * that the owner has interrupted (qscript_interrupt). */
#include "liblue/lua_script/lua_script.h"

#include <stdlib.h>
#include <string.h>

#include <lua.hpp>

#include "liblog/log2.h"
#include "liblue/lua_libs/lua_libs.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_file3.h"
#include "libpal/string/str_safe.h"
#include "libpal/value/val_type.h"

#define TAG "lue"

#define LUA_SCRIPT_HOOK_STEP 1000

void *drv_lua_create(qscript *qs)
{
    drv_lua_ctx *c = (drv_lua_ctx *)os_zalloc(sizeof(drv_lua_ctx));

    if (c == NULL)
        return NULL;
    c->qs = qs;
    c->max_steps = LUA_SCRIPT_MAX_STEPS;
    c->L = luabox_newstate();
    if (c->L == NULL) {
        os_free(c);
        return NULL;
    }
    *(drv_lua_ctx **)lua_getextraspace(c->L) = c;
    luabox_openlibs(c->L);
    return c;
}

void drv_lua_destroy(void *ctx)
{
    drv_lua_ctx *c = (drv_lua_ctx *)ctx;

    if (c == NULL)
        return;
    os_free(c->text);
    if (c->L)
        lua_close(c->L);
    os_free(c);
}

int drv_lua_load_file(void *ctx, const char *path, char *err)
{
    drv_lua_ctx *c = (drv_lua_ctx *)ctx;

    os_free(c->text);
    c->text = os_cat(path);
    return c->text ? 0 : -1;
}

int drv_lua_load_string(void *ctx, const char *text, char *err)
{
    drv_lua_ctx *c = (drv_lua_ctx *)ctx;

    os_strset(&c->text, text ? text : "");
    return c->text ? 0 : -1;
}

char *drv_lua_get_source(void *ctx)
{
    drv_lua_ctx *c = (drv_lua_ctx *)ctx;
    return c->text ? os_strdup(c->text) : NULL;
}

int drv_lua_is_loaded(void *ctx)
{
    return ((drv_lua_ctx *)ctx)->text != NULL;
}

void drv_lua_set_max_steps(void *ctx, uint64_t steps)
{
    ((drv_lua_ctx *)ctx)->max_steps = steps ? steps : LUA_SCRIPT_MAX_STEPS;
}

/* Sets the owner's variables as globals: the string variables, then the
 * typed ones. */
static void drv_lua_set_globals(drv_lua_ctx *c)
{
    lua_State *L = c->L;
    qscript *qs = c->qs;

    for (uint64_t i = 0; i < qs->vars.count; i++) {
        const char *v = (const char *)str_map_val(&qs->vars, i);
        lua_pushstring(L, v ? v : "");
        lua_setglobal(L, str_map_key(&qs->vars, i));
    }
    for (uint64_t i = 0; i < qs->tvars.count; i++) {
        const qexpr_value *v = (const qexpr_value *)str_map_val(&qs->tvars, i);
        if (v == NULL)
            continue;
        switch (v->type) {
        case VAL_TYPE_U8:
            lua_pushinteger(L, (uint8_t)v->value.num);
            break;
        case VAL_TYPE_U16:
            lua_pushinteger(L, (uint16_t)v->value.num);
            break;
        case VAL_TYPE_U32:
            lua_pushinteger(L, (uint32_t)v->value.num);
            break;
        case VAL_TYPE_U64:
            lua_pushinteger(L, (lua_Integer)v->value.num);
            break;
        case VAL_TYPE_STR:
        case VAL_TYPE_STR2:
            lua_pushstring(L, v->value.str ? v->value.str : "");
            break;
        default:
            lua_pushstring(L, v->text ? v->text : "");
            break;
        }
        lua_setglobal(L, str_map_key(&qs->tvars, i));
    }
}

/* The count hook of a run: raises an error once the run has passed its
 * instruction limit or its owner has interrupted it (c->interrupted then
 * set). From then on every instruction fails, so a script that catches
 * the error with pcall cannot go on. */
static void drv_lua_hook(lua_State *L, lua_Debug *ar)
{
    drv_lua_ctx *c = *(drv_lua_ctx **)lua_getextraspace(L);

    c->steps += LUA_SCRIPT_HOOK_STEP;
    if (qscript_interrupted(c->qs)) {
        c->interrupted = 1;
        lua_sethook(L, drv_lua_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "interrupted");
    }
    if (c->steps > c->max_steps) {
        lua_sethook(L, drv_lua_hook, LUA_MASKCOUNT, 1);
        luaL_error(L, "instruction limit exceeded (%d)", (int)c->max_steps);
    }
}

/* The verdict of the value at the top of the stack (see lua_script.h). */
static int64_t drv_lua_verdict(lua_State *L)
{
    const char *s;

    if (lua_gettop(L) == 0)
        return 0;
    switch (lua_type(L, -1)) {
    case LUA_TNUMBER:
    case LUA_TSTRING:
        s = lua_tostring(L, -1);
        return (int32_t)atol(s);
    case LUA_TBOOLEAN:
        return lua_toboolean(L, -1);
    case LUA_TNIL:
        return 0;
    default:
        log_dbg(TAG, "script returned a %s: kept\n", luaL_typename(L, -1));
        return 0;
    }
}

int64_t drv_lua_script_run(void *ctx, char *result)
{
    drv_lua_ctx *c = (drv_lua_ctx *)ctx;
    lua_State *L = c->L;
    int64_t verdict;
    int status;

    if (c->text == NULL) {
        if (result)
            str_safecopy(result, QSCRIPT_ERR_SIZE, "no script loaded");
        return -1;
    }
    lua_settop(L, 0);
    drv_lua_set_globals(c);
    status = luaL_loadstring(L, c->text);
    if (status == LUA_OK) {
        c->steps = 0;
        c->interrupted = 0;
        lua_sethook(L, drv_lua_hook, LUA_MASKCOUNT, LUA_SCRIPT_HOOK_STEP);
        status = lua_pcallk(L, 0, LUA_MULTRET, 0, 0, NULL);
        lua_sethook(L, NULL, 0, 0);
    }
    if (status != LUA_OK && c->interrupted) {
        if (result)
            str_safecopy(result, QSCRIPT_ERR_SIZE, "interrupted");
        lua_settop(L, 0);
        return QSCRIPT_INTERRUPTED;
    }
    if (status != LUA_OK) {
        log_err(TAG, "lua_pcall ret=%d\n", status);
        if (result && lua_type(L, -1) == LUA_TSTRING)
            str_safecopy(result, QSCRIPT_ERR_SIZE, lua_tostring(L, -1));
        lua_settop(L, 0);
        return -1;
    }
    verdict = drv_lua_verdict(L);
    lua_settop(L, 0);
    return verdict;
}

static const qscript_drv g_drv_lua = {
    .type = QSCRIPT_LUA,
    .create = drv_lua_create,
    .destroy = drv_lua_destroy,
    .load_file = drv_lua_load_file,
    .load_string = drv_lua_load_string,
    .get_source = drv_lua_get_source,
    .is_loaded = drv_lua_is_loaded,
    .run = drv_lua_script_run,
};

const qscript_drv *drv_lua_init(void)
{
    return &g_drv_lua;
}
