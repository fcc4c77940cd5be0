/* lsqlcipher: the Lua binding of SQLite with the Multiple Ciphers codec
 * (see lsqlcipher.h).  Rows are stepped here, never inside SQLite's own
 * callbacks, so a Lua error never unwinds through SQLite's frames:
 * callbacks run under lua_pcall and their error is raised again once the
 * statement is finalized.  Connections close with sqlite3_close_v2, so a
 * statement still open keeps its connection usable until it is
 * finalized. */
#include "liblue/lua_libs/lsqlcipher.h"

#include <limits.h>
#include <string.h>

#include <sqlite3.h>

// Scripts hold SQLite connections and statements as two userdata types, told apart by the
// metatable names defined here. Opening makes a database object; prepare and the row iterators
// make statement objects from it. Most methods check the userdata and its handle, call one SQLite
// function and push the outcome. A NULL handle marks a closed object: explicit closing and garbage
// collection both set it, so a handle is released once. SQLite failures come back as result codes
// from most methods, but the row iterators raise them.
#define LSQL_DB "lsqlcipher.db"
#define LSQL_VM "lsqlcipher.vm"

// Lua owns this memory and the object owns the connection in it, which db_close or db_gc releases.
typedef struct lsql_db {
    sqlite3 *db; /* NULL once closed */
} lsql_db;

// The object owns stmt. The connection in db is borrowed and serves db_rows_iter for reading the
// error message.
typedef struct lsql_vm {
    sqlite3_stmt *stmt; /* NULL once finalized */
    sqlite3 *db;
} lsql_vm;

/* ---- helpers ------------------------------------------------------------------------ */

static lsql_db *lsql_checkdb(lua_State *L, int idx)
{
    lsql_db *d = (lsql_db *)luaL_checkudata(L, idx, LSQL_DB);
    // luaL_argerror does not return, so callers can use the handle without testing it again.
    if (d->db == NULL)
        luaL_argerror(L, idx, "attempt to use closed sqlite database");
    return d;
}

// The statement counterpart of lsql_checkdb. Methods that must also work on a finalized statement,
// such as vm_gc and vm_isopen, call luaL_checkudata directly instead.
static lsql_vm *lsql_checkvm(lua_State *L, int idx)
{
    lsql_vm *v = (lsql_vm *)luaL_checkudata(L, idx, LSQL_VM);
    if (v->stmt == NULL)
        luaL_argerror(L, idx, "attempt to use closed sqlite statement");
    return v;
}

static void lsql_push_column(lua_State *L, sqlite3_stmt *s, int i)
{
    // The type is read before any value, since SQLite leaves it undefined once a column has been
    // converted.
    switch (sqlite3_column_type(s, i)) {
    case SQLITE_INTEGER:
        lua_pushinteger(L, sqlite3_column_int64(s, i));
        break;
    case SQLITE_FLOAT:
        lua_pushnumber(L, sqlite3_column_double(s, i));
        break;
    case SQLITE_TEXT:
        // The explicit length keeps NUL bytes inside the text; Lua makes its own copy, so the
        // string outlives the next step.
        lua_pushlstring(L, (const char *)sqlite3_column_text(s, i), (size_t)sqlite3_column_bytes(s, i));
        break;
    case SQLITE_BLOB:
        // SQLite gives a NULL pointer and length 0 for an empty blob, which becomes an empty Lua
        // string.
        lua_pushlstring(L, (const char *)sqlite3_column_blob(s, i), (size_t)sqlite3_column_bytes(s, i));
        break;
    default:
        lua_pushnil(L);
        break;
    }
}

/* Pushes the row as a table: by position (1-based) or by column name. */
static void lsql_push_row(lua_State *L, sqlite3_stmt *s, int named)
{
    int n = sqlite3_column_count(s);

    // Room is reserved in the part that will be filled: the hash part for names, the array part
    // for positions.
    lua_createtable(L, named ? 0 : n, named ? n : 0);
    for (int i = 0; i < n; i++) {
        // A NULL column stores nil, so its key is absent from the table. With named rows, the last
        // of several columns sharing a name wins.
        lsql_push_column(L, s, i);
        if (named)
            lua_setfield(L, -2, sqlite3_column_name(s, i));
        else
            lua_rawseti(L, -2, i + 1);
    }
}

/* A new statement object for s (the database object at db_idx is kept as
 * its user value, so the connection outlives it). */
static void lsql_push_vm(lua_State *L, int db_idx, sqlite3 *db, sqlite3_stmt *s)
{
    // One user value slot is reserved for the database object stored below.
    lsql_vm *v = (lsql_vm *)lua_newuserdatauv(L, sizeof(lsql_vm), 1);
    v->stmt = s;
    v->db = db;
    // From here on the collector finalizes the statement through __gc, so both fields are filled
    // first.
    luaL_setmetatable(L, LSQL_VM);
    lua_pushvalue(L, db_idx);
    lua_setiuservalue(L, -2, 1);
}

/* ---- the module ----------------------------------------------------------------------- */

static int lsql_open_imp(lua_State *L, const char *path)
{
    sqlite3 *db = NULL;
    int rc = sqlite3_open(path, &db);
    lsql_db *d;

    // On failure SQLite usually still returns a handle that carries the error; it is NULL when
    // there was no memory for one.
    if (rc != SQLITE_OK) {
        lua_pushnil(L);
        lua_pushinteger(L, db ? sqlite3_errcode(db) : rc);
        lua_pushstring(L, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
        // The failed handle must be closed too, and only after its message has been copied into a
        // Lua string. Closing NULL does nothing.
        sqlite3_close(db);
        return 3;
    }
    d = (lsql_db *)lua_newuserdatauv(L, sizeof(lsql_db), 0);
    d->db = db;
    luaL_setmetatable(L, LSQL_DB);
    return 1;
}

static int lsql_open(lua_State *L)
{
    return lsql_open_imp(L, luaL_checkstring(L, 1));
}

static int lsql_open_memory(lua_State *L)
{
    return lsql_open_imp(L, ":memory:");
}

/* ---- database methods ------------------------------------------------------------------ */

static int db_close(lua_State *L)
{
    lsql_db *d = lsql_checkdb(L, 1);
    int rc = sqlite3_close_v2(d->db);
    // Clearing the handle keeps db_gc from closing it again; a second close from a script raises
    // the closed-database error.
    d->db = NULL;
    lua_pushinteger(L, rc);
    return 1;
}

// Serves both __gc and __close, so it has to accept an object that was already closed and must not
// raise for it.
static int db_gc(lua_State *L)
{
    lsql_db *d = (lsql_db *)luaL_checkudata(L, 1, LSQL_DB);
    if (d->db)
        sqlite3_close_v2(d->db);
    d->db = NULL;
    return 0;
}

static int db_isopen(lua_State *L)
{
    lsql_db *d = (lsql_db *)luaL_checkudata(L, 1, LSQL_DB);
    lua_pushboolean(L, d->db != NULL);
    return 1;
}

static int db_errcode(lua_State *L)
{
    lua_pushinteger(L, sqlite3_errcode(lsql_checkdb(L, 1)->db));
    return 1;
}

static int db_errmsg(lua_State *L)
{
    lua_pushstring(L, sqlite3_errmsg(lsql_checkdb(L, 1)->db));
    return 1;
}

static int db_changes(lua_State *L)
{
    lua_pushinteger(L, sqlite3_changes(lsql_checkdb(L, 1)->db));
    return 1;
}

static int db_last_insert_rowid(lua_State *L)
{
    lua_pushinteger(L, sqlite3_last_insert_rowid(lsql_checkdb(L, 1)->db));
    return 1;
}

static int db_busy_timeout(lua_State *L)
{
    lsql_db *d = lsql_checkdb(L, 1);
    // The timeout is in milliseconds; zero or less turns waiting on locks off.
    lua_pushinteger(L, sqlite3_busy_timeout(d->db, (int)luaL_checkinteger(L, 2)));
    return 1;
}

/* Calls the exec callback (stack: func at 3, udata at 4) for the current
 * row.  Its integer result (0 when it returns none); a Lua error is left on
 * the stack with status set. */
static int db_exec_row(lua_State *L, sqlite3_stmt *s, int *status)
{
    int n = sqlite3_column_count(s);
    int ret;

    // The function and its four arguments are pushed in call order: udata, column count, values
    // table, names table.
    lua_pushvalue(L, 3);
    lua_pushvalue(L, 4);
    lua_pushinteger(L, n);
    lua_createtable(L, n, 0);
    lua_createtable(L, n, 0);
    for (int i = 0; i < n; i++) {
        lsql_push_column(L, s, i);
        // With the value on top, the names table is at -2 and the values table at -3. The name
        // pushed next goes to -2.
        lua_rawseti(L, -3, i + 1);
        lua_pushstring(L, sqlite3_column_name(s, i));
        lua_rawseti(L, -2, i + 1);
    }
    *status = lua_pcall(L, 4, 1, 0);
    // The nonzero return stops the row loop in db_exec, which then uses status to tell an error
    // from a requested abort.
    if (*status != LUA_OK)
        return 1;
    // A result that does not convert to an integer, such as true, reads as 0 and lets the rows
    // continue.
    ret = (int)lua_tointeger(L, -1);
    lua_pop(L, 1);
    return ret;
}

static int db_exec(lua_State *L)
{
    lsql_db *d = lsql_checkdb(L, 1);
    const char *sql = luaL_checkstring(L, 2);
    int has_cb = !lua_isnoneornil(L, 3);
    int rc = SQLITE_OK, status = LUA_OK;

    if (has_cb)
        luaL_checktype(L, 3, LUA_TFUNCTION);
    // Missing arguments become nil, so indexes 3 and 4 exist for db_exec_row even without a
    // callback or udata.
    lua_settop(L, 4); /* sql stays anchored at 2 */
    // Each pass compiles one statement and moves sql to the text after it. For "SELECT 1; SELECT
    // 2" the second pass starts at " SELECT 2"; the loop ends at the closing NUL or the first
    // failure.
    while (sql && *sql && rc == SQLITE_OK) {
        sqlite3_stmt *s = NULL;
        const char *tail = NULL;
        rc = sqlite3_prepare_v2(d->db, sql, -1, &s, &tail);
        // Success without a statement means the piece was blank or a comment, so it is skipped.
        // After an error the loop condition ends the loop.
        if (rc != SQLITE_OK || s == NULL) {
            sql = tail;
            continue;
        }
        // Leaving the loop through the callback keeps rc at SQLITE_ROW, while a normal end gives
        // SQLITE_DONE or an error code.
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            if (has_cb && db_exec_row(L, s, &status) != 0)
                break;
        }
        sqlite3_finalize(s);
        // The callback's error value is still on top of the stack, and lua_error raises that one.
        if (status != LUA_OK)
            return lua_error(L);
        // Only a callback stop leaves SQLITE_ROW here, so it is reported as an abort and the
        // remaining statements are not run.
        if (rc == SQLITE_ROW) {
            rc = SQLITE_ABORT;
            break;
        }
        // The loop needs SQLITE_OK to go on to the next statement; an error code stays as it is
        // and is returned.
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        sql = tail;
    }
    lua_pushinteger(L, rc);
    return 1;
}

static int db_prepare(lua_State *L)
{
    lsql_db *d = lsql_checkdb(L, 1);
    size_t len;
    const char *sql = luaL_checklstring(L, 2, &len);
    sqlite3_stmt *s = NULL;
    // The tail pointer is not requested: only the first statement of the text is compiled, and
    // what follows it is ignored.
    int rc = sqlite3_prepare_v2(d->db, sql, (int)len, &s, NULL);

    if (rc != SQLITE_OK || s == NULL) {
        sqlite3_finalize(s);
        lua_pushnil(L);
        // Blank or comment-only text compiles to SQLITE_OK without a statement. It is reported as
        // SQLITE_MISUSE, so scripts see a failure code beside the nil.
        lua_pushinteger(L, rc != SQLITE_OK ? rc : SQLITE_MISUSE);
        lua_pushstring(L, rc != SQLITE_OK ? sqlite3_errmsg(d->db) : "no statement");
        return 3;
    }
    lsql_push_vm(L, 1, d->db, s);
    return 1;
}

/* The row iterators: upvalue 1 the statement object, upvalue 2 the kind
 * (0 by position, 1 by name, 2 unpacked). */
static int db_rows_iter(lua_State *L)
{
    lsql_vm *v = (lsql_vm *)luaL_checkudata(L, lua_upvalueindex(1), LSQL_VM);
    int kind = (int)lua_tointeger(L, lua_upvalueindex(2));
    int rc, n;

    // Calling the iterator again after its end returns nothing rather than stepping a finalized
    // statement.
    if (v->stmt == NULL)
        return 0;
    rc = sqlite3_step(v->stmt);
    if (rc == SQLITE_ROW) {
        // Kinds 0 and 1 double as the named flag of lsql_push_row.
        if (kind < 2) {
            lsql_push_row(L, v->stmt, kind);
            return 1;
        }
        n = sqlite3_column_count(v->stmt);
        // Lua guarantees a C function only a small number of free stack slots, and a row may have
        // more columns than that.
        luaL_checkstack(L, n, "too many columns");
        for (int i = 0; i < n; i++)
            lsql_push_column(L, v->stmt, i);
        return n;
    }
    // The statement is finalized at the end or on an error without waiting for the collector, so
    // its locks are released early. A loop left by break relies on vm_gc instead.
    sqlite3_finalize(v->stmt);
    v->stmt = NULL;
    if (rc != SQLITE_DONE)
        return luaL_error(L, "%s", sqlite3_errmsg(v->db));
    return 0;
}

// Compiles the query at once, so a syntax error is raised by the rows call and not by the first
// iteration. The closure holds the statement object, which in turn holds the database object.
static int db_rows_kind(lua_State *L, int kind)
{
    lsql_db *d = lsql_checkdb(L, 1);
    const char *sql = luaL_checkstring(L, 2);
    sqlite3_stmt *s = NULL;

    if (sqlite3_prepare_v2(d->db, sql, -1, &s, NULL) != SQLITE_OK || s == NULL) {
        sqlite3_finalize(s);
        return luaL_error(L, "%s", sqlite3_errmsg(d->db));
    }
    lsql_push_vm(L, 1, d->db, s);
    lua_pushinteger(L, kind);
    lua_pushcclosure(L, db_rows_iter, 2);
    return 1;
}

static int db_rows(lua_State *L)
{
    return db_rows_kind(L, 0);
}

static int db_nrows(lua_State *L)
{
    return db_rows_kind(L, 1);
}

static int db_urows(lua_State *L)
{
    return db_rows_kind(L, 2);
}

static int db_key_imp(lua_State *L, int rekey)
{
    lsql_db *d = lsql_checkdb(L, 1);
    size_t len;
    const char *key;
    const char *schema;

    // The type is tested directly because luaL_checkstring would accept a number and convert it to
    // text.
    if (lua_type(L, 2) != LUA_TSTRING)
        return luaL_error(L, "key is not a string");
    key = lua_tolstring(L, 2, &len);
    schema = luaL_optstring(L, 3, "main");
    // The key goes in with its length, so NUL bytes within it count.
    lua_pushinteger(L, rekey ? sqlite3_rekey_v2(d->db, schema, key, (int)len)
                             : sqlite3_key_v2(d->db, schema, key, (int)len));
    return 1;
}

static int db_key(lua_State *L)
{
    return db_key_imp(L, 0);
}

static int db_rekey(lua_State *L)
{
    return db_key_imp(L, 1);
}

// Works on a closed database as well; the address shown is that of the Lua object, not of the
// connection.
static int db_tostring(lua_State *L)
{
    lsql_db *d = (lsql_db *)luaL_checkudata(L, 1, LSQL_DB);
    lua_pushfstring(L, "sqlite database (%p)", (void *)d);
    return 1;
}

// This table fills the metatable, which is also its own __index, so methods and metamethods stand
// side by side. Some functions appear under two names.
static const luaL_Reg g_db_methods[] = {
    {"exec", db_exec},
    {"prepare", db_prepare},
    {"rows", db_rows},
    {"nrows", db_nrows},
    {"urows", db_urows},
    {"close", db_close},
    {"isopen", db_isopen},
    {"key", db_key},
    {"rekey", db_rekey},
    {"errcode", db_errcode},
    {"error_code", db_errcode},
    {"errmsg", db_errmsg},
    {"error_message", db_errmsg},
    {"changes", db_changes},
    {"last_insert_rowid", db_last_insert_rowid},
    {"busy_timeout", db_busy_timeout},
    {"__gc", db_gc},
    {"__close", db_gc},
    {"__tostring", db_tostring},
    {NULL, NULL},
};

/* ---- statement methods ------------------------------------------------------------------ */

static int vm_step(lua_State *L)
{
    // The raw code is returned: ROW means the value getters have a row to read, DONE that the
    // statement has finished.
    lua_pushinteger(L, sqlite3_step(lsql_checkvm(L, 1)->stmt));
    return 1;
}

static int vm_reset(lua_State *L)
{
    // Resetting allows the statement to be stepped again and keeps its bound values. The code
    // repeats the error of the last step, if it failed.
    lua_pushinteger(L, sqlite3_reset(lsql_checkvm(L, 1)->stmt));
    return 1;
}

static int vm_finalize(lua_State *L)
{
    lsql_vm *v = (lsql_vm *)luaL_checkudata(L, 1, LSQL_VM);
    // Finalizing twice is allowed and gives SQLITE_OK the second time.
    int rc = v->stmt ? sqlite3_finalize(v->stmt) : SQLITE_OK;
    v->stmt = NULL;
    lua_pushinteger(L, rc);
    return 1;
}

static int vm_gc(lua_State *L)
{
    lsql_vm *v = (lsql_vm *)luaL_checkudata(L, 1, LSQL_VM);
    if (v->stmt)
        sqlite3_finalize(v->stmt);
    v->stmt = NULL;
    return 0;
}

static int vm_isopen(lua_State *L)
{
    lua_pushboolean(L, ((lsql_vm *)luaL_checkudata(L, 1, LSQL_VM))->stmt != NULL);
    return 1;
}

/* Binds the Lua value at stack index a to parameter i (1-based): nil (or
 * none), booleans, integers, floats and texts; other types raise. */
static int lsql_bind_one(lua_State *L, sqlite3_stmt *s, int i, int a)
{
    switch (lua_type(L, a)) {
    case LUA_TNONE:
    case LUA_TNIL:
        return sqlite3_bind_null(s, i);
    case LUA_TBOOLEAN:
        return sqlite3_bind_int(s, i, lua_toboolean(L, a));
    case LUA_TNUMBER:
        // Integers keep all 64 bits this way; 9007199254740993 would be rounded to
        // 9007199254740992 as a double.
        if (lua_isinteger(L, a))
            return sqlite3_bind_int64(s, i, lua_tointeger(L, a));
        return sqlite3_bind_double(s, i, lua_tonumber(L, a));
    case LUA_TSTRING: {
        size_t len;
        const char *t = lua_tolstring(L, a, &len);
        // SQLITE_TRANSIENT makes SQLite copy the text, since Lua may collect the string before the
        // statement is stepped.
        return sqlite3_bind_text(s, i, t, (int)len, SQLITE_TRANSIENT);
    }
    default:
        return luaL_argerror(L, a, "incorrect type to bind");
    }
}

static int vm_bind(lua_State *L)
{
    lsql_vm *v = lsql_checkvm(L, 1);
    lua_Integer i = luaL_checkinteger(L, 2);

    /* SQLite answers SQLITE_RANGE for a parameter it does not have */
    if (i < 1 || i > INT_MAX)
        i = 0;
    // The range test has to precede this cast: 4294967297 would otherwise wrap to 1 and bind the
    // wrong parameter. Parameter 0 never exists.
    lua_pushinteger(L, lsql_bind_one(L, v->stmt, (int)i, 3));
    return 1;
}

static int vm_bind_values(lua_State *L)
{
    lsql_vm *v = lsql_checkvm(L, 1);
    // The statement itself is not counted. An explicit trailing nil is, so bind_values(1, nil)
    // gives 2.
    int n = lua_gettop(L) - 1;
    int rc = SQLITE_OK;

    if (n != sqlite3_bind_parameter_count(v->stmt))
        return luaL_error(L, "incorrect number of parameters to bind (%d given, %d to bind)", n,
                          sqlite3_bind_parameter_count(v->stmt));
    // Parameter i comes from stack index i + 1, after the statement; binding stops at the first
    // failure.
    for (int i = 1; i <= n && rc == SQLITE_OK; i++)
        rc = lsql_bind_one(L, v->stmt, i, i + 1);
    lua_pushinteger(L, rc);
    return 1;
}

static int vm_get_value(lua_State *L)
{
    lsql_vm *v = lsql_checkvm(L, 1);
    lua_Integer i = luaL_checkinteger(L, 2);
    // The data count is 0 when there is no current row, so before the first step or after DONE
    // every index is refused.
    luaL_argcheck(L, i >= 0 && i < sqlite3_data_count(v->stmt), 2, "index out of range");
    lsql_push_column(L, v->stmt, (int)i);
    return 1;
}

static int vm_get_values(lua_State *L)
{
    lsql_push_row(L, lsql_checkvm(L, 1)->stmt, 0);
    return 1;
}

static int vm_get_named_values(lua_State *L)
{
    lsql_push_row(L, lsql_checkvm(L, 1)->stmt, 1);
    return 1;
}

static int vm_columns(lua_State *L)
{
    lua_pushinteger(L, sqlite3_column_count(lsql_checkvm(L, 1)->stmt));
    return 1;
}

static const luaL_Reg g_vm_methods[] = {
    {"step", vm_step},
    {"reset", vm_reset},
    {"finalize", vm_finalize},
    {"isopen", vm_isopen},
    {"bind", vm_bind},
    {"bind_values", vm_bind_values},
    {"get_value", vm_get_value},
    {"get_values", vm_get_values},
    {"get_named_values", vm_get_named_values},
    {"columns", vm_columns},
    {"__gc", vm_gc},
    {"__close", vm_gc},
    {NULL, NULL},
};

static const luaL_Reg g_funcs[] = {
    {"open", lsql_open},
    {"open_memory", lsql_open_memory},
    {NULL, NULL},
};

// Registers a metatable under name in the registry, where luaL_setmetatable and luaL_checkudata
// find it. Pointing __index at itself makes obj:method() resolve in the same table.
static void lsql_new_class(lua_State *L, const char *name, const luaL_Reg *methods)
{
    luaL_newmetatable(L, name);
    luaL_setfuncs(L, methods, 0);
    lua_pushvalue(L, -1);
    lua_setfield(L, -2, "__index");
    lua_pop(L, 1);
}

int luaopen_lsqlcipher(lua_State *L)
{
    // The codes become module fields without the SQLITE_ prefix, for comparison with what the
    // methods return.
    static const struct {
        const char *name;
        int code;
    } codes[] = {
        {"OK", SQLITE_OK},           {"ERROR", SQLITE_ERROR},   {"INTERNAL", SQLITE_INTERNAL},
        {"PERM", SQLITE_PERM},       {"ABORT", SQLITE_ABORT},   {"BUSY", SQLITE_BUSY},
        {"LOCKED", SQLITE_LOCKED},   {"NOMEM", SQLITE_NOMEM},   {"READONLY", SQLITE_READONLY},
        {"INTERRUPT", SQLITE_INTERRUPT}, {"IOERR", SQLITE_IOERR}, {"CORRUPT", SQLITE_CORRUPT},
        {"NOTFOUND", SQLITE_NOTFOUND}, {"FULL", SQLITE_FULL},   {"CANTOPEN", SQLITE_CANTOPEN},
        {"PROTOCOL", SQLITE_PROTOCOL}, {"EMPTY", SQLITE_EMPTY}, {"SCHEMA", SQLITE_SCHEMA},
        {"TOOBIG", SQLITE_TOOBIG},   {"CONSTRAINT", SQLITE_CONSTRAINT}, {"MISMATCH", SQLITE_MISMATCH},
        {"MISUSE", SQLITE_MISUSE},   {"NOLFS", SQLITE_NOLFS},   {"AUTH", SQLITE_AUTH},
        {"FORMAT", SQLITE_FORMAT},   {"RANGE", SQLITE_RANGE},   {"NOTADB", SQLITE_NOTADB},
        {"ROW", SQLITE_ROW},         {"DONE", SQLITE_DONE},
    };

    // Both metatables are registered before the script receives the module, because the first open
    // already attaches one by name.
    lsql_new_class(L, LSQL_DB, g_db_methods);
    lsql_new_class(L, LSQL_VM, g_vm_methods);
    luaL_newlib(L, g_funcs);
    for (const auto &c : codes) {
        lua_pushinteger(L, c.code);
        lua_setfield(L, -2, c.name);
    }
    // This is the version of the library in use at run time, not the one in the header compiled
    // against.
    lua_pushstring(L, sqlite3_libversion());
    lua_setfield(L, -2, "sqlite_version");
    return 1;
}
