/* lua_mods: the host's own Lua modules.
 *
 * "mlog" logs through the process log: trace(level, module, where, text),
 * hexdump(level, module, where, data, title), init_conf(ini_text) and
 * set_level(level).  "where" is a Lua traceback text; its fourth line
 * ("file:line: in function 'name'") gives the source position.
 * "str" tests texts: bwith, ewith, find, match (POSIX extended regular
 * expression) and glob (wildcards with '|' alternatives), each taking two
 * texts and returning a boolean.  print2 is print to standard error. */
#ifndef LIBLUE_LUA_LIBS_LUA_MODS_H
#define LIBLUE_LUA_LIBS_LUA_MODS_H

#include <lua.hpp>

/* The position a traceback text names (see above). */
typedef struct lua_where {
    char file[1024];
    int line;
    char func[256];
} lua_where;

/* Reads where's fourth line into out; def_func is the function name used
 * when none is found.  Missing parts give "", 0 and def_func. */
void lua_where_parse(const char *where, const char *def_func, lua_where *out);

/* Sets the globals "str", "mlog" and "print2" in L. */
void lua_mods_install(lua_State *L);

#endif
