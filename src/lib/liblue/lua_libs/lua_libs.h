/* lua_libs: preparation of the Lua states of the script filters.
 *
 * A prepared state has Lua's standard libraries with their file, stream,
 * process and memory calls routed through the platform (lua_rt.h), the
 * compiled-in modules "lfs", "socket.core", "mime.core", "cjson",
 * "cjson.safe" and "lsqlcipher" (each preloaded and also a global of its
 * name), LuaSocket's Lua modules "socket", "mime", "ltn12" and "socket.*"
 * (preloaded, lua_socket_files.h), the host's own modules "mlog" and "str"
 * (lua_mods.h), the global
 * print2, and a module path that looks inside "lua.zip", "lua" and
 * "lib/lua" beside the executable.  Log tag "lue". */
#ifndef LIBLUE_LUA_LIBS_LUA_LIBS_H
#define LIBLUE_LUA_LIBS_LUA_LIBS_H

#include <lua.hpp>

#include <stddef.h>

#define LUABOX_PATH_MAX 4095 /* the longest LUA_PATH made */

/* A {name, function} list entry as luaL_setfuncs takes it. */
typedef luaL_Reg luabox_reg;

/* A new Lua state over the platform's allocator, with the panic and
 * warning functions installed; NULL when memory runs out. */
lua_State *luabox_newstate(void);

/* Prepares L: the virtual file system as the stream layer's archive
 * driver, LUA_PATH (set in the environment, replacing any value), the
 * libraries and modules above, then require('log/log') whose failure is
 * ignored.  0. */
int luabox_openlibs(lua_State *L);

/* Ends what the preparation started (the virtual file system).  0. */
int luabox_closelibs(void);

/* Appends to path (a text of room bytes) the search entries of one
 * directory or archive beside the executable: name itself and its
 * sub-directories "base", "socket" and "luacov", each as "<dir>/?.lua;".
 * Nothing when name does not exist there, or when min_depth is not 0 and
 * the executable's directory has fewer separators.  A directory's entries
 * are real paths; a sub-directory that does not exist adds nothing. */
void add_env(char *path, size_t room, const char *name, int min_depth);

/* The executable directory add_env forms its entries from; tests point it
 * elsewhere (NULL restores the executable's own). */
void luabox_set_exe_dir(const char *dir);

/* Registers funcs into the global table name (a new table when the global
 * is nil) and stores it back as that global. */
void luabox_reg_module(lua_State *L, const char *name, const luabox_reg *funcs);

#endif
