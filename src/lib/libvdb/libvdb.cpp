/* libvdb: the database driver's front (see libvdb.h).  It reads the file
 * name and key from the URL and hands the bare connection to the SQLite
 * half. */
#include "libvdb/libvdb.h"

#include <string.h>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/string/str_url.h"
#include "libvdb/sqlite3/vdb_sqlite3.h"

#define TAG "tag"

/* Size of the driver's copy of the key. */
#define VDB_KEY_SIZE 4096

vdb_handle *vdb_open(const char *url)
{
    char path[URL_PART_SIZE];
    vdb_handle *h = NULL;
    sqlite3 *db = NULL;
    char *key;

    if (url == NULL || url_get_path(url, path) != 0)
        return NULL;
    key = (char *)os_zalloc(VDB_KEY_SIZE);
    if (key == NULL)
        return NULL;
    /* A key that does not fit is refused rather than read as no key. */
    if (url_get_arg(url, "key", "", key, VDB_KEY_SIZE) != 0)
        log_err(TAG, "db [%s] key too long\n", path);
    else
        db = vdb_sqlite3_open(path, key);
    explicit_bzero(key, VDB_KEY_SIZE);
    os_free(key);
    if (db == NULL)
        return NULL;
    h = (vdb_handle *)os_zalloc(sizeof(vdb_handle));
    if (h == NULL) {
        vdb_sqlite3_close(db);
        return NULL;
    }
    h->db = db;
    return h;
}

void vdb_close(vdb_handle *h)
{
    if (h == NULL)
        return;
    vdb_sqlite3_close(h->db);
    os_free(h);
}

int vdb_exec(vdb_handle *h, const char *sql)
{
    return h && sql ? vdb_sqlite3_exec(h->db, sql) : 0;
}

int vdb_exec_store(vdb_handle *h, const char *sql)
{
    return h && sql ? vdb_sqlite3_exec_store(h->db, sql) : 0;
}

str_table *vdb_query(vdb_handle *h, const char *sql)
{
    return h && sql ? vdb_sqlite3_query(h->db, sql) : NULL;
}

const char *vdb_errmsg(vdb_handle *h)
{
    return h ? vdb_sqlite3_errmsg(h->db) : "";
}

int vdb_errno(vdb_handle *h)
{
    return h ? vdb_sqlite3_last_errno(h->db) : -1;
}

vdb_stmt *vdb_prepare(vdb_handle *h, const char *sql)
{
    vdb_stmt *s;

    if (h == NULL || sql == NULL)
        return NULL;
    s = (vdb_stmt *)os_zalloc(sizeof(vdb_stmt));
    if (s == NULL)
        return NULL;
    s->st = vdb_sqlite3_prepare(h->db, sql);
    if (s->st == NULL) {
        os_free(s);
        return NULL;
    }
    return s;
}

int vdb_stmt_bind_text(vdb_stmt *s, int idx, const char *text, size_t n)
{
    return s && text ? vdb_sqlite3_bind_text(s->st, idx, text, n) : 0;
}

int vdb_stmt_bind_int64(vdb_stmt *s, int idx, int64_t v)
{
    return s ? vdb_sqlite3_bind_int64(s->st, idx, v) : 0;
}

int vdb_stmt_run(vdb_stmt *s)
{
    return s ? vdb_sqlite3_run(s->st) : 0;
}

void vdb_stmt_free(vdb_stmt *s)
{
    if (s == NULL)
        return;
    vdb_sqlite3_finalize(s->st);
    os_free(s);
}
