/* lua_rt: Lua's runtime routed through the platform library.
 *
 * Replaces, in a state whose standard libraries are open:
 *   - the Lua-file module searcher and package.searchpath: the files of
 *     package.path are opened as platform streams, so "x.zip/?.lua"
 *     entries are read inside the archive;
 *   - the native-module searchers and package.loadlib: nothing is loaded as
 *     a shared object; a module that is not preloaded fails with
 *     "Dynamic loading not supported";
 *   - loadfile and dofile: the file is read through a platform stream;
 *   - io.open, io.lines, io.input and io.output with a file name: the file
 *     is a platform stream behind a C stream, so every file method works;
 *   - os.remove, os.rename, os.execute and os.exit: the platform calls;
 *   - print: to the platform's standard output. */
#ifndef LIBLUE_LUA_LIBS_LUA_RT_H
#define LIBLUE_LUA_LIBS_LUA_RT_H

#include <lua.hpp>

struct rfile;

/* Installs the replacements above into L. */
void lua_rt_install(lua_State *L);

/* The whole file at path read through a platform stream, as a new block
 * (os_free) with its length in *len; NULL when it cannot be opened or
 * read. */
char *lua_rt_read_file(const char *path, size_t *len);

/* Writes the arguments of the Lua call L as print does to out: each as
 * tostring makes it, separated by tabs, then a newline; flushes out. The
 * number of Lua results, 0. */
int lua_rt_print_to(lua_State *L, struct rfile *out);

#endif
