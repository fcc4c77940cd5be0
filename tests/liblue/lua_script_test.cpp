/* The Lua filter engine: variables become globals, the verdict for every
 * kind of returned value, compile and run errors, the instruction limit,
 * the owner's interrupt from another thread, and the lsqlcipher binding
 * with an encrypted database. */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include <lua.hpp>

#include "common/tmp_dir.h"
#include "common/wait_until.h"
#include "liblue/liblue.h"
#include "liblue/lua_script/lua_script.h"
#include "libpal/env/malloc.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/value/val_type.h"

namespace {

// These tests load Lua text into a qscript, run it and check the integer verdict together with the
// message left in the result buffer. The fixture opens one engine per test and its run helper
// loads and runs in one go, so scripts within a test share one Lua state and its globals. The
// interrupt tests open engines of their own, because an interrupted one refuses later runs. The
// database tests bring text out by raising it as an error, so there a verdict of -1 is expected
// and the message carries the data.
class LuaFilter : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes before the engine is opened, here and in the interrupt tests, and is called again
        // for each test.
        liblue_init();
        qs = qscript_open(QSCRIPT_LUA);
        ASSERT_NE(qs, nullptr);
    }
    void TearDown() override { qscript_close(qs); }

    int64_t run(const std::string &text)
    {
        err[0] = '\0';
        // Loading answers 0 even for text that does not compile: "return = 1" passes here and
        // gives its syntax error as a -1 from the run.
        EXPECT_EQ(qscript_load_str(qs, text.c_str(), err), 0);
        // Cleared so that a message checked afterwards belongs to this run and not to an earlier
        // one.
        result[0] = '\0';
        return qscript_run(qs, result);
    }

    qscript *qs = nullptr;
    char err[QSCRIPT_ERR_SIZE];
    char result[QSCRIPT_ERR_SIZE];
};

TEST_F(LuaFilter, VerdictOfEveryKindOfResult)
{
    // The last returned value decides: "return 1, '0'" gives 0 and "return 0, true" gives 1.
    // Fractions are cut, so 1.9 gives 1. A string counts by its leading number after blanks, so '
    // 12abc' gives 12 and 'abc' gives 0. 4294967297 is 2^32 + 1, of which the low 32 bits are 1.
    // No value, nil, tables, functions and coroutines give 0.
    const struct {
        const char *text;
        int64_t want;
    } cases[] = {
        {"return 1", 1},
        {"return '7'", 7},
        {"return 1, '0'", 0},
        {"return 1.9", 1},
        {"return -3", -3},
        {"return 4294967297", 1},  // truncated to 32 bits
        {"return ' 12abc'", 12},
        {"return 'abc'", 0},
        {"return true", 1},
        {"return false", 0},
        {"return nil", 0},
        {"return", 0},
        {"local x = 1", 0},
        {"return {}", 0},
        {"return print", 0},
        {"return 0, true", 1},
        {"return coroutine.create(print)", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(run(c.text), c.want) << c.text;
}

TEST_F(LuaFilter, VariablesBecomeGlobals)
{
    qexpr_value level = {VAL_TYPE_U32, {5}, "5"};
    // Lua integers are signed 64-bit, so a value with all bits set arrives as -1.
    qexpr_value big = {VAL_TYPE_U64, {0xFFFFFFFFFFFFFFFFull}, NULL};
    // 0x1FF is 511. Only the low 8 bits belong to the type, so the script sees 255.
    qexpr_value b8 = {VAL_TYPE_U8, {0x1FF}, NULL};
    qexpr_value name = {VAL_TYPE_STR2, {0}, NULL};
    // A double is handed over as its text. The script compares it with the string '2.5', which a
    // Lua number would not equal.
    qexpr_value other = {VAL_TYPE_DOUBLE, {0}, "2.5"};
    // The braces above fill the number member of the union, so the string pointer has to be set
    // separately.
    name.value.str = "host-1";
    qscript_set_var(qs, "level", &level);
    qscript_set_var(qs, "big", &big);
    qscript_set_var(qs, "b8", &b8);
    qscript_set_var(qs, "name", &name);
    qscript_set_var(qs, "other", &other);
    qscript_set_var(qs, NULL, NULL);
    EXPECT_EQ(run("return level > 4 and 1 or 0"), 1);
    // Changed without another qscript_set_var, and the next run sees 4. The engine keeps the
    // pointer and reads the value at each run, so a variable must stay alive for as long as
    // scripts run with it.
    level.value.num = 4;
    EXPECT_EQ(run("return level > 4 and 1 or 0"), 0);
    EXPECT_EQ(run("return big == -1 and b8 == 255 and math.type(b8) == 'integer'"), 1);
    EXPECT_EQ(run("return name == 'host-1' and other == '2.5'"), 1);

    // The list ends at a null pointer. The cast matters because a bare NULL may be passed as an
    // integer through variable arguments.
    qscript_set_vars(qs, "msg", "please drop", (const char *)NULL);
    EXPECT_EQ(run("return (msg:find('drop') and 1) or 0"), 1);
    qscript_set_vars(qs, "msg", "keep", (const char *)NULL);
    EXPECT_EQ(run("return (msg:find('drop') and 1) or 0"), 0);
    /* the state lives on: a global set by one run is seen by the next */
    EXPECT_EQ(run("n = (n or 0) + 1; return n"), 1);
    EXPECT_EQ(run("n = (n or 0) + 1; return n"), 2);
}

TEST_F(LuaFilter, CompileAndRunErrorsGiveMinusOneWithTheMessage)
{
    EXPECT_EQ(run("return = 1"), -1);
    EXPECT_NE(std::string(result).find("unexpected symbol near '='"), std::string::npos) << result;
    EXPECT_EQ(run("error('boom')"), -1);
    EXPECT_NE(std::string(result).find("boom"), std::string::npos) << result;
    // The error value is a table with no text, so the verdict is still -1 but the message stays
    // empty.
    EXPECT_EQ(run("error({})"), -1);
    EXPECT_STREQ(result, "");
    EXPECT_EQ(run("return nil .. 'x'"), -1);
    EXPECT_EQ(run("return 3"), 3);  // the state stays usable
}

/* A runaway script is stopped, and the next run starts a fresh count. */
TEST_F(LuaFilter, RunawayScriptIsStoppedByTheInstructionLimit)
{
    // Small enough to stop the endless loops at once, yet ample for the loop of 1000 rounds below.
    drv_lua_set_max_steps(qscript_get_ctx(qs), 100000);
    EXPECT_EQ(run("while true do end"), -1);
    EXPECT_NE(std::string(result).find("instruction limit exceeded"), std::string::npos) << result;
    // The sum is 1000 * 1001 / 2 = 500500, which 7 divides evenly, so the verdict is 0. A count
    // carried over from the stopped run would give -1.
    EXPECT_EQ(run("local s = 0 for i = 1, 1000 do s = s + i end return s % 7"), 500500 % 7);
    // The table never has more than ten keys, so it is the number of steps that ends this run and
    // not memory.
    EXPECT_EQ(run("local t = {} for i = 1, 1e9 do t[i % 10] = i end"), -1);
    /* catching the error does not let the script go on */
    EXPECT_EQ(run("while true do pcall(function() while true do end end) end"), -1);
    EXPECT_NE(std::string(result).find("instruction limit exceeded"), std::string::npos) << result;
    // The loop runs on the coroutine's own Lua thread, so the limit has to hold there as well as
    // on the main one.
    EXPECT_EQ(run("coroutine.wrap(function() while true do end end)()"), -1);
    EXPECT_EQ(run("return 9"), 9);
}

// Written on the thread that runs the script and read on the test's thread, hence atomic.
std::atomic<int> g_lua_entered;

int lua_entered(lua_State *)
{
    // Tells the test that the script is executing. The 0 returned below means no results for Lua.
    g_lua_entered = 1;
    return 0;
}

/* The owner's interrupt from another thread ends a run that no limit
 * would end soon (the limit out of reach), however the script holds on:
 * a plain loop, a loop that catches every error, a loop in a coroutine.
 * Every later run gives QSCRIPT_INTERRUPTED without running. */
TEST(LuaFilterInterrupt, AnotherThreadEndsARunThatWouldNotEnd)
{
    const char *cases[] = {
        "entered() while true do end",
        "entered() while true do pcall(function() while true do end end) end",
        "entered() coroutine.wrap(function() while true do end end)()",
    };
    liblue_init();
    for (const char *script : cases) {
        qscript *qs = qscript_open(QSCRIPT_LUA);
        ASSERT_NE(qs, nullptr);
        drv_lua_ctx *c = (drv_lua_ctx *)qscript_get_ctx(qs);
        // Puts the step limit out of reach, so only the interrupt can end these loops.
        drv_lua_set_max_steps(c, UINT64_MAX / 2);
        // Done before the run's thread starts, since a Lua state must not be used by two threads
        // at once.
        lua_register(c->L, "entered", lua_entered);
        char err[QSCRIPT_ERR_SIZE] = "", result[QSCRIPT_ERR_SIZE] = "";
        ASSERT_EQ(qscript_load_str(qs, script, err), 0);
        // Reset for each script; a 1 left from the previous one would let the wait below pass
        // before this script had begun.
        g_lua_entered = 0;
        std::atomic<int64_t> got{0};
        std::thread run([&] { got = qscript_run(qs, result); });
        // An interrupt sent before the script began would only show that a later run is refused,
        // not that a running loop is broken.
        EXPECT_TRUE(wait_until([] { return g_lua_entered == 1; })) << script;
        qscript_interrupt(qs);
        // result is written by the other thread and may be read only after the join. The join
        // returns only once the script has ended.
        run.join();
        EXPECT_EQ(got, QSCRIPT_INTERRUPTED) << script;
        EXPECT_STREQ(result, "interrupted") << script;
        // Cleared so that the 0 checked below proves the second run never reached the script's
        // first call.
        g_lua_entered = 0;
        EXPECT_EQ(qscript_run(qs, result), QSCRIPT_INTERRUPTED) << script;
        EXPECT_EQ(g_lua_entered, 0) << script;
        qscript_close(qs);
    }
}

/* A bound set ahead (the stop's): runs give their verdicts until it
 * comes, and a run that would not end is ended by it on its own thread. */
TEST(LuaFilterInterrupt, ABoundSetAheadEndsTheRunOnItsOwnThread)
{
    liblue_init();
    char err[QSCRIPT_ERR_SIZE] = "", result[QSCRIPT_ERR_SIZE] = "";
    qscript *later = qscript_open(QSCRIPT_LUA), *soon = qscript_open(QSCRIPT_LUA);
    ASSERT_NE(later, nullptr);
    ASSERT_NE(soon, nullptr);
    // So far ahead that it does not come during the test; a pending bound must not disturb a
    // normal verdict.
    qscript_interrupt_after(later, 600000);
    ASSERT_EQ(qscript_load_str(later, "return 4", err), 0);
    EXPECT_EQ(qscript_run(later, result), 4);
    drv_lua_set_max_steps(qscript_get_ctx(soon), UINT64_MAX / 2);
    ASSERT_EQ(qscript_load_str(soon, "while true do end", err), 0);
    qscript_interrupt_after(soon, 10);
    // Asks for a much later end than the call before. If it replaced the first bound, the endless
    // script would keep this thread busy far longer.
    qscript_interrupt_after(soon, 600000); /* the earlier bound stays */
    EXPECT_EQ(qscript_run(soon, result), QSCRIPT_INTERRUPTED);
    qscript_close(later);
    qscript_close(soon);
}

TEST_F(LuaFilter, LoadFileAndSource)
{
    tmp_dir t;
    ASSERT_TRUE(t.write("f.lua", "return 5\n"));
    EXPECT_EQ(qscript_load(qs, t.path("f.lua").c_str(), err), 0);
    EXPECT_TRUE(qscript_is_loaded(qs));
    // The source comes back as a separate allocation that the caller owns and releases with
    // os_free.
    char *src = qscript_get_source(qs);
    ASSERT_NE(src, nullptr);
    EXPECT_STREQ(src, "return 5\n");
    os_free(src);
    EXPECT_EQ(qscript_run(qs, result), 5);
    // A failed load does not fall back to the script loaded before: the engine then counts as
    // having none.
    EXPECT_NE(qscript_load(qs, t.path("none.lua").c_str(), err), 0);
    EXPECT_FALSE(qscript_is_loaded(qs));
}

/* A script keys, writes, closes, reopens and reads an encrypted database;
 * without the key, or with another, the file cannot be read. */
TEST_F(LuaFilter, LsqlcipherKeyedDatabaseRoundTrip)
{
    tmp_dir t;
    std::string db = t.path("enc.db");
    // Passing the path as a global avoids quoting it inside the script. It stays set for the later
    // scripts of this test, which open the same file.
    qscript_set_vars(qs, "dbpath", db.c_str(), (const char *)NULL);
    // The key is given right after each open, before the first statement, as SQLCipher needs it to
    // read any page. nrows yields rows by column name, rows by position, and urows as separate
    // values. The exec callback returns 0 to go on. The final error has level 0, so no position is
    // put before the text.
    const char *script = R"(
        local sqlite3 = require('lsqlcipher')
        local db = assert(sqlite3.open(dbpath))
        assert(db:key('s3cret') == sqlite3.OK)
        assert(db:exec('CREATE TABLE t(id INTEGER PRIMARY KEY, name TEXT, v REAL, n)') == sqlite3.OK)
        local st = assert(db:prepare('INSERT INTO t(name, v, n) VALUES(?, ?, ?)'))
        for i = 1, 3 do
            assert(st:bind_values('row' .. i, i + 0.5, nil) == sqlite3.OK)
            assert(st:step() == sqlite3.DONE)
            assert(st:reset() == sqlite3.OK)
        end
        assert(st:finalize() == sqlite3.OK)
        assert(db:last_insert_rowid() == 3 and db:changes() == 1)
        assert(db:close() == sqlite3.OK and not db:isopen())

        db = assert(sqlite3.open(dbpath))
        assert(db:key('s3cret', 'main') == sqlite3.OK)
        local names = {}
        for r in db:nrows('SELECT * FROM t ORDER BY id') do names[#names + 1] = r.name .. ':' .. r.v end
        local sum = 0
        for id, name in db:urows('SELECT id, name FROM t') do sum = sum + id end
        local first
        for r in db:rows('SELECT name, n FROM t WHERE id = 1') do first = r[1] .. tostring(r[2]) end
        local seen = {}
        assert(db:exec('SELECT id, name FROM t', function(u, n, vals, cols)
            seen[#seen + 1] = u .. n .. cols[2] .. '=' .. vals[2]
            return 0
        end, 'u') == sqlite3.OK)
        local q = db:prepare('SELECT count(*) AS c FROM t')
        assert(q:step() == sqlite3.ROW)
        local c = q:get_named_values().c .. '/' .. q:get_values()[1] .. '/' .. q:get_value(0)
        q:finalize()
        assert(db:rekey('other') == sqlite3.OK)
        db:close()
        error(table.concat(names, ',') .. ';' .. sum .. ';' .. first .. ';' .. table.concat(seen, ',') .. ';' .. c, 0)
    )";
    // The script ends in an error even when all went well, so -1 alone proves nothing. A failed
    // assert shows only as a different text in the next check.
    EXPECT_EQ(run(script), -1);
    // In order: each name with i + 0.5; the ids 1 + 2 + 3 = 6; the first row with its NULL read as
    // nil; for each row the user value u, the column count 2 and the second column; and the count
    // of 3 through three accessors. get_value counts columns from 0, get_values from 1.
    EXPECT_STREQ(result, "row1:1.5,row2:2.5,row3:3.5;6;row1nil;u2name=row1,u2name=row2,u2name=row3;3/3/3");
    /* read the results through a script that errors with its text */
    ASSERT_EQ(qscript_load_str(qs,
                               "local sqlite3 = require('lsqlcipher')\n"
                               "local db = sqlite3.open(dbpath)\n"
                               "db:key('other')\n"
                               "local out = {}\n"
                               "for r in db:nrows('SELECT name, v FROM t ORDER BY id') do out[#out+1] = r.name .. ':' .. r.v end\n"
                               "db:close()\n"
                               "error(table.concat(out, ','), 0)",
                               err),
              0);
    // Reading with 'other' shows that the rekey reached the file and kept the rows.
    EXPECT_EQ(qscript_run(qs, result), -1);
    EXPECT_STREQ(result, "row1:1.5,row2:2.5,row3:3.5");

    /* without the key, and with the old one, the file is no database */
    for (const char *key : {"", "s3cret"}) {
        std::string s = std::string("local sqlite3 = require('lsqlcipher')\n"
                                    "local db = sqlite3.open(dbpath)\n") +
                        (key[0] ? std::string("db:key('") + key + "')\n" : "") +
                        "local rc = db:exec('SELECT * FROM t')\n"
                        "local code = db:errcode()\n"
                        "db:close()\n"
                        "return rc == sqlite3.NOTADB and code == sqlite3.NOTADB and 1 or 0";
        EXPECT_EQ(run(s), 1) << key << " " << result;
    }
}

/* stmt:bind sets one parameter by position with any value kind a script
 * has; a position the statement lacks answers RANGE, a table raises. */
TEST_F(LuaFilter, LsqlcipherBindsOneParameter)
{
    // The statement has six parameters, so positions 7, 0 and -1 answer 25, the RANGE code, and
    // the others 0. A missing value and nil both bind NULL, true is stored as 1, and the integer 7
    // does not turn into a float.
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db = s.open_memory();"
                  "local st = db:prepare('SELECT ?, ?, ?, ?, typeof(?), ?');"
                  "local rc = {st:bind(1, 't'), st:bind(2, 7), st:bind(3, 2.5), st:bind(4, true),"
                  "            st:bind(5), st:bind(6, nil), st:bind(7, 'x'), st:bind(0, 'x'), st:bind(-1)};"
                  "assert(st:step() == s.ROW);"
                  "local v = st:get_values();"
                  "error(table.concat(rc, ',') .. ';' .. v[1] .. '|' .. math.type(v[2]) .. v[2] .. '|' .."
                  "      v[3] .. '|' .. v[4] .. '|' .. v[5] .. '|' .. tostring(v[6]), 0)"),
              -1);
    EXPECT_STREQ(result, "0,0,0,0,0,0,25,25,25;t|integer7|2.5|1|null|nil");
    // A table has no SQL counterpart and raises an error, while a wrong position only returns a
    // code.
    EXPECT_EQ(run("local db = require('lsqlcipher').open_memory(); db:prepare('SELECT ?'):bind(1, {})"), -1);
    EXPECT_NE(std::string(result).find("incorrect type to bind"), std::string::npos) << result;
}

TEST_F(LuaFilter, LsqlcipherErrors)
{
    // The number is refused and not turned into text, which Lua would otherwise do for a string
    // argument.
    EXPECT_EQ(run("local db = require('lsqlcipher').open_memory(); db:key(123)"), -1);
    EXPECT_NE(std::string(result).find("key is not a string"), std::string::npos) << result;
    // prepare reports bad SQL by returning nil, a code and a message, so the script can go on and
    // judge them itself.
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db = s.open_memory();"
                  "local st, code, msg = db:prepare('SELEC 1');"
                  "return st == nil and code == s.ERROR and msg:find('syntax') and 1 or 0"),
              1);
    // rows has no code to hand back inside a for loop, so bad SQL raises an error and ends the
    // run.
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db = s.open_memory();"
                  "for r in db:rows('SELECT * FROM nope') do end"),
              -1);
    EXPECT_NE(std::string(result).find("no such table: nope"), std::string::npos) << result;
    // CREATE and INSERT yield no rows, so the callback is first called for the SELECT. Its nonzero
    // return stops exec, which then answers ABORT.
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db = s.open_memory();"
                  "return db:exec('CREATE TABLE a(x); INSERT INTO a VALUES(1),(2);"
                  "SELECT x FROM a', function() return 1 end) == s.ABORT and 1 or 0"),
              1);
    // An error raised in the callback passes through exec and ends the run. Level 0 keeps its text
    // free of a position, so it can be compared exactly.
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db = s.open_memory();"
                  "db:exec('SELECT 1', function() error('in callback', 0) end)"),
              -1);
    EXPECT_STREQ(result, "in callback");
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db = s.open_memory(); db:close(); db:exec('SELECT 1')"),
              -1);
    EXPECT_NE(std::string(result).find("closed sqlite database"), std::string::npos) << result;
    // A failed open returns nil and a code and does not raise; the parent directory is missing, so
    // the file cannot be created either.
    EXPECT_EQ(run("local s = require('lsqlcipher'); local db, code = s.open('/nonexistent-dir/x/y.db');"
                  "return db == nil and code == s.CANTOPEN and 1 or 0"),
              1);
}

}  // namespace
