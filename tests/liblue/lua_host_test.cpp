/* The Lua host: the module path beside the executable, modules read from
 * inside lua.zip, the routed file and process calls, the compiled-in
 * modules, native modules that are never loaded from files, and the
 * host's own "str" and "mlog" modules. */
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/log_capture.h"
#include "common/mem_bound.h"
#include "common/tmp_dir.h"
#include "liblue/lua_libs/lua_libs.h"
#include "liblue/lua_libs/lua_mods.h"

namespace {

// Each test prepares a real Lua state and checks what scripts see through it. The fixture points
// the host at a fresh temporary directory in place of the executable's, and a test lays out its
// files there before it builds a lua_box, because the module path is taken from that directory
// during preparation. After that, eval turns a chunk's first result or its error into text, so
// nearly every expectation is a string comparison. Evals on one box share the state, so globals
// and a changed package.path carry over to the next. The traceback parser is tested on plain
// strings, without a state.
bool run(const std::string &cmd)
{
    // Only a zero exit status counts as success. The redirection binds to the last command of an
    // && chain, so in make_zip it silences zip and not cd.
    return system((cmd + " >/dev/null 2>&1").c_str()) == 0;
}

std::string real(const std::string &p)
{
    // canonical resolves symbolic links and throws when the path does not exist, so the
    // directories must be created before this is called.
    return std::filesystem::canonical(p).string();
}

/* A prepared state; closed at the end of the test. */
struct lua_box {
    // Set before the constructor body runs, which is why the body can already test it. Null means
    // the state could not be made, and then neither opening the libraries nor closing is tried.
    lua_State *L = luabox_newstate();
    lua_box()
    {
        if (L)
            luabox_openlibs(L);
    }
    ~lua_box()
    {
        if (L)
            lua_close(L);
    }
    /* Runs chunk; its first result as text, or "ERR:<message>". */
    std::string eval(const std::string &chunk)
    {
        // Drops what the previous eval left, so index -1 is this chunk's value and the stack does
        // not grow from call to call.
        lua_settop(L, 0);
        // Either step leaves its message on top when it fails, so one branch serves compile and
        // run errors. Asking for exactly one result pads an empty return to nil and cuts extra
        // values. An error value that is neither string nor number shows as "?".
        if (luaL_loadstring(L, chunk.c_str()) != LUA_OK || lua_pcall(L, 0, 1, 0) != LUA_OK)
            return std::string("ERR:") + (lua_tostring(L, -1) ? lua_tostring(L, -1) : "?");
        size_t n;
        // Converts any kind of value, so true becomes "true" and 16 becomes "16". The length is
        // kept so that embedded zero bytes survive, and the text is copied because Lua owns the
        // buffer.
        const char *s = luaL_tolstring(L, -1, &n);
        return std::string(s, n);
    }
};

class LuaHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(t.str().empty());
        luabox_set_exe_dir(t.c_str());
    }
    // Runs before t is destroyed, so the host is not left pointing at the directory of a finished
    // test.
    void TearDown() override { luabox_set_exe_dir(NULL); }

    void write(const std::string &rel, const std::string &text)
    {
        // rel may be nested, as in "src/base/bmod.lua". Directories that exist already are no
        // error, so several files can share a parent.
        std::filesystem::create_directories(std::filesystem::path(t.path(rel)).parent_path());
        ASSERT_TRUE(t.write(rel, text));
    }

    /* lua.zip beside the "executable" from the files under src/. */
    void make_zip()
    {
        // The shell's own lookup answers with a nonzero status when there is no zip program.
        if (!run("command -v zip"))
            GTEST_SKIP() << "zip is not installed";
        // Zipping from inside src gives entries such as "base/bmod.lua" without a "src/" prefix,
        // which is what the "/base/?.lua" pattern needs. The archive goes one level up so that it
        // does not pack itself. The cd happens in the shell that system starts and leaves this
        // process where it is.
        ASSERT_TRUE(run("cd " + t.path("src") + " && zip -qr ../lua.zip ."));
    }

    // Google Test builds a new fixture object for each test, so no test sees another's files.
    tmp_dir t;
};

TEST_F(LuaHost, PathOfAnArchiveIsExactAndEndsWithTheDefaultMarker)
{
    write("src/mymod.lua", "return 1\n");
    make_zip();
    lua_box b;
    std::string z = t.str() + "/lua.zip";
    // The archive holds only mymod.lua, yet base, socket and luacov are listed too: entries for an
    // archive are not checked for existence, unlike those of a directory. The three semicolons are
    // the last entry's separator followed by ";;", which Lua replaces with its default path.
    EXPECT_EQ(std::string(getenv("LUA_PATH")),
              z + "/?.lua;" + z + "/base/?.lua;" + z + "/socket/?.lua;" + z + "/luacov/?.lua;;;");
}

/* A "lua" directory lists only the sub-directories it has, as real paths:
 * a missing one never turns into an entry of the file-system root. */
TEST_F(LuaHost, DirectoryEntriesAreRealPathsAndMissingOnesAreLeftOut)
{
    std::filesystem::create_directories(t.path("lua/base"));
    std::filesystem::create_directories(t.path("lib/lua"));
    lua_box b;
    std::string l = real(t.path("lua")), ll = real(t.path("lib/lua"));
    // Three entries remain: lua, lua/base and lib/lua. The missing lua/socket, lua/luacov and
    // lib/lua/base leave no trace.
    EXPECT_EQ(std::string(getenv("LUA_PATH")), l + "/?.lua;" + l + "/base/?.lua;" + ll + "/?.lua;;;");
    // An empty directory name would turn the pattern into "/?.lua". The two searches look for that
    // at the start of the path and after a separator; % makes the question mark and the dot
    // literal.
    EXPECT_EQ(b.eval("return package.path:find('^/%?%.lua') == nil and package.path:find(';/%?%.lua') == nil"),
              "true");
}

TEST_F(LuaHost, NothingBesideTheExecutableGivesOnlyTheMarker)
{
    lua_box b;
    // Two semicolons here and not three, as there is no entry before the marker that needs a
    // separator.
    EXPECT_EQ(std::string(getenv("LUA_PATH")), ";;");
}

/* require, dofile, loadfile, io.open and io.lines read inside lua.zip. */
TEST_F(LuaHost, ModulesAndFilesAreReadInsideLuaZip)
{
#if !ZLX_HAVE_PHYSFS
    GTEST_SKIP() << "this build has no archive mounts (static executable)";
#endif
    write("src/mymod.lua", "return {bad=function(s) return s:find('x') ~= nil end}\n");
    write("src/base/bmod.lua", "return 'from base'\n");
    write("src/log/log.lua", "LOG_LOADED = true\nreturn {}\n");
    write("src/data.txt", "line one\nline two\n");
    // The first line is not Lua. dofile and loadfile must skip a leading # line inside the archive
    // as they do for plain files, or the chunk would fail to compile and not give 42.
    write("src/chunk.lua", "#!/usr/bin/lua\nreturn 40 + 2\n");
    make_zip();
    lua_box b;
    std::string z = t.str() + "/lua.zip";
    EXPECT_EQ(b.eval("return require('mymod').bad('axb')"), "true");
    EXPECT_EQ(b.eval("return require('bmod')"), "from base");
    EXPECT_EQ(b.eval("return LOG_LOADED"), "true");  // require('log/log') at preparation
    EXPECT_EQ(b.eval("return dofile('" + z + "/chunk.lua')"), "42");
    EXPECT_EQ(b.eval("return loadfile('" + z + "/chunk.lua')()"), "42");
    EXPECT_EQ(b.eval("local f = assert(io.open('" + z + "/data.txt')); local s = f:read('a'); f:close(); return s"),
              "line one\nline two\n");
    // io.lines strips the newlines, so the two lines count 8 + 8 = 16.
    EXPECT_EQ(b.eval("local n = 0; for l in io.lines('" + z + "/data.txt') do n = n + #l end; return n"), "16");
    // searchpath returns the first candidate it can open, so its readability check has to see into
    // the archive as well.
    EXPECT_EQ(b.eval("return package.searchpath('mymod', package.path)"), z + "/mymod.lua");
    std::string miss = b.eval("return require('nosuchmod')");
    EXPECT_NE(miss.find("module 'nosuchmod' not found"), std::string::npos) << miss;
    EXPECT_NE(miss.find("no file '" + z + "/nosuchmod.lua'"), std::string::npos) << miss;
    // A missing file makes loadfile return nil and a message, not raise; select(2, ...) picks the
    // message.
    EXPECT_EQ(b.eval("return select(2, loadfile('" + z + "/none.lua'))"), "cannot open " + z + "/none.lua");
}

TEST_F(LuaHost, FilesAndProcessCallsGoThroughThePlatform)
{
    lua_box b;
    std::string a = t.path("a.txt"), c = t.path("c.txt");
    // The file first holds "ab12" and a newline. Seeking to offset 1 and writing one byte replaces
    // the b, which gives "aB12"; the next read drops the newline.
    EXPECT_EQ(b.eval("local f = assert(io.open('" + a + "', 'w')); f:write('ab', 12, '\\n'); "
                     "f:seek('set', 1); f:write('B'); return f:close()"),
              "true");
    EXPECT_EQ(b.eval("local f = io.open('" + a + "'); local s = f:read('l'); f:close(); return s"), "aB12");
    EXPECT_EQ(b.eval("return os.rename('" + a + "', '" + c + "')"), "true");
    EXPECT_EQ(b.eval("return io.open('" + a + "') == nil"), "true");
    // A failed open returns nil, a message and the error number, so the third value is checked.
    // The file is missing because the rename above moved it.
    EXPECT_EQ(b.eval("return select(3, io.open('" + a + "'))"), "2");  // ENOENT
    EXPECT_EQ(b.eval("return os.remove('" + c + "')"), "true");
    EXPECT_EQ(b.eval("return os.remove('" + c + "') == nil"), "true");
    // os.execute returns a success flag, the kind of ending and the code, so the exit status is
    // the third value.
    EXPECT_EQ(b.eval("return select(3, os.execute('exit 3'))"), "3");
    EXPECT_EQ(b.eval("return os.execute('true')"), "true");
    // A malformed mode is an argument error and raises, whereas a file that cannot be opened gives
    // nil.
    EXPECT_NE(b.eval("return io.open('" + a + "', 'rw')").find("invalid mode"), std::string::npos);
    EXPECT_NE(b.eval("for l in io.lines('" + a + "') do end").find("cannot open file"), std::string::npos);
    // c was removed above, so io.output creates it anew. Closing the default output flushes "out"
    // before the same file is opened for reading.
    EXPECT_EQ(b.eval("io.output('" + c + "'); io.write('out'); io.close(); io.input('" + c +
                     "'); local s = io.read('a'); io.input():close(); return s"),
              "out");
}

TEST_F(LuaHost, CompiledInModulesArePreloaded)
{
    lua_box b;
    EXPECT_EQ(b.eval("return require('cjson').encode({a=1})"), "{\"a\":1}");
    EXPECT_EQ(b.eval("return select(2, require('cjson.safe').decode('{bad'))") != "nil", true);
    EXPECT_EQ(b.eval("return type(require('socket.core').gettime())"), "number");
    EXPECT_EQ(b.eval("return (require('mime.core').b64('hello'))"), "aGVsbG8=");
    EXPECT_EQ(b.eval("return require('lfs').attributes('" + t.str() + "', 'mode')"), "directory");
    EXPECT_EQ(b.eval("return type(require('lsqlcipher').open_memory)"), "function");
    // The module is also a global, and rawequal shows that both names hold the same table.
    EXPECT_EQ(b.eval("return rawequal(cjson, require('cjson'))"), "true");
}

/* LuaSocket's Lua modules come compiled in: found with an empty search
 * path, and working over their C halves. */
TEST_F(LuaHost, LuaSocketModulesAreCompiledIn)
{
    lua_box b;
    // The emptied path stays in force for the later evals on this box, so what they require cannot
    // come from a Lua file on the search path.
    EXPECT_EQ(b.eval("package.path = ''; return package.preload['socket'] ~= nil"), "true");
    EXPECT_EQ(b.eval("return type(require('socket').gettime())"), "number");
    // Gives "function" only when the module has no core field and tcp sits directly on it; a core
    // field would make the result "true".
    EXPECT_EQ(b.eval("return require('socket').core ~= nil or type(require('socket').tcp)"),
              "function");
    EXPECT_EQ(b.eval("return (require('mime').b64('hello'))"), "aGVsbG8=");
    EXPECT_EQ(b.eval("return require('socket.url').escape('a b/c')"), "a%20b%2fc");
    // ltn12.sink.table returns the sink and also its table. The inner parentheses keep only the
    // sink, since pump.all would take a second value as its step function.
    EXPECT_EQ(b.eval("local t = {}; local ltn12 = require('ltn12'); "
                     "ltn12.pump.all(ltn12.source.string('xyz'), (ltn12.sink.table(t))); "
                     "return table.concat(t)"),
              "xyz");
    EXPECT_EQ(b.eval("return type(require('socket.http').request)"), "function");
    EXPECT_EQ(b.eval("return package.searchpath('socket', package.path)"), "nil");
}

/* A native module is never loaded from a file. */
TEST_F(LuaHost, NativeModulesAreNeverLoadedFromFiles)
{
    // The file has to exist so that the search through cpath finds it. The failure then comes from
    // the loading step and not from a missing file, whatever the content.
    write("fake.so", "not a library");
    lua_box b;
    std::string msg = b.eval("package.cpath = '" + t.str() + "/?.so'; return require('fake')");
    EXPECT_NE(msg.find("Dynamic loading not supported"), std::string::npos) << msg;
    EXPECT_EQ(b.eval("return select(2, package.loadlib('" + t.path("fake.so") + "', 'f'))"),
              "Dynamic loading not supported");
}

TEST_F(LuaHost, StrModule)
{
    lua_box b;
    // An empty prefix matches, and a prefix or suffix longer than the text does not. In glob the
    // bar separates alternatives, and both glob and match heed case. Numbers are taken as their
    // text, so 2 is found in 123.
    const struct {
        const char *chunk;
        const char *want;
    } cases[] = {
        {"str.find('abc', 'c')", "true"},
        {"str.find('abc', 'd')", "false"},
        {"str.bwith('abc', '')", "true"},
        {"str.bwith('abc', 'ab')", "true"},
        {"str.bwith('ab', 'abc')", "false"},
        {"str.ewith('a.lua', '.lua')", "true"},
        {"str.ewith('lua', 'a.lua')", "false"},
        {"str.glob('a.lua', '*.lua|*.zip')", "true"},
        {"str.glob('A.LUA', '*.lua')", "false"},
        {"str.match('abc123', '^[a-c]+[0-9]{3}$')", "true"},
        {"str.match('ABC', 'abc')", "false"},
        {"str.find(123, 2)", "true"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(b.eval(std::string("return ") + c.chunk), c.want) << c.chunk;
    // A missing argument or a table raises an error naming its position, where a plain mismatch
    // would return false.
    EXPECT_NE(b.eval("return str.find('abc')").find("bad argument #2"), std::string::npos);
    EXPECT_NE(b.eval("return str.glob({}, 'x')").find("bad argument #1"), std::string::npos);
}

/* str.match refuses a pattern that would take gigabytes to compile: false,
 * the pattern named in the log, and the state stays well within 64 MB. */
TEST_F(LuaHost, StrMatchRefusesCostlyPatterns)
{
    // The lambda answers with a code that tells the failures apart: 1 when a costly pattern was
    // not refused, 2 when the log does not name it, 3 when an ordinary pattern no longer matches.
    int rc = run_within_memory(64, [] {
        log_capture cap;
        lua_box b;
        // The nested counts multiply: 100 * 100 * 100 is a million copies of one letter from a
        // pattern of some twenty characters.
        const std::string pats[] = {"x" + std::string(24, '+'), "((a{100}){100}){100}"};
        for (const auto &p : pats) {
            if (b.eval("return str.match('xxxx', '" + p + "')") != "false")
                return 1;
            if (!cap.has(": regex '" + p + "'"))
                return 2;
        }
        // A plus sign inside brackets is a literal, so patterns holding one are not refused as
        // such.
        return b.eval("return str.match('x+', '^x[+]$')") == "true" ? 0 : 3;
    });
    EXPECT_EQ(rc, 0);
}

TEST(LuaWhere, FourthTracebackLineGivesThePosition)
{
    const struct {
        const char *where;
        const char *file;
        int line;
        const char *func;
    } cases[] = {
        {"stack traceback:\n\t[C]: in ?\n\tx.lua:3: in main\n\tlib/m.lua:12: in function 'm.go'\n\t...",
         "lib/m.lua", 12, "m.go"},
        {"a\nb\nc\n  f.lua:7: in local 'helper'  ", "f.lua", 7, "helper"},
        {"a\nb\nc\nf.lua:9: in main chunk", "f.lua", 9, "__lua__"},
        {"a\nb\nc", "", 0, "__lua__"},
        {"a\nb\nc\nno colons 'fn'", "", 0, "fn"},
        {"", "", 0, "__lua__"},
    };
    for (const auto &c : cases) {
        lua_where w;
        lua_where_parse(c.where, "__lua__", &w);
        EXPECT_STREQ(w.file, c.file) << c.where;
        EXPECT_EQ(w.line, c.line) << c.where;
        EXPECT_STREQ(w.func, c.func) << c.where;
    }
    lua_where w;
    lua_where_parse(NULL, "_", &w);
    EXPECT_STREQ(w.func, "_");
}

/* mlog calls log and return nothing; a crit line from a script does not
 * end the process. */
TEST_F(LuaHost, MlogLogsWithoutEndingTheProcess)
{
    lua_box b;
    // The third argument of trace is the position text: a real traceback in the first call, empty
    // in the last. "alive" comes back only if none of the calls raised an error or ended the
    // process.
    EXPECT_EQ(b.eval("mlog.trace(7, 'luatest', debug.traceback(), 'hello'); "
                     "mlog.hexdump(7, 'luatest', '', 'abc', 'dump: '); "
                     "mlog.trace(2, 'luatest', '', 'crit from a script'); return 'alive'"),
              "alive");
    EXPECT_EQ(b.eval("mlog.set_level(6); return 'ok'"), "ok");
    EXPECT_EQ(b.eval("mlog.init_conf('[log]\\nlevel=dbg\\n'); return 'ok'"), "ok");
    EXPECT_NE(b.eval("mlog.trace('x')").find("bad argument #1"), std::string::npos);
    EXPECT_EQ(b.eval("return type(print2)"), "function");
}

}  // namespace
