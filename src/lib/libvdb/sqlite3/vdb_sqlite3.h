/* vdb_sqlite3: the SQLite half of the database driver, on the bare
 * connection.  The vdb_ front (libvdb.h) only unwraps its handle. */
#ifndef LIBVDB_SQLITE3_VDB_SQLITE3_H
#define LIBVDB_SQLITE3_VDB_SQLITE3_H

#include <stddef.h>
#include <stdint.h>

#include "libpal/string/str_table.h"

struct sqlite3;
struct sqlite3_stmt;

/* vdb_setup: SQLite without memory statistics. 0, or -1 when SQLite has
 * been set up already. */
int vdb_sqlite3_setup(void);

/* Opens path (read only and never creating it when read_only is set, else
 * for reading and writing, created when missing) and, when key is not
 * empty, keys the main database with it; sets the busy timeout to
 * 1000 ms.  NULL on failure, with the reason in why when it is given. */
struct sqlite3 *vdb_sqlite3_open(const char *path, const char *key, int read_only, char *why,
                                 size_t size);

void vdb_sqlite3_close(struct sqlite3 *db);

/* Installs wait(arg, count) as the connection's busy handler. */
void vdb_sqlite3_set_busy(struct sqlite3 *db, int (*wait)(void *arg, int count), void *arg);

/* 1 when the statements ran without error, else 0. */
int vdb_sqlite3_exec(struct sqlite3 *db, const char *sql);

/* As vdb_sqlite3_exec, with everything that would reach a file other
 * than the connection's own refused before it runs (an authorizer for the
 * call): ATTACH and DETACH (VACUUM INTO too), and the file functions and
 * virtual tables of the linked-in extensions (readfile, writefile, fsdir,
 * csv). A refused statement fails with SQLITE_AUTH ("not authorized"). */
int vdb_sqlite3_exec_store(struct sqlite3 *db, const char *sql);

/* The result rows as a new table, or NULL. */
str_table *vdb_sqlite3_query(struct sqlite3 *db, const char *sql);

/* Row callback of vdb_sqlite3_query: adds one row to section "tab1" of the
 * table; 0 to go on, 4 (SQLITE_ABORT) when the row cannot be added. */
int vdb_sqlite3_query_row(void *table, int ncol, char **values, char **names);

/* The connection's last result code mapped to the driver's negative codes;
 * sets errno to the SQLite code. */
int vdb_sqlite3_last_errno(struct sqlite3 *db);

/* The mapping itself, for one SQLite result code (logs unknown codes at the
 * debug level). */
int vdb_sqlite3_map_errno(int code);

const char *vdb_sqlite3_errmsg(struct sqlite3 *db);

/* What the connection's last failure says of its file (the values of
 * vdb_fault, libvdb.h): from SQLite's extended code and the system's
 * error of the failing call. */
int vdb_sqlite3_fault(struct sqlite3 *db);

/* 1 when the main database file was removed or renamed since it was
 * opened (SQLITE_FCNTL_HAS_MOVED), else 0. */
int vdb_sqlite3_moved(struct sqlite3 *db);

/* The main database file's path, or "". */
const char *vdb_sqlite3_file(struct sqlite3 *db);

/* 1 while a transaction is open on db. */
int vdb_sqlite3_in_txn(struct sqlite3 *db);

/* A prepared statement of sql, or NULL (the reason stays on db). */
struct sqlite3_stmt *vdb_sqlite3_prepare(struct sqlite3 *db, const char *sql);

/* Binds n bytes of text to parameter idx without copying them. 1 or 0. */
int vdb_sqlite3_bind_text(struct sqlite3_stmt *st, int idx, const char *text, size_t n);

/* Binds an integer to parameter idx; 1, or 0. */
int vdb_sqlite3_bind_int64(struct sqlite3_stmt *st, int idx, int64_t v);

/* Steps until done, then resets (the bindings stay: the caller binds every
 * parameter before each run); a failure's code and message stay on the
 * connection. 1 or 0. */
int vdb_sqlite3_run(struct sqlite3_stmt *st);

void vdb_sqlite3_finalize(struct sqlite3_stmt *st);

#endif
