/* lua_libs: preparation of the Lua states of the script filters (see
 * lua_libs.h).  The module path is built from what exists beside the
 * executable when the state is made and is handed to Lua through the
 * LUA_PATH environment variable, which the package library reads when it
 * opens. */
#include "liblue/lua_libs/lua_libs.h"

#include <stdlib.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "liblue/lua_libs/lsqlcipher.h"
#include "liblue/lua_libs/lua_mods.h"
#include "liblue/lua_libs/lua_rt.h"
#include "liblue/lua_libs/lua_socket_files.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/string/str_path.h"
#include "libpal/string/str_safe.h"
#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile.h"
#include "libvfs/libvfs.h"

// Script filters get their Lua state in two steps. luabox_newstate makes a bare state with the
// program's own allocator, panic logging and warning output; luabox_openlibs then sets the module
// path and adds the standard libraries and the compiled-in modules. The path is joined by add_env
// from the candidate places in luabox_set_path. The executable directory override and the
// environment variable belong to the whole process, so they are shared by its states.
// luabox_closelibs ends the virtual file layer that the preparation starts.
#define TAG "lue"

extern "C" {
int luaopen_lfs(lua_State *L);
int luaopen_socket_core(lua_State *L);
int luaopen_mime_core(lua_State *L);
int luaopen_cjson(lua_State *L);
int luaopen_cjson_safe(lua_State *L);
}

/* The compiled-in modules, in the order they are opened. */
static const luaL_Reg g_preload[] = {
    {"lfs", luaopen_lfs},
    {"socket.core", luaopen_socket_core},
    {"mime.core", luaopen_mime_core},
    {"cjson", luaopen_cjson},
    {"cjson.safe", luaopen_cjson_safe},
    {"lsqlcipher", luaopen_lsqlcipher},
    {NULL, NULL},
};

// While empty, the directory is asked from the system. It is read when a path is built, so a
// change affects only states prepared afterwards.
static std::string g_exe_dir_override;

/* ---- the state ------------------------------------------------------------ */

static void *luabox_alloc(void *ud, void *ptr, size_t osize, size_t nsize)
{
    // Lua's allocator contract: size 0 means free and must give NULL, and any other size allocates
    // or resizes. A NULL result from the resize is how Lua learns that memory is out.
    if (nsize == 0) {
        os_free(ptr);
        return NULL;
    }
    return os_realloc(ptr, nsize);
}

static int luabox_panic(lua_State *L)
{
    const char *msg = lua_tostring(L, -1);
    log_err(TAG, "unprotected error in call to Lua API (%s)\n", msg ? msg : "error object is not a string");
    // Returning from the panic function makes Lua abort the process, so this log line is the last
    // thing the state does.
    return 0;
}

/* Warnings are off until "@on"; pieces of one warning are joined. */
struct luabox_warn_state {
    int on;
    std::string text;
};

static void luabox_warn(void *ud, const char *msg, int tocont)
{
    luabox_warn_state *w = (luabox_warn_state *)ud;

    // A control message must be a single piece that starts a warning; an '@' in a later piece is
    // ordinary text.
    if (w->text.empty() && !tocont && msg[0] == '@') {
        if (strcmp(msg, "@on") == 0)
            w->on = 1;
        else if (strcmp(msg, "@off") == 0)
            w->on = 0;
        return;
    }
    // Text is gathered even while warnings are off. The pieces "a" (more to come) and "b" (last)
    // are logged as one warning, "ab".
    w->text += msg;
    if (tocont)
        return;
    if (w->on)
        log_warn(TAG, "Lua warning: %s\n", w->text.c_str());
    w->text.clear();
}

/* Frees the warning state when the state closes (a __gc of the registry). */
static int luabox_warn_free(lua_State *L)
{
    luabox_warn_state **pw = (luabox_warn_state **)lua_touserdata(L, 1);
    // The pointer is cleared after the delete, so a second call does nothing.
    if (pw && *pw) {
        delete *pw;
        *pw = NULL;
    }
    return 0;
}

lua_State *luabox_newstate(void)
{
    lua_State *L = lua_newstate(luabox_alloc, NULL);
    luabox_warn_state *w;
    luabox_warn_state **pw;

    if (L == NULL) {
        log_err(TAG, "lua_newstate failed\n");
        return NULL;
    }
    lua_atpanic(L, luabox_panic);
    w = new luabox_warn_state{0, std::string()};
    // The userdata holds just a pointer, because the C++ object with its string needs a real
    // delete, which Lua's own freeing would not do.
    pw = (luabox_warn_state **)lua_newuserdatauv(L, sizeof(*pw), 0);
    *pw = w;
    lua_newtable(L);
    lua_pushcfunction(L, luabox_warn_free);
    // __gc must be in the metatable before it is set, or Lua does not mark the object for
    // finalization.
    lua_setfield(L, -2, "__gc");
    lua_setmetatable(L, -2);
    // The registry reference keeps the box alive until the state closes. As the first object
    // marked, it is finalized last, so finalizers of other objects can still warn.
    lua_setfield(L, LUA_REGISTRYINDEX, "luabox.warn");
    lua_setwarnf(L, luabox_warn, w);
    return L;
}

/* ---- the module path ---------------------------------------------------------- */

void luabox_set_exe_dir(const char *dir)
{
    // NULL removes the override and brings back the system lookup.
    g_exe_dir_override = dir ? dir : "";
}

static int luabox_exe_dir(char *buf, size_t size)
{
    if (!g_exe_dir_override.empty())
        return str_safecopy(buf, size, g_exe_dir_override.c_str()) == 0 ? 0 : -1;
    return os_exe_get_dir(buf, size);
}

/* Cuts trailing '\' and '/' characters (a lone root stays). */
static void strip_trailing_sep(char *s)
{
    size_t n = strlen(s);
    while (n > 1 && (s[n - 1] == '\\' || s[n - 1] == '/'))
        s[--n] = '\0';
}

// Appends one "?.lua" pattern to path for name and for each of its subdirectories. It adds nothing
// when the executable directory is unknown, lies less than min_depth levels deep, or name does not
// exist there.
void add_env(char *path, size_t room, const char *name, int min_depth)
{
    static const char *const subs[] = {"", "base", "socket", "luacov"};
    char exe[PATH_BUF_SIZE], base[PATH_BUF_SIZE], entry[PATH_BUF_SIZE], real[PATH_BUF_SIZE];
    int kind;

    if (luabox_exe_dir(exe, sizeof(exe)) != 0)
        return;
    if (min_depth && path_depth(exe) < min_depth)
        return;
    if (path_is_absolute(name))
        str_safecopy(base, sizeof(base), name);
    else
        str_sprintf_s(base, sizeof(base), "%s\\%s", exe, name);
    path_normalize(base);
    kind = os_path_is_dir(base);
    if (kind < 0)
        return;
    for (const char *sub : subs) {
        if (path_is_absolute(name))
            str_sprintf_s(entry, sizeof(entry), "%s\\%s", name, sub);
        else
            str_sprintf_s(entry, sizeof(entry), "%s\\%s\\%s", exe, name, sub);
        // The first sub is empty, which leaves a separator at the end of the entry.
        strip_trailing_sep(entry);
        // Only a result of 1 is resolved to a real path; another kind of entry, such as an
        // archive, keeps its composed name.
        if (kind == 1) {
            path_normalize(entry);
            os_path_realpath(entry, real);
            str_safecopy_trunc(entry, sizeof(entry), real);
        }
        log_verb(TAG, "[%s]\n", entry);
        /* A directory that is not there would make its entry the root. */
        if (entry[0] == '\0')
            continue;
        path_normalize(entry);
        // sizeof counts the 7 added characters and the NUL, so an entry that fits exactly is
        // accepted. One that does not is skipped, and shorter ones after it may still fit.
        if (strlen(path) + strlen(entry) + sizeof("/?.lua;") > room) {
            log_err(TAG, "LUA_PATH too long, [%s] left out\n", entry);
            continue;
        }
        strcat_printf(path, room, "%s%c?.lua;", entry, '/');
    }
}

/* ---- preparation ------------------------------------------------------------ */

void luabox_reg_module(lua_State *L, const char *name, const luabox_reg *funcs)
{
    // An existing global table is extended, so several calls can add functions to the same module;
    // a function of the same name is replaced.
    lua_getglobal(L, name);
    if (lua_isnil(L, -1)) {
        lua_pop(L, 1);
        lua_newtable(L);
    }
    luaL_setfuncs(L, funcs, 0);
    lua_setglobal(L, name);
}

static void luabox_set_path(void)
{
    char path[LUABOX_PATH_MAX + 1] = "";

    // The 2 bytes held back are for the ";;" added at the end. Earlier entries win when a module
    // exists in several places.
    add_env(path, sizeof(path) - 2, "lua.zip", 0);
    add_env(path, sizeof(path) - 2, "lua", 0);
    add_env(path, sizeof(path) - 2, "lib\\lua", 0);
    // This entry climbs four levels from the executable, hence the minimum depth of 4.
    add_env(path, sizeof(path) - 2, ".\\..\\..\\..\\..\\src\\lib\\zlua", 4);
    // Lua replaces ";;" with its built-in default path, so the standard places are searched last.
    str_safecat(path, sizeof(path), ";;");
    setenv("LUA_PATH", path, 1);
    log_verb(TAG, "[%s]\n", path);
}

/* package.preload loader of a compiled-in Lua module (upvalue 1 its
 * lua_socket_file): runs its text with the module name, as require would
 * run the file. */
static int luabox_load_compiled_in(lua_State *L)
{
    const lua_socket_file *f = (const lua_socket_file *)lua_touserdata(L, lua_upvalueindex(1));
    // The leading "=" makes Lua show the name as it is in error messages, not as a quoted piece of
    // source.
    std::string chunkname = std::string("=") + f->name;

    if (luaL_loadbuffer(L, f->text, strlen(f->text), chunkname.c_str()) != LUA_OK)
        return lua_error(L);
    lua_pushvalue(L, 1);
    lua_call(L, 1, 1);
    return 1;
}

static void luabox_open_preloads(lua_State *L)
{
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_PRELOAD_TABLE);
    for (const luaL_Reg *m = g_preload; m->name; m++) {
        lua_pushcfunction(L, m->func);
        lua_setfield(L, -2, m->name);
    }
    for (const lua_socket_file *f = lua_socket_files; f->name; f++) {
        // Only the address is stored, so the table entries must outlive the state. These modules
        // are compiled when first required, unlike those opened below.
        lua_pushlightuserdata(L, (void *)f);
        lua_pushcclosure(L, luabox_load_compiled_in, 1);
        lua_setfield(L, -2, f->name);
    }
    lua_pop(L, 1);
    for (const luaL_Reg *m = g_preload; m->name; m++) {
        // Runs the opener unless the module is already loaded, records it in package.loaded and
        // also sets a global of that name. The copy left on the stack is popped.
        luaL_requiref(L, m->name, m->func, 1);
        lua_pop(L, 1);
    }
}

int luabox_openlibs(lua_State *L)
{
    rfile_init();
    libvfs_init();
    rfile_set_loc_vfs(vfs_rfile_drv());
    // This has to come before luaL_openlibs: the package library reads the variable once, and a
    // later change would not reach this state.
    luabox_set_path();
    luaL_openlibs(L);
    lua_rt_install(L);
    luabox_open_preloads(L);
    lua_mods_install(L);
    // The log module is optional: a failure to load or run it leaves only a debug line, and the
    // state is still usable.
    if (luaL_loadstring(L, "require('log/log')") != LUA_OK || lua_pcall(L, 0, 0, 0) != LUA_OK)
        log_dbg(TAG, "require('log/log'): %s\n", lua_isstring(L, -1) ? lua_tostring(L, -1) : "?");
    // Drops the error message a failed require leaves, so the caller gets an empty stack.
    lua_settop(L, 0);
    return 0;
}

int luabox_closelibs(void)
{
    libvfs_exit();
    return 0;
}
