// The bundled SQLite must carry the Multiple Ciphers codec with chacha20 as
// its default cipher: a keyed database is unreadable without its key.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// Runs only the first step of sql and gives column 0 as text. The result is empty for an SQL NULL,
// for no row and for an error, so a caller that must tell these apart passes rc_out: it gets
// SQLITE_OK when a row came, otherwise the code of the failed prepare or of the step (SQLITE_DONE
// when there is no row).
std::string scalar(sqlite3* db, const char* sql, int* rc_out = nullptr) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
      rc = SQLITE_OK;
    }
  }
  sqlite3_finalize(st);
  if (rc_out) *rc_out = rc;
  return out;
}

// mkstemp claims a unique name, then the empty file is removed again, so that SQLite creates the
// database itself.
struct TempDb {
  std::string path;
  TempDb() {
    char tmpl[] = "/tmp/zlx_sqlite_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    unlink(tmpl);
    path = tmpl;
  }
  ~TempDb() { unlink(path.c_str()); }
};

}  // namespace

TEST(Sqlite3mc, KeyedDatabaseNeedsItsKey) {
  TempDb f;
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(f.path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_key(db, "k", 1));
  ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE t(a TEXT); INSERT INTO t VALUES('row');",
                                    nullptr, nullptr, nullptr));
  // No cipher was chosen before the key was set, so the answer is the built-in default.
  EXPECT_EQ("chacha20", scalar(db, "PRAGMA cipher"));
  sqlite3_close(db);

  FILE* fp = fopen(f.path.c_str(), "rb");
  ASSERT_NE(nullptr, fp);
  char head[16] = {};
  ASSERT_EQ(16u, fread(head, 1, 16, fp));
  fclose(fp);
  // An unencrypted database begins with this text in clear.
  EXPECT_NE(0, memcmp(head, "SQLite format 3", 15));

  ASSERT_EQ(SQLITE_OK, sqlite3_open(f.path.c_str(), &db));
  ASSERT_EQ(SQLITE_OK, sqlite3_key(db, "k", 1));
  EXPECT_EQ("row", scalar(db, "SELECT a FROM t"));
  sqlite3_close(db);

  ASSERT_EQ(SQLITE_OK, sqlite3_open(f.path.c_str(), &db));
  // Setting a key does not test it against the file; a wrong one shows only when the first page is
  // read, in the query below.
  sqlite3_key(db, "wrong", 5);
  int rc = 0;
  scalar(db, "SELECT count(*) FROM sqlite_master", &rc);
  EXPECT_EQ(SQLITE_NOTADB, rc);
  sqlite3_close(db);
}

TEST(Sqlite3mc, SessionExtensionIsBuiltIn) {
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(":memory:", &db));
  EXPECT_EQ("1", scalar(db, "SELECT sqlite_compileoption_used('ENABLE_SESSION')"));
  EXPECT_EQ("SQLite3 Multiple Ciphers 1.8.4", scalar(db, "SELECT sqlite3mc_version()"));
  sqlite3_close(db);
}
