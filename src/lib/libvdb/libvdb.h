/* libvdb: the daemon's way to its record databases.
 *
 * A database is named by a URL whose path is the database file and whose
 * query may carry the encryption key ("/data/log.db?key=secret").  The
 * driver opens it with SQLite (with the Multiple Ciphers codec, chacha20 by
 * default), runs SQL with or without a result table, and maps SQLite's
 * result codes to the negative errno-style codes that callers base their
 * retry policy on:
 *
 *   ERROR, INTERNAL -1; PERM, AUTH -EIO (-5); BUSY, LOCKED, FULL -EAGAIN
 *   (-11); READONLY -ECHILD (-10); NOTADB -EINTR (-4); anything else -1.
 *
 * A key that SQLite does not take fails the open; a wrong or missing key
 * does not: the first statement that reads the file fails and vdb_errno
 * gives -4.  A statement that meets another connection's lock retries
 * before it fails: for up to 1000 ms after the open, for the bound that
 * vdb_set_busy gives once it is called (the database writer's statements
 * wait 20 ms).
 *
 * The driver holds no lock, and neither does SQLite on a handle's behalf:
 * a handle and its statements are used by one thread at a time (callers
 * that share one serialise their calls).  vdb_exec and vdb_query never
 * log: callers log vdb_errmsg. */
#ifndef LIBVDB_LIBVDB_H
#define LIBVDB_LIBVDB_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "libpal/string/str_table.h"

struct sqlite3;
struct sqlite3_stmt;

typedef struct vdb_handle {
    struct sqlite3 *db;
    uint32_t busy_ms;                      /* vdb_set_busy's bound */
    int64_t busy_from_us;                  /* when the current wait began */
    std::atomic<uint64_t> *busy_waited_us; /* vdb_set_busy's counter, or NULL */
} vdb_handle;

/* A prepared statement of one handle, run many times with new values. */
typedef struct vdb_stmt {
    struct sqlite3_stmt *st;
} vdb_stmt;

/* Once per process, before any database is opened (here, by the record
 * lists or by scripts): SQLite keeps no memory statistics. With them every
 * SQLite allocation of every connection takes one process-wide lock, so a
 * query waits for any thread inside an allocation, the low-priority
 * readers of the record lists among them. 0, or -1 when SQLite is in use
 * already (nothing changes then). */
int vdb_setup(void);

/* Opens (creating when missing) the database file named by the URL's path
 * (at most 4095 characters); a non-empty "key" parameter keys the
 * connection, and the driver's copy of the key is wiped after use.  NULL
 * when the URL has no usable path or key, or SQLite cannot open the file,
 * with the reason in why (size bytes, when why is given) as vdb_open_read
 * gives it. */
vdb_handle *vdb_open(const char *url, char *why = NULL, size_t size = 0);

/* As vdb_open for a reader: the file is opened read only and never
 * created; path, when not NULL, names it in place of the URL's path (the
 * key still comes from the URL).  A key that is too long or that SQLite
 * does not take fails the open.  NULL on failure, with the reason in why
 * (size bytes, when why is given): SQLite's message (with the system's
 * error text in parentheses when a system call failed), "key too long" or
 * "key refused: " and SQLite's message. */
vdb_handle *vdb_open_read(const char *url, const char *path, char *why, size_t size);

/* Closes the connection and frees the handle; NULL is ignored. */
void vdb_close(vdb_handle *h);

/* Waits up to ms for another connection's lock before a statement gives
 * up with BUSY (-EAGAIN), in sleeps of at most 5 ms, in place of the
 * open's 1000 ms (a later "PRAGMA busy_timeout" replaces it again). When
 * waited_us is given, every sleep adds the microseconds it took to it, so
 * another thread can tell how long the connection was held up by other
 * connections' locks. 1, or 0 for a NULL handle. */
int vdb_set_busy(vdb_handle *h, uint32_t ms, std::atomic<uint64_t> *waited_us);

/* Runs one or more statements without a result; 1 when all ran, else 0
 * (statements before the failing one keep their effect). */
int vdb_exec(vdb_handle *h, const char *sql);

/* As vdb_exec for SQL from an operator: statements that would reach a
 * file other than the database itself (ATTACH, DETACH, VACUUM INTO, the
 * file functions and tables of the linked-in extensions) are refused as
 * SQLite's "not authorized" (vdb_errno -5) and nothing of them runs. */
int vdb_exec_store(vdb_handle *h, const char *sql);

/* Runs a query into a new table "sqlite_tab" whose section "tab1" holds one
 * row per result row, each cell the column's text ("" for SQL NULL, so
 * columns keep their places).  A query without rows gives a table without
 * sections.  NULL when the statement fails.  Free with str_table_free. */
str_table *vdb_query(vdb_handle *h, const char *sql);

/* Prepares one statement with "?" parameters.  NULL when it does not
 * compile or memory runs out; vdb_errno and vdb_errmsg of h then tell why.
 * Free with vdb_stmt_free before the handle is closed. */
vdb_stmt *vdb_prepare(vdb_handle *h, const char *sql);

/* Binds n bytes of text (no NUL needed) to parameter idx (from 1).  The
 * bytes must stay in place until vdb_stmt_run returns.  Text takes the
 * column's affinity exactly as a quoted literal in an SQL text would.
 * 1, or 0 when idx is out of range or memory runs out. */
int vdb_stmt_bind_text(vdb_stmt *s, int idx, const char *text, size_t n);

/* Binds an integer to parameter idx.  In a column of any affinity it
 * stores what its decimal text would: an INTEGER, or the text in a TEXT
 * column.  1, or 0 when idx is out of range. */
int vdb_stmt_bind_int64(vdb_stmt *s, int idx, int64_t v);

/* Runs the statement to its end, then resets it for the next run.  The
 * values bound stay bound and are not looked at again until the next run:
 * bind every parameter anew before each run (clearing them all after
 * each row cost the writer more than binding them).  1 when it ran, else
 * 0 with the failure readable through vdb_errno and vdb_errmsg of its
 * handle. */
int vdb_stmt_run(vdb_stmt *s);

/* Finalizes and frees the statement; NULL is ignored. */
void vdb_stmt_free(vdb_stmt *s);

/* SQLite's message for the last failure (SQLite's text, valid until the
 * next call on the handle). */
const char *vdb_errmsg(vdb_handle *h);

/* The connection's last result code mapped as above; errno is set to the
 * SQLite code. */
int vdb_errno(vdb_handle *h);

/* What the last failure of h says of the store file itself, beside the
 * statement: the file's disk is full (or its quota spent), the file or
 * its file system cannot be written, or another read or write of the file
 * (or an open of it) failed. A statement's own fault and another
 * connection's lock are VDB_FAULT_NONE. */
typedef enum vdb_fault {
    VDB_FAULT_NONE = 0,
    VDB_FAULT_FULL,
    VDB_FAULT_READONLY,
    VDB_FAULT_IO,
} vdb_fault;
vdb_fault vdb_store_fault(vdb_handle *h);

/* 1 when the file that h has open was removed or renamed since it was
 * opened (its path names no file now, or another one); 0 when not, or
 * when that cannot be told (one stat of the path). */
int vdb_store_moved(vdb_handle *h);

/* The full path of the file that h has open ("" when not known). */
const char *vdb_file(vdb_handle *h);

/* 1 while h holds a transaction open, else 0. */
int vdb_in_txn(vdb_handle *h);

#endif
