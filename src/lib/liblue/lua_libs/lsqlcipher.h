/* lsqlcipher: the Lua binding of SQLite with the Multiple Ciphers codec.
 *
 * Follows the lsqlite3 interface that scripts use:
 *   sqlite3 = require('lsqlcipher')
 *   sqlite3.open(path), sqlite3.open_memory(): a database object, or nil,
 *     the error code and the error message;
 *   db:exec(sql[, func[, udata]]): runs every statement of sql; func is
 *     called per row as func(udata, ncols, values, names) and a nonzero
 *     return aborts (SQLITE_ABORT); the result code;
 *   db:prepare(sql): a statement object, or nil, code, message;
 *   db:rows(sql), db:nrows(sql), db:urows(sql): row iterators (values by
 *     position, by column name, unpacked); an error raises;
 *   db:close(), db:isopen(), db:errcode(), db:errmsg(), db:changes(),
 *   db:last_insert_rowid(), db:busy_timeout(ms);
 *   db:key(key[, schema]), db:rekey(key[, schema]): sets or changes the
 *     encryption key of the schema ("main"); the key must be a text ("key
 *     is not a string" is raised otherwise); the result code;
 *   stmt:step(), stmt:reset(), stmt:finalize(): result codes;
 *   stmt:bind(n[, value]): binds nil (or none), a boolean, a number or a
 *     text to parameter n (1-based); the result code (RANGE for a
 *     parameter the statement does not have);
 *   stmt:bind_values(...): binds nil, booleans, numbers and texts in order;
 *   stmt:get_value(i) (0-based), stmt:get_values(), stmt:get_named_values(),
 *   stmt:columns();
 *   constants OK, ERROR, BUSY, ROW, DONE and the other primary codes.
 * SQL NULL reads as nil. */
#ifndef LIBLUE_LUA_LIBS_LSQLCIPHER_H
#define LIBLUE_LUA_LIBS_LSQLCIPHER_H

#include <lua.hpp>

/* The module opener: pushes the module table. */
int luaopen_lsqlcipher(lua_State *L);

#endif
