/* libvdb: the database driver's front (see libvdb.h).  It reads the file
 * name and key from the URL and hands the bare connection to the SQLite
 * half. */
#include "libvdb/libvdb.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/string/str_url.h"
#include "libvdb/sqlite3/vdb_sqlite3.h"

#define TAG "tag"

/* Size of the driver's copy of the key. */
#define VDB_KEY_SIZE 4096
/* The longest sleep of a wait for another connection's lock. */
#define VDB_BUSY_STEP_US 5000

/* SQLite's busy handler of a vdb_set_busy handle (count: the calls so far
 * for this lock): sleeps 1, 2, 4, then 5 ms at a time until the bound has
 * passed, adding what each sleep took to the handle's counter. 1 to try
 * again, 0 to give up. */
static int vdb_busy_wait(void *arg, int count)
{
    vdb_handle *h = (vdb_handle *)arg;
    int64_t now = (int64_t)os_mono_us();
    int64_t step = count < 3 ? 1000ll << count : VDB_BUSY_STEP_US;

    if (count == 0)
        h->busy_from_us = now;
    int64_t left = (int64_t)h->busy_ms * 1000 - (now - h->busy_from_us);
    if (left <= 0)
        return 0;
    usleep((useconds_t)(step < left ? step : left));
    if (h->busy_waited_us)
        h->busy_waited_us->fetch_add((uint64_t)((int64_t)os_mono_us() - now), std::memory_order_relaxed);
    return 1;
}

int vdb_setup(void)
{
    return vdb_sqlite3_setup();
}

/* The one way to a connection: the file at path (NULL: the URL's path),
 * keyed with the URL's "key" parameter. */
static vdb_handle *vdb_open_at(const char *url, const char *path, int read_only, char *why,
                               size_t size)
{
    char upath[URL_PART_SIZE];
    vdb_handle *h = NULL;
    sqlite3 *db = NULL;
    char *key;

    if (why && size)
        why[0] = 0;
    if (url == NULL || (path == NULL && url_get_path(url, upath) != 0)) {
        if (why)
            snprintf(why, size, "no database path");
        return NULL;
    }
    if (path == NULL)
        path = upath;
    key = (char *)os_zalloc(VDB_KEY_SIZE);
    if (key == NULL)
        return NULL;
    /* A key that does not fit is refused rather than read as no key. */
    if (url_get_arg(url, "key", "", key, VDB_KEY_SIZE) != 0) {
        log_err(TAG, "db [%s] key too long\n", path);
        if (why)
            snprintf(why, size, "key too long");
    } else {
        db = vdb_sqlite3_open(path, key, read_only, why, size);
    }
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

vdb_handle *vdb_open(const char *url, char *why, size_t size)
{
    return vdb_open_at(url, NULL, 0, why, size);
}

vdb_handle *vdb_open_read(const char *url, const char *path, char *why, size_t size)
{
    return vdb_open_at(url, path, 1, why, size);
}

void vdb_close(vdb_handle *h)
{
    if (h == NULL)
        return;
    vdb_sqlite3_close(h->db);
    os_free(h);
}

int vdb_set_busy(vdb_handle *h, uint32_t ms, std::atomic<uint64_t> *waited_us)
{
    if (h == NULL)
        return 0;
    h->busy_ms = ms;
    h->busy_from_us = 0;
    h->busy_waited_us = waited_us;
    vdb_sqlite3_set_busy(h->db, vdb_busy_wait, h);
    return 1;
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

vdb_fault vdb_store_fault(vdb_handle *h)
{
    return h ? (vdb_fault)vdb_sqlite3_fault(h->db) : VDB_FAULT_IO;
}

int vdb_store_moved(vdb_handle *h)
{
    return h ? vdb_sqlite3_moved(h->db) : 0;
}

const char *vdb_file(vdb_handle *h)
{
    return h ? vdb_sqlite3_file(h->db) : "";
}

int vdb_in_txn(vdb_handle *h)
{
    return h ? vdb_sqlite3_in_txn(h->db) : 0;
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
