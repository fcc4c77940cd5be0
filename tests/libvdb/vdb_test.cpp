// Tests of the database driver on temporary databases: results as tables,
// the error mapping (with real busy, read-only, full and not-a-database
// conditions) and keyed databases.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "common/log_capture.h"
#include "common/tmp_dir.h"
#include "libpal/env/malloc.h"
#include "libvdb/libvdb.h"
#include "libvdb/sqlite3/vdb_sqlite3.h"
#include "libpal/string/str_url.h"

namespace {

class vdb_fixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir_.str().empty()); }
    std::string path(const char *name) const { return dir_.path(name); }
    std::string header(const char *name) const
    {
        std::ifstream f(path(name), std::ios::binary);
        char b[16] = {0};
        f.read(b, 16);
        return std::string(b, 16);
    }
    tmp_dir dir_;
};

const std::string plain_header("SQLite format 3\0", 16);

TEST_F(vdb_fixture, QueryGivesATextTable)
{
    vdb_handle *h = vdb_open(path("a.db").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vdb_exec(h, "CREATE TABLE t(a, b, c); INSERT INTO t VALUES(1, NULL, 'x');"
                          "INSERT INTO t VALUES(2.5, 'y', NULL)"),
              1);
    str_table *t = vdb_query(h, "SELECT a, b, c FROM t ORDER BY a");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(str_table_rows(t, "tab1"), 2);
    EXPECT_EQ(str_table_cols(t, "tab1"), 3);
    // A NULL column is an empty cell: the columns after it keep their places.
    EXPECT_STREQ(str_table_get(t, "tab1", 0, 0), "1");
    EXPECT_STREQ(str_table_get(t, "tab1", 0, 1), "");
    EXPECT_STREQ(str_table_get(t, "tab1", 0, 2), "x");
    EXPECT_STREQ(str_table_get(t, "tab1", 1, 0), "2.5");
    EXPECT_STREQ(str_table_get(t, "tab1", 1, 1), "y");
    EXPECT_STREQ(str_table_get(t, "tab1", 1, 2), "");
    str_table_free(t);

    t = vdb_query(h, "SELECT * FROM t WHERE a > 100");
    ASSERT_NE(t, nullptr);  // no rows: an empty table, not NULL
    EXPECT_EQ(str_table_rows(t, "tab1"), -1);
    str_table_free(t);

    EXPECT_EQ(vdb_query(h, "SELEC nonsense"), nullptr);
    EXPECT_EQ(vdb_errno(h), -1);
    EXPECT_EQ(errno, 1);  // SQLITE_ERROR
    EXPECT_NE(strstr(vdb_errmsg(h), "syntax error"), nullptr);
    vdb_close(h);
    vdb_close(NULL);
}

TEST_F(vdb_fixture, ExecRunsStatementsUpToTheFailingOne)
{
    vdb_handle *h = vdb_open(path("a.db").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(vdb_exec(h, "CREATE TABLE a(x); INSERT INTO nope VALUES(1)"), 0);
    EXPECT_STREQ(vdb_errmsg(h), "no such table: nope");
    EXPECT_EQ(vdb_errno(h), -1);
    str_table *t = vdb_query(h, "SELECT count(*) FROM sqlite_master WHERE name='a'");
    ASSERT_NE(t, nullptr);
    EXPECT_STREQ(str_table_get(t, "tab1", 0, 0), "1");
    str_table_free(t);

    // Result code 0 is not in the table: -1, with a debug line.
    log_capture log;
    EXPECT_EQ(vdb_exec(h, "SELECT 1"), 1);
    EXPECT_EQ(vdb_errno(h), -1);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(log.has("unknown errno: 0"));
    vdb_close(h);
}

TEST(vdb, ErrorMappingTable)
{
    struct {
        int code, want;
    } cases[] = {{1, -1},   {2, -1},    {3, -5},    {23, -5},  {5, -11},   {6, -11}, {13, -11},
                 {8, -10},  {26, -4},   {0, -1},    {4, -1},   {11, -1},   {100, -1}, {261, -11},
                 {264, -10}};
    log_capture log;
    for (const auto &c : cases)
        EXPECT_EQ(vdb_sqlite3_map_errno(c.code), c.want) << c.code;
    EXPECT_TRUE(log.has("unknown errno: 4"));
}

TEST_F(vdb_fixture, LockedByAnotherConnectionIsBusy)
{
    std::string db = path("lock.db");
    vdb_handle *a = vdb_open(db.c_str());
    vdb_handle *b = vdb_open(db.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(vdb_exec(a, "CREATE TABLE t(x)"), 1);
    ASSERT_EQ(vdb_exec(b, "BEGIN EXCLUSIVE; INSERT INTO t VALUES(1)"), 1);
    // Waits out the 1000 ms busy timeout, then fails.
    EXPECT_EQ(vdb_query(a, "SELECT * FROM t"), nullptr);
    EXPECT_EQ(vdb_errno(a), -11);
    EXPECT_EQ(errno, 5);  // SQLITE_BUSY
    ASSERT_EQ(vdb_exec(b, "COMMIT"), 1);
    str_table *t = vdb_query(a, "SELECT * FROM t");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(str_table_rows(t, "tab1"), 1);
    str_table_free(t);
    vdb_close(b);
    vdb_close(a);
}

TEST_F(vdb_fixture, ReadOnlyAndFull)
{
    vdb_handle *h = vdb_open(path("ro.db").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vdb_exec(h, "CREATE TABLE t(x)"), 1);
    ASSERT_EQ(vdb_exec(h, "PRAGMA query_only=1"), 1);
    EXPECT_EQ(vdb_exec(h, "INSERT INTO t VALUES(1)"), 0);
    EXPECT_EQ(vdb_errno(h), -10);
    EXPECT_EQ(vdb_store_fault(h), VDB_FAULT_READONLY);
    ASSERT_EQ(vdb_exec(h, "PRAGMA query_only=0"), 1);

    // A database at its page limit is full.
    str_table *t = vdb_query(h, "PRAGMA page_count");
    ASSERT_NE(t, nullptr);
    std::string limit = std::string("PRAGMA max_page_count=") + str_table_get(t, "tab1", 0, 0);
    str_table_free(t);
    ASSERT_EQ(vdb_exec(h, limit.c_str()), 1);
    EXPECT_EQ(vdb_exec(h, "INSERT INTO t VALUES(zeroblob(100000))"), 0);
    EXPECT_EQ(vdb_errno(h), -11);
    EXPECT_EQ(errno, 13);  // SQLITE_FULL
    EXPECT_EQ(vdb_store_fault(h), VDB_FAULT_FULL);
    // a statement's own fault says nothing of the store
    EXPECT_EQ(vdb_exec(h, "INSERT INTO nosuch VALUES(1)"), 0);
    EXPECT_EQ(vdb_store_fault(h), VDB_FAULT_NONE);
    vdb_close(h);
}

// The file a connection has open, removed or renamed under it (plain and
// keyed alike), and a transaction left open.
TEST_F(vdb_fixture, AStoreRemovedOrMovedIsToldAndSoIsAnOpenTransaction)
{
    const struct {
        const char *query;
        bool rename;
    } cases[] = {{"", false}, {"", true}, {"?key=k", false}, {"?key=k", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.query) + (c.rename ? " renamed" : " removed"));
        std::string db = path("m.db");
        vdb_handle *h = vdb_open((db + c.query).c_str());
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(vdb_exec(h, "CREATE TABLE IF NOT EXISTS t(x)"), 1);
        EXPECT_EQ(vdb_file(h), db);
        EXPECT_EQ(vdb_store_moved(h), 0);
        EXPECT_EQ(vdb_in_txn(h), 0);
        ASSERT_EQ(vdb_exec(h, "BEGIN; INSERT INTO t VALUES(1)"), 1);
        EXPECT_EQ(vdb_in_txn(h), 1);
        ASSERT_EQ(vdb_exec(h, "COMMIT"), 1);
        EXPECT_EQ(vdb_in_txn(h), 0);
        if (c.rename)
            ASSERT_EQ(rename(db.c_str(), path("m.db.1").c_str()), 0);
        else
            ASSERT_EQ(unlink(db.c_str()), 0);
        EXPECT_EQ(vdb_store_moved(h), 1);
        vdb_close(h);
        unlink(path("m.db.1").c_str());
    }
}

TEST_F(vdb_fixture, GarbageFileIsNotADatabase)
{
    {
        std::ofstream f(path("junk.db"), std::ios::binary);
        for (int i = 0; i < 4096; i++)
            f.put((char)(i * 37 + 11));
    }
    vdb_handle *h = vdb_open(path("junk.db").c_str());
    ASSERT_NE(h, nullptr);  // the open itself succeeds
    EXPECT_EQ(vdb_query(h, "SELECT count(*) FROM sqlite_master"), nullptr);
    EXPECT_EQ(vdb_errno(h), -4);
    EXPECT_EQ(errno, 26);  // SQLITE_NOTADB
    vdb_close(h);
}

TEST_F(vdb_fixture, KeyedDatabaseRoundTrip)
{
    std::string db = path("k.db");
    vdb_handle *h = vdb_open((db + "?key=s%3Dcret").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vdb_exec(h, "CREATE TABLE t(x); INSERT INTO t VALUES('hidden')"), 1);
    vdb_close(h);
    EXPECT_NE(header("k.db"), plain_header);

    struct {
        const char *query;
        bool readable;
    } opens[] = {{"?key=s%3Dcret", true}, {"?a=1&key=s=cret", true}, {"", false},
                 {"?key=", false},         {"?key=wrong", false},     {"?key=s%3Dcre", false}};
    for (const auto &o : opens) {
        SCOPED_TRACE(o.query);
        h = vdb_open((db + o.query).c_str());
        ASSERT_NE(h, nullptr);  // a wrong key only shows at the first statement
        str_table *t = vdb_query(h, "SELECT x FROM t");
        if (o.readable) {
            ASSERT_NE(t, nullptr);
            EXPECT_STREQ(str_table_get(t, "tab1", 0, 0), "hidden");
            str_table_free(t);
        } else {
            EXPECT_EQ(t, nullptr);
            EXPECT_EQ(vdb_errno(h), -4);
        }
        vdb_close(h);
    }

    // An empty key leaves a new database in plain text.
    h = vdb_open((path("p.db") + "?key=").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vdb_exec(h, "CREATE TABLE t(x)"), 1);
    vdb_close(h);
    EXPECT_EQ(header("p.db"), plain_header);
}

TEST_F(vdb_fixture, UnopenableLocations)
{
    log_capture log;
    uint64_t before;
    {
        os_malloc_stat st;
        os_malloc_stat_get(&st);
        before = st.malloc_count;
    }
    EXPECT_EQ(vdb_open(NULL), nullptr);
    EXPECT_EQ(vdb_open(path("missing/dir/a.db").c_str()), nullptr);
    EXPECT_EQ(vdb_open("?key=abc"), nullptr);  // no path
    std::string longpath = "/" + std::string(URL_PART_SIZE, 'p');
    EXPECT_EQ(vdb_open(longpath.c_str()), nullptr);
    std::string longurl = path("a.db") + "?pad=" + std::string(9000, 'p');
    EXPECT_EQ(vdb_open(longurl.c_str()), nullptr);
    // A key too long for the driver is refused, never read as "no key".
    std::string longkey = path("b.db") + "?key=" + std::string(5000, 'k');
    EXPECT_EQ(vdb_open(longkey.c_str()), nullptr);
    EXPECT_TRUE(log.has("key too long"));
    EXPECT_NE(access(path("b.db").c_str(), F_OK), 0);
    os_malloc_stat st;
    os_malloc_stat_get(&st);
    EXPECT_EQ(st.malloc_count, before);
}

// SQL run with vdb_exec_store never reaches another file: attaching,
// detaching, VACUUM INTO and the file functions and tables of the
// linked-in extensions are refused however they are written, nothing of
// them runs and no file appears; statements on the store itself still run,
// and the handle's own SQL is not limited afterwards.
TEST_F(vdb_fixture, StoreOnlySqlRefusesOtherFiles)
{
    vdb_handle *h = vdb_open(path("s.db").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(vdb_exec(h, "CREATE TABLE t(x); INSERT INTO t VALUES('kept')"), 1);
    ASSERT_TRUE(dir_.write("victim.csv", "a,b\n1,2\n"));
    const std::string other = path("other.db");
    const std::string out = path("out.bin");
    const std::string csv = path("victim.csv");
    const std::string refused[] = {
        "ATTACH DATABASE '" + other + "' AS x",
        "attach '" + other + "' as x",
        "  AtTaCh /* c */ DATABASE '" + other + "' AS x",
        "-- note\nATTACH '" + other + "' AS x",
        "SELECT 1; ATTACH '" + other + "' AS x",
        "ATTACH 'file:" + other + "?mode=rwc' AS x",
        "ATTACH ':memory:' AS m",
        "DETACH DATABASE main",
        "detach x",
        "VACUUM INTO '" + other + "'",
        "vacuum main into '" + other + "'",
        "SELECT writefile('" + out + "', 'data')",
        "SELECT WriteFile('" + out + "', 'data')",
        "INSERT INTO t SELECT readfile('" + csv + "')",
        "INSERT INTO t SELECT name FROM fsdir('" + dir_.str() + "')",
        "CREATE VIRTUAL TABLE temp.c USING csv(filename='" + csv + "')",
        "create virtual table c2 using CSV(filename='" + csv + "')",
    };
    for (const auto &sql : refused) {
        EXPECT_EQ(vdb_exec_store(h, sql.c_str()), 0) << sql;
        // SQLite's refusal texts: "not authorized", "not authorized to use
        // function: %s", "access to %s.%s is prohibited", and "authorization
        // denied" for the copy that VACUUM INTO attaches.
        std::string msg = vdb_errmsg(h);
        EXPECT_TRUE(msg.find("not authorized") != std::string::npos ||
                    msg.find("is prohibited") != std::string::npos ||
                    msg == "authorization denied")
            << sql << ": " << msg;
        EXPECT_NE(access(other.c_str(), F_OK), 0) << sql;
        EXPECT_NE(access(out.c_str(), F_OK), 0) << sql;
    }
    str_table *rows = vdb_query(h, "SELECT x FROM t");
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(str_table_rows(rows, "tab1"), 1);
    EXPECT_STREQ(str_table_get(rows, "tab1", 0, 0), "kept");
    str_table_free(rows);
    rows = vdb_query(h, "SELECT count(*) FROM pragma_database_list WHERE name NOT IN ('main', 'temp')");
    ASSERT_NE(rows, nullptr);
    EXPECT_STREQ(str_table_get(rows, "tab1", 0, 0), "0");
    str_table_free(rows);

    // A plain VACUUM copies through a nameless temporary database, which
    // is no other file: it runs.
    EXPECT_EQ(vdb_exec_store(h, "CREATE TABLE u(y); INSERT INTO u SELECT x FROM t;"
                                "PRAGMA user_version=3; VACUUM; DELETE FROM u"),
              1)
        << vdb_errmsg(h);
    EXPECT_EQ(vdb_exec_store(h, "INSERT INTO u VALUES(lower('A')); UPDATE t SET x='k2'"), 1)
        << vdb_errmsg(h);
    EXPECT_EQ(vdb_exec(h, "ATTACH ':memory:' AS m; DETACH m"), 1) << vdb_errmsg(h);
    vdb_close(h);
}

}  // namespace
