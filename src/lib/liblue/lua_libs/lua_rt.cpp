/* lua_rt: Lua's runtime routed through the platform library (see
 * lua_rt.h).  Lua itself is used as packaged; the library functions that
 * reach files, processes or the standard streams are replaced in the
 * state's tables after the standard libraries are opened.  Files opened by
 * io.open are platform streams wrapped in a C stream (fopencookie), so
 * the io library's file methods work on them unchanged. */
#include "liblue/lua_libs/lua_rt.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/os/os_dir.h"
#include "libpal/os/os_exe.h"
#include "libpal/os/posix/os_file2.h"
#include "libpal/os/posix/os_system.h"
#include "libpal/vfile/fopen.h"
#include "libpal/vfile/rfile.h"

#define TAG "lue"

#define LUA_RT_NO_DL "Dynamic loading not supported"

/* ---- reading whole files ------------------------------------------------------------- */

char *lua_rt_read_file(const char *path, size_t *len)
{
    // The block gets no terminating zero, so callers must work with *len. An empty file gives a
    // block with length 0, which keeps it distinct from the NULL of a failure.
    rfile *f = rfile_fopen(path, "rb");
    char *buf = NULL, *nbuf;
    size_t n = 0, cap = 0, got;

    *len = 0;
    if (f == NULL)
        return NULL;
    for (;;) {
        // Keeps at least 4096 bytes free before each read. After 5000 bytes in the first 8192 only
        // 3192 are left, so the block grows to 16384.
        if (cap - n < 4096) {
            cap = cap ? cap * 2 : 8192;
            nbuf = (char *)os_realloc(buf, cap);
            // The result goes through nbuf because a failed realloc leaves the old block
            // allocated, and it must still be freed here.
            if (nbuf == NULL) {
                os_free(buf);
                buf = NULL;
                break;
            }
            buf = nbuf;
        }
        got = rfile_fread(buf + n, 1, cap - n, f);
        n += got;
        // A short read just continues the loop; only a read of zero bytes ends it, and the error
        // flag then separates a failure from the end of the file.
        if (got == 0) {
            if (rfile_ferror(f)) {
                os_free(buf);
                buf = NULL;
            }
            break;
        }
    }
    rfile_fclose(f);
    if (buf)
        *len = n;
    return buf;
}

/* Loads the chunk in the file (a UTF-8 mark and a first line starting with
 * '#' are skipped, its newline kept for the line numbers); chunk name
 * "@path".  Lua's status; on failure the message is on the stack. */
static int lua_rt_loadfilex(lua_State *L, const char *path, const char *mode)
{
    size_t len, skip = 0;
    char *buf = lua_rt_read_file(path, &len);
    int status;

    if (buf == NULL) {
        lua_pushfstring(L, "cannot open %s", path);
        return LUA_ERRFILE;
    }
    if (len >= 3 && memcmp(buf, "\xEF\xBB\xBF", 3) == 0)
        skip = 3;
    // Tested after the mark has been skipped, so a '#' line directly behind a mark is also passed
    // over. The bound on skip covers a file that has no newline at all.
    if (skip < len && buf[skip] == '#') {
        while (skip < len && buf[skip] != '\n')
            skip++;
    }
    lua_pushfstring(L, "@%s", path);
    // The chunk name stays on the stack during the load, because its text is borrowed from there.
    // Removing it afterwards leaves just the function or the error message.
    status = luaL_loadbufferx(L, buf + skip, len - skip, lua_tostring(L, -1), mode);
    lua_remove(L, -2);
    os_free(buf);
    return status;
}

static int rt_loadfile(lua_State *L)
{
    const char *fname = luaL_optstring(L, 1, NULL);
    const char *mode = luaL_optstring(L, 2, NULL);
    // Tests for an absent argument and not for nil, so loadfile(name, mode, nil) really gives the
    // chunk a nil environment.
    int env = !lua_isnone(L, 3) ? 3 : 0;
    // Without a name Lua's own loader reads the C standard input.
    int status = fname ? lua_rt_loadfilex(L, fname, mode) : luaL_loadfilex(L, NULL, mode);

    if (status != LUA_OK) {
        // The fail value goes below the message, giving the usual pair of nil and message.
        luaL_pushfail(L);
        lua_insert(L, -2);
        return 2;
    }
    if (env) {
        lua_pushvalue(L, env);
        // The first upvalue of a loaded chunk is its _ENV. lua_setupvalue pops the value only when
        // that upvalue exists, so the other case pops it here.
        if (!lua_setupvalue(L, -2, 1))
            lua_pop(L, 1);
    }
    return 1;
}

static int rt_dofile(lua_State *L)
{
    const char *fname = luaL_optstring(L, 1, NULL);
    int status;

    // Fixes the stack at one slot, so the chunk lands at 2 and its results start there; the count
    // returned is therefore the top minus 1.
    lua_settop(L, 1);
    status = fname ? lua_rt_loadfilex(L, fname, NULL) : luaL_loadfilex(L, NULL, NULL);
    if (status != LUA_OK)
        return lua_error(L);
    lua_call(L, 0, LUA_MULTRET);
    return lua_gettop(L) - 1;
}

/* ---- module searchers ----------------------------------------------------------------- */

static int rt_readable(const char *path)
{
    // Probes by opening through the same stream layer that later reads the file, so entries inside
    // an archive are found too.
    rfile *f = rfile_fopen(path, "r");
    if (f == NULL)
        return 0;
    rfile_fclose(f);
    return 1;
}

/* Searches the templates of path for name (sep in name becomes rep).  The
 * file found, or "" with the list of files tried in *tried. */
static std::string rt_searchpath(const char *name, const char *path, const char *sep, const char *rep,
                                 std::string *tried)
{
    std::string n = name;
    // An empty sep means no replacement. It must not enter the loop, where a match of length 0
    // would never advance i.
    if (sep[0]) {
        std::string out;
        size_t sl = strlen(sep);
        for (size_t i = 0; i < n.size();) {
            if (n.compare(i, sl, sep) == 0) {
                out += rep;
                i += sl;
            } else {
                out += n[i++];
            }
        }
        n = out;
    }
    std::string p = path;
    size_t pos = 0;
    // Each round moves pos one past the separator, and the last template leaves it past the end,
    // which stops the loop. For name "log.log" the path "./?.lua;lua/?.lua" tries "./log/log.lua",
    // then "lua/log/log.lua".
    while (pos <= p.size()) {
        size_t end = p.find(';', pos);
        if (end == std::string::npos)
            end = p.size();
        std::string tmpl = p.substr(pos, end - pos);
        pos = end + 1;
        // Empty templates come from a doubled or trailing ';' and are passed over without an entry
        // in tried.
        if (tmpl.empty())
            continue;
        std::string file;
        for (char c : tmpl) {
            // Each '?' of the template is replaced, not just the first.
            if (c == '?')
                file += n;
            else
                file += c;
        }
        if (rt_readable(file.c_str()))
            return file;
        if (!tried->empty())
            *tried += "\n\t";
        *tried += "no file '" + file + "'";
    }
    return "";
}

static int rt_package_searchpath(lua_State *L)
{
    std::string tried;
    std::string f = rt_searchpath(luaL_checkstring(L, 1), luaL_checkstring(L, 2), luaL_optstring(L, 3, "."),
                                  luaL_optstring(L, 4, "/"), &tried);
    if (!f.empty()) {
        lua_pushstring(L, f.c_str());
        return 1;
    }
    // As in Lua's own function, a failed search returns nil and the list of files tried instead of
    // raising an error.
    luaL_pushfail(L);
    lua_pushstring(L, tried.c_str());
    return 2;
}

/* The search path field of the package table (upvalue 1). */
static const char *rt_package_field(lua_State *L, const char *field)
{
    // The value is left on the stack on purpose: it keeps the returned text alive while the
    // searcher uses it.
    lua_getfield(L, lua_upvalueindex(1), field);
    const char *path = lua_tostring(L, -1);
    if (path == NULL)
        luaL_error(L, "'package.%s' must be a string", field);
    return path;
}

static int rt_searcher_lua(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *path = rt_package_field(L, "path");
    std::string tried;
    std::string file = rt_searchpath(name, path, ".", "/", &tried);

    if (file.empty()) {
        // A string result is not a loader; require adds it to the message it raises when no
        // searcher succeeds.
        lua_pushstring(L, tried.c_str());
        return 1;
    }
    // A file that exists but does not compile ends the search with an error, so a later searcher
    // cannot hide the real cause.
    if (lua_rt_loadfilex(L, file.c_str(), NULL) != LUA_OK)
        return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", lua_tostring(L, 1),
                          file.c_str(), lua_tostring(L, -1));
    // require passes this second value, the file name, to the loader as its extra argument.
    lua_pushstring(L, file.c_str());
    return 2;
}

/* Native modules are never loaded from files: a file that would hold one
 * is reported as not loadable. */
static int rt_searcher_native(lua_State *L)
{
    const char *name = luaL_checkstring(L, 1);
    const char *cpath = rt_package_field(L, "cpath");
    std::string root = name;
    std::string tried;

    // Upvalue 2 selects the search by root name: "a.b.c" is looked up as "a". A name without a dot
    // returns nothing, because the searcher before this one has already tried it.
    if (lua_toboolean(L, lua_upvalueindex(2))) {
        size_t dot = root.find('.');
        if (dot == std::string::npos)
            return 0;
        root.resize(dot);
    }
    std::string file = rt_searchpath(root.c_str(), cpath, ".", "/", &tried);
    if (file.empty()) {
        lua_pushstring(L, tried.c_str());
        return 1;
    }
    return luaL_error(L, "error loading module '%s' from file '%s':\n\t%s", name, file.c_str(), LUA_RT_NO_DL);
}

static int rt_loadlib(lua_State *L)
{
    // The arguments are still checked, so a wrong type raises an error as it would in the library.
    luaL_checkstring(L, 1);
    luaL_checkstring(L, 2);
    luaL_pushfail(L);
    lua_pushliteral(L, LUA_RT_NO_DL);
    // The third result names the stage that failed; "absent" is Lua's own word for a build without
    // dynamic loading.
    lua_pushliteral(L, "absent");
    return 3;
}

static void rt_install_package(lua_State *L)
{
    lua_getglobal(L, "package");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    lua_pushcfunction(L, rt_package_searchpath);
    lua_setfield(L, -2, "searchpath");
    lua_pushcfunction(L, rt_loadlib);
    lua_setfield(L, -2, "loadlib");
    lua_getfield(L, -1, "searchers");
    if (lua_istable(L, -1)) {
        // The stack holds package and searchers here, so index -2 is the package table that
        // becomes upvalue 1. Slot 1, the preload searcher, is left alone, which is how compiled-in
        // modules are still found.
        lua_pushvalue(L, -2);
        lua_pushcclosure(L, rt_searcher_lua, 1);
        lua_rawseti(L, -2, 2);
        for (int i = 3; i <= 4; i++) {
            lua_pushvalue(L, -2);
            // Slot 3 searches by the full name, slot 4 by the root name.
            lua_pushboolean(L, i == 4);
            lua_pushcclosure(L, rt_searcher_native, 2);
            lua_rawseti(L, -2, i);
        }
    }
    // Drops the searchers value, table or not, together with package.
    lua_pop(L, 2);
}

/* ---- io: platform streams behind C streams --------------------------------------------- */

static ssize_t rt_cookie_read(void *c, char *buf, size_t size)
{
    rfile *f = (rfile *)c;
    size_t n = rfile_fread(buf, 1, size, f);
    // The C stream takes 0 as end of file and -1 as an error, so the two must be kept apart.
    if (n == 0 && rfile_ferror(f))
        return -1;
    return (ssize_t)n;
}

static ssize_t rt_cookie_write(void *c, const char *buf, size_t size)
{
    return (ssize_t)rfile_fwrite(buf, 1, size, (rfile *)c);
}

static int rt_cookie_seek(void *c, off64_t *pos, int whence)
{
    rfile *f = (rfile *)c;
    int64_t t;

    // On entry *pos is an offset relative to whence; on return it must hold the new absolute
    // position, which is why the position is asked for after the seek.
    if (rfile_seek(f, *pos, whence) != 0)
        return -1;
    t = rfile_ftell(f);
    if (t < 0)
        return -1;
    *pos = t;
    return 0;
}

static int rt_cookie_close(void *c)
{
    // Runs from fclose on the wrapping C stream, which owns the platform stream from the moment
    // fopencookie succeeds; nothing else may close it.
    return rfile_fclose((rfile *)c);
}

static int rt_io_fclose(lua_State *L)
{
    luaL_Stream *p = (luaL_Stream *)luaL_checkudata(L, 1, LUA_FILEHANDLE);
    // Closing the C stream writes out its buffer and then closes the platform stream through
    // rt_cookie_close. Scripts get true, or nil with a message and error number.
    int res = fclose(p->f);
    return luaL_fileresult(L, res == 0, NULL);
}

/* 1 when mode is one of Lua's file modes ("r", "w", "a", each with an
 * optional '+', then any number of 'b'). */
static int rt_mode_ok(const char *mode)
{
    // The empty mode is tested first because strchr would find the terminating zero in "rwa".
    // "r+b" passes; "rw" fails since 'w' is left where only 'b' may stand.
    if (*mode == '\0' || strchr("rwa", *mode++) == NULL)
        return 0;
    if (*mode == '+')
        mode++;
    return strspn(mode, "b") == strlen(mode);
}

/* Pushes a file object for fname opened through a platform stream; on
 * failure pushes nothing and returns 0 (errno set). */
static int rt_open_file(lua_State *L, const char *fname, const char *mode)
{
    static const cookie_io_functions_t io = {
        .read = rt_cookie_read, .write = rt_cookie_write, .seek = rt_cookie_seek, .close = rt_cookie_close};
    luaL_Stream *p;
    rfile *f;
    FILE *fp;

    // Cleared so that an error number left by an earlier call is not reported for this open; if
    // the open sets none, ENOENT stands in.
    errno = 0;
    f = rfile_fopen(fname, mode);
    if (f == NULL) {
        if (errno == 0)
            errno = ENOENT;
        return 0;
    }
    fp = fopencookie(f, mode, io);
    if (fp == NULL) {
        // Saved first, since closing the platform stream may change errno.
        int e = errno;
        rfile_fclose(f);
        errno = e ? e : ENOMEM;
        return 0;
    }
    // From here the Lua object owns the stream: with the library's metatable set, both an explicit
    // close and garbage collection end in closef.
    p = (luaL_Stream *)lua_newuserdatauv(L, sizeof(luaL_Stream), 0);
    p->f = fp;
    p->closef = rt_io_fclose;
    luaL_setmetatable(L, LUA_FILEHANDLE);
    return 1;
}

static int rt_io_open(lua_State *L)
{
    const char *fname = luaL_checkstring(L, 1);
    const char *mode = luaL_optstring(L, 2, "r");

    // Raises an error for a bad mode, while a file that cannot be opened is reported through
    // return values.
    luaL_argcheck(L, rt_mode_ok(mode), 2, "invalid mode");
    if (!rt_open_file(L, fname, mode))
        return luaL_fileresult(L, 0, fname);
    return 1;
}

/* Opens fname or raises the error as io.lines and io.input do. */
static void rt_open_or_error(lua_State *L, const char *fname, const char *mode)
{
    // luaL_error does not return, so callers can count on a file object at the top of the stack.
    if (!rt_open_file(L, fname, mode))
        luaL_error(L, "cannot open file '%s' (%s)", fname, strerror(errno));
}

/* The iterator of io.lines(fname): the file's own lines iterator (upvalue
 * 1); the file (upvalue 2) is closed when the lines run out. */
static int rt_lines_iter(lua_State *L)
{
    int n;

    // Drops the state and control values that a for loop passes, leaving the stack to the results
    // alone.
    lua_settop(L, 0);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_call(L, 0, LUA_MULTRET);
    n = lua_gettop(L);
    if (n == 0 || lua_isnil(L, 1)) {
        luaL_Stream *p = (luaL_Stream *)luaL_testudata(L, lua_upvalueindex(2), LUA_FILEHANDLE);
        // closef is NULL once the file has been closed, so a script that closed it already does
        // not cause a second close. The close leaves no results, so the n values below stay in
        // place for the return.
        if (p && p->closef) {
            lua_getfield(L, lua_upvalueindex(2), "close");
            lua_pushvalue(L, lua_upvalueindex(2));
            lua_call(L, 1, 0);
        }
    }
    return n;
}

static int rt_io_lines(lua_State *L)
{
    int n;

    // Without a name the original library function gets the same arguments and reads the default
    // input.
    if (lua_isnoneornil(L, 1)) {
        lua_pushvalue(L, lua_upvalueindex(1));
        lua_insert(L, 1);
        lua_call(L, lua_gettop(L) - 1, LUA_MULTRET);
        return lua_gettop(L);
    }
    const char *fname = luaL_checkstring(L, 1);
    n = lua_gettop(L);
    rt_open_or_error(L, fname, "r"); /* file at n + 1 */
    lua_getfield(L, n + 1, "lines");
    lua_pushvalue(L, n + 1);
    // The formats follow the file itself as arguments. For io.lines("a.txt", "n", "l") n is 3: the
    // file is at 4, and its lines method gets the file plus two formats, again 3 arguments.
    for (int i = 2; i <= n; i++)
        lua_pushvalue(L, i);
    lua_call(L, n, 1);
    lua_pushvalue(L, n + 1);
    lua_pushcclosure(L, rt_lines_iter, 2);
    // A for loop takes four values: iterator, state, control and a closing value. Passing the file
    // as the last one closes it even when the loop is left by break or an error.
    lua_pushnil(L);
    lua_pushnil(L);
    lua_pushvalue(L, n + 1);
    return 4;
}

/* io.input / io.output with a file name: the file is opened here, then
 * handed to the library's own function (upvalue 1). */
static int rt_io_inout(lua_State *L, const char *mode)
{
    if (lua_type(L, 1) == LUA_TSTRING) {
        const char *fname = lua_tostring(L, 1);
        rt_open_or_error(L, fname, mode);
        // The opened file takes the place of its name, so the library function receives a file
        // object and does not open anything itself.
        lua_replace(L, 1);
    }
    // With no argument this pads with nil, which the library function takes as a request for the
    // current default file.
    lua_settop(L, 1);
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    lua_call(L, lua_gettop(L) - 1, 1);
    return 1;
}

static int rt_io_input(lua_State *L)
{
    return rt_io_inout(L, "r");
}

static int rt_io_output(lua_State *L)
{
    return rt_io_inout(L, "w");
}

// Expects the library table at the top of the stack. The existing function becomes upvalue 1 of
// its replacement, so it must be read before the field is overwritten.
static void rt_wrap(lua_State *L, const char *name, lua_CFunction fn)
{
    lua_getfield(L, -1, name);
    lua_pushcclosure(L, fn, 1);
    lua_setfield(L, -2, name);
}

static void rt_install_io(lua_State *L)
{
    lua_getglobal(L, "io");
    if (!lua_istable(L, -1)) {
        lua_pop(L, 1);
        return;
    }
    // Replaced outright, unlike the three below, which fall back on the original function.
    lua_pushcfunction(L, rt_io_open);
    lua_setfield(L, -2, "open");
    rt_wrap(L, "lines", rt_io_lines);
    rt_wrap(L, "input", rt_io_input);
    rt_wrap(L, "output", rt_io_output);
    lua_pop(L, 1);
}

/* ---- os and print ---------------------------------------------------------------- */

static int rt_os_remove(lua_State *L)
{
    const char *fname = luaL_checkstring(L, 1);
    // On failure the script gets nil, a message that begins with the file name, and the error
    // number.
    return luaL_fileresult(L, os_remove(fname) == 0, fname);
}

static int rt_os_rename(lua_State *L)
{
    const char *from = luaL_checkstring(L, 1);
    const char *to = luaL_checkstring(L, 2);
    return luaL_fileresult(L, os_path_rename(from, to, 1) == 0, NULL);
}

static int rt_os_execute(lua_State *L)
{
    const char *cmd = luaL_optstring(L, 1, NULL);
    int stat;

    // A call without a command asks whether a shell is available; the answer is true without a
    // test.
    if (cmd == NULL) {
        lua_pushboolean(L, 1);
        return 1;
    }
    // Cleared so that the failure branch does not report an older error number.
    errno = 0;
    stat = os_system(cmd);
    if (stat == -1)
        return luaL_fileresult(L, 0, NULL);
    // Follows Lua's three results: status 0 gives true, "exit", 0 and status 3 gives nil, "exit",
    // 3.
    if (stat == 0)
        lua_pushboolean(L, 1);
    else
        luaL_pushfail(L);
    lua_pushliteral(L, "exit");
    lua_pushinteger(L, stat);
    return 3;
}

static int rt_os_exit(lua_State *L)
{
    int code;

    if (lua_isboolean(L, 1))
        code = lua_toboolean(L, 1) ? EXIT_SUCCESS : EXIT_FAILURE;
    else
        code = (int)luaL_optinteger(L, 1, EXIT_SUCCESS);
    // The exit code is read before this point because the arguments are gone once the state is
    // closed.
    if (lua_toboolean(L, 2))
        lua_close(L);
    os_exit(code);
}

int lua_rt_print_to(lua_State *L, rfile *out)
{
    // Taken before the loop, since each conversion pushes a string of its own.
    int n = lua_gettop(L);

    for (int i = 1; i <= n; i++) {
        size_t len;
        // Honours __tostring and __name, and returns the length, so text with embedded zeros is
        // written whole.
        const char *s = luaL_tolstring(L, i, &len);
        if (i > 1)
            rfile_fputc('\t', out);
        rfile_fwrite(s, 1, len, out);
        lua_pop(L, 1);
    }
    rfile_fputc('\n', out);
    // Flushed on each call, so the text does not wait in the stream's buffer.
    rfile_fflush(out);
    return 0;
}

static int rt_print(lua_State *L)
{
    return lua_rt_print_to(L, rfile_stdout);
}

static void rt_install_os(lua_State *L)
{
    static const luaL_Reg fns[] = {
        {"remove", rt_os_remove},
        {"rename", rt_os_rename},
        {"execute", rt_os_execute},
        {"exit", rt_os_exit},
        {NULL, NULL},
    };

    lua_getglobal(L, "os");
    // Overwrites just the listed functions; the rest of the os table, such as os.time, stays as
    // the library made it.
    if (lua_istable(L, -1))
        luaL_setfuncs(L, fns, 0);
    lua_pop(L, 1);
}

// Must run after the standard libraries are open: a missing package, io or os table is skipped
// silently, and the io wrappers capture the functions they find. Opening the libraries again later
// would put the originals back.
void lua_rt_install(lua_State *L)
{
    lua_pushcfunction(L, rt_loadfile);
    lua_setglobal(L, "loadfile");
    lua_pushcfunction(L, rt_dofile);
    lua_setglobal(L, "dofile");
    lua_pushcfunction(L, rt_print);
    lua_setglobal(L, "print");
    rt_install_package(L);
    rt_install_io(L);
    rt_install_os(L);
}
