/* lua_socket_files: LuaSocket's Lua modules ("socket", "mime", "ltn12" and
 * "socket.*"), compiled in from the installed package's files by the
 * build (liblue's CMakeLists.txt writes the table), so that a prepared
 * state finds them in package.preload wherever the executable runs. */
#ifndef LIBLUE_LUA_LIBS_LUA_SOCKET_FILES_H
#define LIBLUE_LUA_LIBS_LUA_SOCKET_FILES_H

#include <stddef.h>

/* One module: its name for require and its Lua source text. */
typedef struct lua_socket_file {
    const char *name;
    const char *text;
} lua_socket_file;

/* Every module, ended by an entry whose name is NULL. */
extern const lua_socket_file lua_socket_files[];

#endif
