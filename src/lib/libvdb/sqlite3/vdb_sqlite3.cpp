/* vdb_sqlite3: SQLite calls of the database driver (see vdb_sqlite3.h). */
#include "libvdb/sqlite3/vdb_sqlite3.h"

#include <errno.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>

#include <sqlite3.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libvdb/libvdb.h"

#define TAG "tag"

/* SQLite waits this long for another connection's lock. */
#define VDB_BUSY_TIMEOUT_MS 1000

int vdb_sqlite3_setup(void)
{
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK ? 0 : -1;
}

/* Why an open of db failed, in why (size bytes): SQLite's message, with
 * the system's error text in parentheses when a system call failed (a
 * missing folder: "unable to open database file (No such file or
 * directory)"); db NULL means memory ran out. */
static void vdb_sqlite3_open_why(sqlite3 *db, char *why, size_t size)
{
    int err = db ? sqlite3_system_errno(db) : 0;

    if (!db)
        snprintf(why, size, "out of memory");
    else if (err)
        snprintf(why, size, "%s (%s)", sqlite3_errmsg(db), strerror(err));
    else
        snprintf(why, size, "%s", sqlite3_errmsg(db));
}

sqlite3 *vdb_sqlite3_open(const char *path, const char *key, int read_only, char *why,
                          size_t size)
{
    int flags = read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    sqlite3 *db = NULL;

    /* Callers use a connection from one thread at a time, so SQLite's own
     * per-call locking of it is left out. */
    if (sqlite3_open_v2(path, &db, flags | SQLITE_OPEN_NOMUTEX, NULL) != SQLITE_OK) {
        if (why)
            vdb_sqlite3_open_why(db, why, size);
        sqlite3_close(db);
        return NULL;
    }
    /* A connection that was asked for a key and could not get one is never
     * used: it would write plain text, or read a file other than the one
     * meant. */
    if (key && key[0] && sqlite3_key(db, key, (int)strlen(key)) != SQLITE_OK) {
        if (why)
            snprintf(why, size, "key refused: %s", sqlite3_errmsg(db));
        sqlite3_close(db);
        return NULL;
    }
    sqlite3_busy_timeout(db, VDB_BUSY_TIMEOUT_MS);
    return db;
}

void vdb_sqlite3_close(sqlite3 *db)
{
    sqlite3_close(db);
}

void vdb_sqlite3_set_busy(sqlite3 *db, int (*wait)(void *arg, int count), void *arg)
{
    sqlite3_busy_handler(db, wait, arg);
}

int vdb_sqlite3_exec(sqlite3 *db, const char *sql)
{
    char *msg = NULL;
    int rc = sqlite3_exec(db, sql, NULL, NULL, &msg);

    sqlite3_free(msg);
    return rc == SQLITE_OK;
}

/* The SQL functions and virtual tables of the linked-in extensions that
 * read or write files by name. */
static const char *const g_file_funcs[] = {"readfile", "writefile"};
static const char *const g_file_vtabs[] = {"fsdir", "csv"};

/* 1 when name is one of the n names (SQL names ignore case). */
static int name_in(const char *name, const char *const *names, size_t n)
{
    for (size_t i = 0; name && i < n; i++)
        if (sqlite3_stricmp(name, names[i]) == 0)
            return 1;
    return 0;
}

/* Authorizer of vdb_sqlite3_exec_store: what would reach another file is
 * refused while the statements are prepared. */
static int store_only_auth(void *arg, int action, const char *a1, const char *a2, const char *a3,
                           const char *a4)
{
    (void)arg;
    (void)a3;
    (void)a4;
    switch (action) {
    case SQLITE_ATTACH: /* a1: the file; "" is the nameless copy VACUUM makes */
        return (a1 != NULL && a1[0] == '\0') ? SQLITE_OK : SQLITE_DENY;
    case SQLITE_DETACH:
        return SQLITE_DENY;
    case SQLITE_FUNCTION: /* a2: the function */
        return name_in(a2, g_file_funcs, 2) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_CREATE_VTABLE: /* a2: the module */
        return name_in(a2, g_file_vtabs, 2) ? SQLITE_DENY : SQLITE_OK;
    case SQLITE_READ: /* a1: the table; table-valued functions included */
        return name_in(a1, g_file_vtabs, 2) ? SQLITE_DENY : SQLITE_OK;
    default:
        return SQLITE_OK;
    }
}

int vdb_sqlite3_exec_store(sqlite3 *db, const char *sql)
{
    int ok;

    if (sqlite3_set_authorizer(db, store_only_auth, NULL) != SQLITE_OK)
        return 0;
    ok = vdb_sqlite3_exec(db, sql);
    sqlite3_set_authorizer(db, NULL, NULL);
    return ok;
}

int vdb_sqlite3_query_row(void *table, int ncol, char **values, char **names)
{
    const char *few[32] = {NULL};
    const char **cells = few;
    int rc = 0;

    if (ncol > 32) {
        cells = (const char **)os_malloc(sizeof(char *) * (size_t)ncol);
        if (cells == NULL)
            return SQLITE_ABORT;
    }
    /* SQL NULL becomes an empty cell, so later columns keep their places. */
    for (int i = 0; i < ncol; i++)
        cells[i] = values[i] ? values[i] : "";
    if (str_table_add_cells((str_table *)table, "tab1", ncol, cells) != 0)
        rc = SQLITE_ABORT;
    if (cells != few)
        os_free(cells);
    return rc;
}

str_table *vdb_sqlite3_query(sqlite3 *db, const char *sql)
{
    str_table *t = str_table_new("sqlite_tab");
    char *msg = NULL;

    if (t == NULL)
        return NULL;
    if (sqlite3_exec(db, sql, vdb_sqlite3_query_row, t, &msg) != SQLITE_OK) {
        sqlite3_free(msg);
        str_table_free(t);
        return NULL;
    }
    return t;
}

int vdb_sqlite3_map_errno(int code)
{
    switch (code & 0xff) {
    case SQLITE_ERROR:
    case SQLITE_INTERNAL:
        return -1;
    case SQLITE_PERM:
    case SQLITE_AUTH:
        return -EIO;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
        return -EAGAIN;
    case SQLITE_READONLY:
        return -ECHILD;
    case SQLITE_NOTADB:
        return -EINTR;
    default:
        log_dbg(TAG, "unknown errno: %lu\n", (unsigned long)code);
        return -1;
    }
}

int vdb_sqlite3_last_errno(sqlite3 *db)
{
    int code = sqlite3_errcode(db);

    errno = code;
    return vdb_sqlite3_map_errno(code);
}

const char *vdb_sqlite3_errmsg(sqlite3 *db)
{
    return sqlite3_errmsg(db);
}

int vdb_sqlite3_fault(sqlite3 *db)
{
    int sys = sqlite3_system_errno(db);

    switch (sqlite3_extended_errcode(db) & 0xff) {
    case SQLITE_FULL:
        return VDB_FAULT_FULL;
    case SQLITE_READONLY:
        return VDB_FAULT_READONLY;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
        if (sys == ENOSPC || sys == EDQUOT)
            return VDB_FAULT_FULL;
        if (sys == EROFS || sys == EPERM || sys == EACCES)
            return VDB_FAULT_READONLY;
        return VDB_FAULT_IO;
    default:
        return VDB_FAULT_NONE;
    }
}

int vdb_sqlite3_moved(sqlite3 *db)
{
    int moved = 0;

    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK)
        return 0;
    return moved != 0;
}

const char *vdb_sqlite3_file(sqlite3 *db)
{
    const char *f = sqlite3_db_filename(db, "main");

    return f ? f : "";
}

int vdb_sqlite3_in_txn(sqlite3 *db)
{
    return sqlite3_get_autocommit(db) == 0;
}

sqlite3_stmt *vdb_sqlite3_prepare(sqlite3 *db, const char *sql)
{
    sqlite3_stmt *st = NULL;

    if (sqlite3_prepare_v2(db, sql, -1, &st, NULL) != SQLITE_OK) {
        sqlite3_finalize(st);
        return NULL;
    }
    return st;
}

int vdb_sqlite3_bind_text(sqlite3_stmt *st, int idx, const char *text, size_t n)
{
    if (n > (size_t)INT32_MAX)
        return 0;
    return sqlite3_bind_text(st, idx, text, (int)n, SQLITE_STATIC) == SQLITE_OK;
}

int vdb_sqlite3_bind_int64(sqlite3_stmt *st, int idx, int64_t v)
{
    return sqlite3_bind_int64(st, idx, (sqlite3_int64)v) == SQLITE_OK;
}

int vdb_sqlite3_run(sqlite3_stmt *st)
{
    int rc;

    while ((rc = sqlite3_step(st)) == SQLITE_ROW)
        ;
    /* After a failed step the reset hands the same code and message to the
     * connection, where vdb_errno reads them. */
    sqlite3_reset(st);
    return rc == SQLITE_DONE;
}

void vdb_sqlite3_finalize(sqlite3_stmt *st)
{
    sqlite3_finalize(st);
}
