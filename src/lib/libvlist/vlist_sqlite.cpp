/* vlist_sqlite.cpp -- the record-list driver over the collector's SQLite
 * databases: opening, the full load and the tails, rows into items with
 * pooled texts, the filter variables and the reports.
 *
 * A row is kept in two parts. Its own values (index, time, message) are in
 * the item; the 16 columns that rows from one sender, thread and call site
 * share (level, address, host, application, thread, tag, function...) are
 * kept once in a shared part that every item with the same source values
 * holds. The shared parts are found by the row's source values as SQLite
 * gives them (numbers as numbers), so most rows cost one look-up and no
 * text conversion for those columns.
 *
 * Everything that touches the list's pool, the shared parts or the
 * variables runs under the list's work lock (the row reader takes it per
 * row; filter passes and deletions hold it while they call in). Readers
 * only follow an item's refs, under the list's read lock.
 */
#include "libvlist/vlist_sqlite.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "sqlite3.h"

#include "liblog/log2.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/hash/dict.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libvdb/libvdb.h"
#include "libzlx/zlx_cols.h"
#include "libzlx/zlx_net.h"

#define TAG "vlist"

#define SHARED_COLS 16 /* columns 2..17, kept in the shared part */

namespace {

/* How a list column is made from its table column. */
enum col_how {
    HOW_INDEX,  /* the row's position in the table */
    HOW_TIME,   /* log_time "." log_time_nsec as "%06u" */
    HOW_TEXT,   /* the column's text */
    HOW_LEVEL,  /* the level's prefix text */
    HOW_REGION, /* the region of the address */
    HOW_HOST,   /* the host name, "none" when empty */
    HOW_OS,     /* names of ids */
    HOW_ARCH,
    HOW_APP,
};

/* The list's columns, in order: name (also of its filter variable), type
 * letter, display width, whether it is a report column, the table column
 * it is made from (by the writer's column table) and how. */
struct col_desc {
    const char *name;
    char type;
    uint32_t width;
    bool report;
    int src;
    col_how how;
};
constexpr col_desc g_cols[VLIST_SQLITE_COLS] = {
    {"index",      'I',    60, false, -1,                           HOW_INDEX},
    {"time",       'T',   212, true,  db_col_index("log_time"),     HOW_TIME},
    {"level",      'S',    52, true,  db_col_index("level"),        HOW_LEVEL},
    {"ip",         'S',   132, true,  db_col_index("wip"),          HOW_TEXT},
    {"addr",       'S',   132, true,  db_col_index("wip"),          HOW_REGION},
    {"uid",        'I',   132, true,  db_col_index("sys_id"),       HOW_TEXT},
    {"name",       'S',   132, true,  db_col_index("hostname"),     HOW_HOST},
    {"os",         'S',    68, true,  db_col_index("app_os_id"),    HOW_OS},
    {"arch",       'S',    44, true,  db_col_index("app_arch_id"),  HOW_ARCH},
    {"btime",      'T',   156, false, db_col_index("boot_time"),    HOW_TEXT},
    {"app_name",   'S',    92, true,  db_col_index("app_id"),       HOW_APP},
    {"app_ver",    'S',    68, true,  db_col_index("app_ver_id"),   HOW_TEXT},
    {"app_stime",  'T',   156, false, db_col_index("app_stime"),    HOW_TEXT},
    {"pid",        'I',    52, true,  db_col_index("pid"),          HOW_TEXT},
    {"tid",        'I',    52, true,  db_col_index("tid"),          HOW_TEXT},
    {"tid_name",   'S',   132, true,  db_col_index("tid_name"),     HOW_TEXT},
    {"tag",        'S',    44, true,  db_col_index("tag"),          HOW_TEXT},
    {"func",       'S',    84, true,  db_col_index("func"),         HOW_TEXT},
    {"msg",        'M',  1292, true,  db_col_index("msg"),          HOW_TEXT},
};
constexpr int COL_TIME = 1, COL_MSG = 18;
constexpr int SRC_NSEC = db_col_index("log_time_nsec");

constexpr bool cols_ok()
{
    for (const col_desc &c : g_cols)
        if (c.how != HOW_INDEX && c.src < 0)
            return false;
    return SRC_NSEC >= 0 && g_cols[0].how == HOW_INDEX && g_cols[COL_TIME].how == HOW_TIME &&
           VLIST_SQLITE_COLS - 3 == SHARED_COLS;
}
static_assert(cols_ok(), "every list column names a column of the writer's table");

/* Member m of every column in order, and one zero (NULL, NUL) behind: the
 * forms the list hands out. */
template <typename T>
constexpr std::array<T, VLIST_SQLITE_COLS + 1> each_col(T col_desc::*m)
{
    std::array<T, VLIST_SQLITE_COLS + 1> a{};
    for (int k = 0; k < VLIST_SQLITE_COLS; k++)
        a[k] = g_cols[k].*m;
    return a;
}
constexpr auto g_col_names = each_col(&col_desc::name);
constexpr auto g_col_types = each_col(&col_desc::type); /* one text */
constexpr auto g_col_widths = each_col(&col_desc::width);
constexpr auto g_report_names = [] {
    std::array<const char *, VLIST_SQLITE_REPORTS + 1> a{};
    int n = 0;
    for (const col_desc &c : g_cols)
        if (c.report)
            a[n++] = c.name;
    return a;
}();

/* The table columns a shared part is found by: the distinct sources of
 * columns 2..17, in table order. */
constexpr auto g_key_srcs = [] {
    std::array<int, SHARED_COLS + 1> a{};
    int n = 0;
    for (int t = 0; t < (int)DB_COLS; t++)
        for (int k = 2; k < 2 + SHARED_COLS; k++)
            if (g_cols[k].src == t) {
                a[n++] = t;
                break;
            }
    a[SHARED_COLS] = n;
    return a;
}();
constexpr int KEY_SRCS = g_key_srcs[SHARED_COLS];

} // namespace

/* A shared part: the pooled texts of columns 2..17, held by every item whose
 * row had the same source values (key, as the look-up saw them). */
struct vlist_sqlite_ctx {
    struct sqlite_data *d;
    uint32_t holds;
    uint32_t hash;
    uint32_t ref[SHARED_COLS];
    uint32_t key_len;
    uint8_t key[];
};

namespace {

/* Recent region lookups, by a hash of the address text. */
#define REGION_SLOTS 64
struct region_slot {
    char ip[48];
    char region[256];
};

const char *region_of(region_slot *slots, const char *ip)
{
    uint32_t h = 2166136261u;
    for (const char *p = ip; *p; p++)
        h = (h ^ (uint8_t)*p) * 16777619u;
    region_slot *s = &slots[h % REGION_SLOTS];
    if (!s->ip[0] || strcmp(s->ip, ip) != 0) {
        vlist_ipregion_search(ip, s->region, sizeof(s->region));
        if (str_safecopy_len(s->ip, ip, sizeof(s->ip)) >= sizeof(s->ip) - 1)
            s->ip[0] = 0; /* too long to keep */
    }
    return s->region;
}

} // namespace

/* The driver's data of one list. */
struct sqlite_data {
    vlist *l;
    qexpr_value vars[VLIST_SQLITE_COLS];
    char index_text[32];
    char time_text[64];         /* the "time" variable */
    vlist_sqlite_ctx **ctx_slots; /* the shared parts by hash (open addressing) */
    uint64_t ctx_size, ctx_used;
    uint32_t last_time;         /* the last row's time text (a hold of its own) */
    uint64_t load_rows;         /* rows the running load expects; 0 in a tail */
    int stmt_col[DB_COLS];      /* table column -> place in the statement's row; -1 */
    int id_col;                 /* place of the row id ("row_id") in the statement's row; -1 */
    int64_t last_id;            /* the row id of the last row read; INT64_MIN: none */
    uint64_t wal_retry_ms;      /* os_mono_ms before which no reader steps aside
                                   for a long log (the reading thread's) */
    std::mutex reading;         /* one statement run at a time on the connection */
    region_slot regions[REGION_SLOTS];
};

namespace {

sqlite_data *data_of(vlist *l)
{
    return (sqlite_data *)l->drv_data;
}

sqlite3 *db_of(vlist *l)
{
    return l->fctx && l->fctx->db ? ((vdb_handle *)l->fctx->db)->db : NULL;
}

/* "log_time.nsec" as "%s.%06u" would print it into 64 bytes. Its length. */
size_t time_text(char out[64], const char *log_time, size_t len, uint32_t nsec)
{
    char digits[24];
    int nd = 0;
    do {
        digits[nd++] = (char)('0' + nsec % 10);
        nsec /= 10;
    } while (nsec);
    while (nd < 6)
        digits[nd++] = '0';
    size_t n = len < 63 ? len : 63;
    memcpy(out, log_time, n);
    if (n < 63)
        out[n++] = '.';
    while (nd > 0 && n < 63)
        out[n++] = digits[--nd];
    out[n] = 0;
    return n;
}

size_t item_time(const vlist_sqlite_rec *r, const vlist_pool *pool, char out[64])
{
    return time_text(out, vlist_pool_text(pool, r->time), vlist_pool_len(pool, r->time), r->nsec);
}

/* The pooled text of column col (1 and 0 excepted) of r. */
uint32_t item_ref(const vlist_sqlite_rec *r, int col)
{
    return col == COL_MSG ? r->msg : r->ctx->ref[col - 2];
}

/* ---- one row as the statement (or an exec callback) gives it ---- */

struct row_view {
    sqlite3_stmt *st;            /* or NULL: texts from vals */
    char **vals;
    const int *col;              /* table column -> place; -1 absent */
};

/* The text of table column t (never NULL; ends at its first NUL). */
const char *row_text(const row_view *r, int t, size_t *len)
{
    int c = r->col[t];
    const char *v = NULL;
    if (c >= 0)
        v = r->st ? (const char *)sqlite3_column_text(r->st, c) : r->vals[c];
    if (!v)
        v = "";
    *len = strlen(v);
    return v;
}

/* Appends table column t's value to the look-up key: an integer as its
 * 8 bytes, anything else as its text. false when it does not fit. */
bool key_add(const row_view *r, int t, uint8_t *key, size_t *n, size_t size)
{
    int c = r->col[t];
    if (r->st && c >= 0 && sqlite3_column_type(r->st, c) == SQLITE_INTEGER) {
        int64_t v = sqlite3_column_int64(r->st, c);
        if (*n + 1 + sizeof(v) > size)
            return false;
        key[(*n)++] = 1;
        memcpy(key + *n, &v, sizeof(v));
        *n += sizeof(v);
        return true;
    }
    size_t len;
    const char *v = row_text(r, t, &len);
    if (*n + 1 + sizeof(uint32_t) + len > size)
        return false;
    uint32_t l32 = (uint32_t)len;
    key[(*n)++] = 2;
    memcpy(key + *n, &l32, sizeof(l32));
    *n += sizeof(l32);
    memcpy(key + *n, v, len);
    *n += len;
    return true;
}

/* ---- the shared parts ---- */

void ctx_drop_refs(vlist *l, vlist_sqlite_ctx *x)
{
    for (uint32_t ref : x->ref)
        vlist_pool_unref(l->pool, ref);
}

size_t ctx_bytes(const vlist_sqlite_ctx *x)
{
    return sizeof(*x) + x->key_len;
}

int ctx_table_grow(vlist *l, sqlite_data *d)
{
    uint64_t size = d->ctx_size ? d->ctx_size * 2 : 64;
    vlist_sqlite_ctx **slots = (vlist_sqlite_ctx **)os_calloc(size, sizeof(*slots));
    if (!slots)
        return -1;
    for (uint64_t i = 0; i < d->ctx_size; i++) {
        vlist_sqlite_ctx *x = d->ctx_slots[i];
        if (!x)
            continue;
        uint64_t k = x->hash & (size - 1);
        while (slots[k])
            k = (k + 1) & (size - 1);
        slots[k] = x;
    }
    os_free(d->ctx_slots);
    l->drv_bytes += os_malloc_footprint(size * sizeof(*slots)) -
                    (d->ctx_size ? os_malloc_footprint(d->ctx_size * sizeof(*slots)) : 0);
    d->ctx_slots = slots;
    d->ctx_size = size;
    return 0;
}

/* The texts of a new shared part from the row; 0 or -1 (none held). */
int ctx_fill(vlist *l, sqlite_data *d, const row_view *r, vlist_sqlite_ctx *x)
{
    for (int k = 0; k < SHARED_COLS; k++) {
        const col_desc &c = g_cols[k + 2];
        size_t len;
        const char *v = row_text(r, c.src, &len);
        switch (c.how) {
        case HOW_LEVEL:
            v = log_level_2_prefix(atoi(v));
            break;
        case HOW_REGION:
            v = region_of(d->regions, v);
            break;
        case HOW_HOST:
            v = len ? v : "none";
            break;
        case HOW_OS:
            v = zlx_os_id_2_name(v);
            break;
        case HOW_ARCH:
            v = zlx_arch_id_2_name(v);
            break;
        case HOW_APP:
            v = zlx_app_id_2_name(v);
            break;
        default:
            break;
        }
        if (!v)
            v = "";
        if (c.how != HOW_TEXT)
            len = strlen(v);
        x->ref[k] = vlist_pool_ref(l->pool, v, len);
        if (!x->ref[k]) {
            for (int i = 0; i < k; i++)
                vlist_pool_unref(l->pool, x->ref[i]);
            return -1;
        }
    }
    return 0;
}

/* A hold of the shared part of row r; NULL when no memory can be had. */
vlist_sqlite_ctx *ctx_take(vlist *l, sqlite_data *d, const row_view *r)
{
    uint8_t key[4096];
    size_t n = 0;
    for (int s = 0; s < KEY_SRCS; s++)
        if (!key_add(r, g_key_srcs[s], key, &n, sizeof(key)))
            n = sizeof(key) + 1; /* too long to look up: a part of its own */
    bool keyed = n <= sizeof(key);
    uint32_t hash = keyed ? vlist_hash(key, n) : 0;
    if (keyed && d->ctx_size) {
        uint64_t mask = d->ctx_size - 1;
        for (uint64_t k = hash & mask; d->ctx_slots[k]; k = (k + 1) & mask) {
            vlist_sqlite_ctx *x = d->ctx_slots[k];
            if (x->hash == hash && x->key_len == n && memcmp(x->key, key, n) == 0) {
                x->holds++;
                return x;
            }
        }
    }
    if (keyed && (d->ctx_used + 1) * 2 > d->ctx_size && ctx_table_grow(l, d) != 0)
        return NULL;
    size_t key_len = keyed ? n : 0;
    vlist_sqlite_ctx *x = (vlist_sqlite_ctx *)os_malloc(sizeof(*x) + key_len);
    if (!x)
        return NULL;
    x->d = d;
    x->holds = 1;
    x->hash = hash;
    x->key_len = (uint32_t)key_len;
    memcpy(x->key, key, key_len);
    if (ctx_fill(l, d, r, x) != 0) {
        os_free(x);
        return NULL;
    }
    l->drv_bytes += ctx_bytes(x);
    if (keyed) {
        uint64_t mask = d->ctx_size - 1;
        uint64_t k = hash & mask;
        while (d->ctx_slots[k])
            k = (k + 1) & mask;
        d->ctx_slots[k] = x;
        d->ctx_used++;
    } else {
        x->key_len = UINT32_MAX; /* never found, never in the table */
    }
    return x;
}

/* Releases one hold; the part goes with the last. */
void ctx_release(vlist *l, vlist_sqlite_ctx *x)
{
    if (--x->holds > 0)
        return;
    sqlite_data *d = x->d;
    if (x->key_len != UINT32_MAX) {
        uint64_t mask = d->ctx_size - 1;
        uint64_t i = x->hash & mask;
        while (d->ctx_slots[i] != x)
            i = (i + 1) & mask;
        /* empty slot i, moving later entries of its run back */
        for (uint64_t j = (i + 1) & mask; d->ctx_slots[j]; j = (j + 1) & mask) {
            uint64_t k = d->ctx_slots[j]->hash & mask;
            if (i <= j ? (k <= i || k > j) : (k <= i && k > j)) {
                d->ctx_slots[i] = d->ctx_slots[j];
                i = j;
            }
        }
        d->ctx_slots[i] = NULL;
        d->ctx_used--;
        l->drv_bytes -= ctx_bytes(x);
    } else {
        l->drv_bytes -= sizeof(*x);
    }
    ctx_drop_refs(l, x);
    os_free(x);
}

void release_rec(vlist *l, vlist_sqlite_rec *r)
{
    vlist_pool_unref(l->pool, r->time);
    vlist_pool_unref(l->pool, r->msg);
    if (r->ctx)
        ctx_release(l, r->ctx);
}

int add_row(vlist *l, sqlite_data *d, const row_view *r, int *failed);
void rows_done(vlist *l, vlist_work *w);

/* Rows are made under the work lock, which the reader holds for this many
 * rows at a time (other work waits at most that long). */
#define ROWS_A_HOLD 64

/* The statement's places of the table columns. */
void map_stmt(sqlite_data *d, int ncol, const char *(*name)(void *, int), void *arg)
{
    for (int t = 0; t < (int)DB_COLS; t++) {
        d->stmt_col[t] = -1;
        for (int c = 0; c < ncol && d->stmt_col[t] < 0; c++) {
            const char *n = name(arg, c);
            if (n && strcmp(n, db_cols[t].name) == 0)
                d->stmt_col[t] = c;
        }
    }
}

const char *stmt_name(void *st, int c)
{
    return sqlite3_column_name((sqlite3_stmt *)st, c);
}

const char *vals_name(void *names, int c)
{
    return ((char **)names)[c];
}

/* A statement of w's pass ended with rc, an error: true when that fails
 * the pass (w->error set, logged); false when it is the pass's stop, an
 * interrupt that vlist_sqlite_interrupt sent after the stop request was
 * set (nothing is said: the pass ends as a stopped one). */
bool sql_fail(vlist *l, vlist_work *w, int rc)
{
    if (rc == SQLITE_INTERRUPT) {
        /* pairs with the interrupter's fence: its stop request is seen */
        std::atomic_thread_fence(std::memory_order_acquire);
        if (w->req_stop.load())
            return false;
    }
    vlist_work_fail(w, "sqlite3_exec error: %s", sqlite3_errmsg(db_of(l)));
    return true;
}

/* Runs sql over the list, one row at a time, for at most slice_ms (0: to
 * its end; *cut set when the time ended it first: the statement is ended
 * then, between two rows). 0 when every row was read, a row asked to stop
 * (stop request, mark), the time was up or the stop interrupted the
 * statement; -1 after an error, with w marked failed. */
int run_sql(vlist *l, vlist_work *w, const char *sql, uint32_t slice_ms, bool *cut)
{
    sqlite3 *db = db_of(l);
    sqlite_data *d = data_of(l);
    std::lock_guard<std::mutex> g(d->reading);
    sqlite3_stmt *st = NULL;
    uint64_t end_us = slice_ms ? os_mono_us() + slice_ms * 1000ull : 0;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, NULL);
    int failed = 0;
    *cut = false;
    if (rc == SQLITE_OK && st) {
        map_stmt(d, sqlite3_column_count(st), stmt_name, st);
        d->id_col = -1;
        for (int c = 0; c < sqlite3_column_count(st) && d->id_col < 0; c++)
            if (strcmp(sqlite3_column_name(st, c), "row_id") == 0)
                d->id_col = c;
        row_view r = {st, NULL, d->stmt_col};
        int held = 0;
        vlist_work_lock(l);
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            if (add_row(l, d, &r, &failed) != 0) {
                rc = SQLITE_ABORT;
                break;
            }
            if (++held == ROWS_A_HOLD) {
                /* once the first rows are shown: room for the rest */
                if (d->load_rows > ROWS_A_HOLD * 64 && w->rows == ROWS_A_HOLD * 64)
                    vlist_reserve(l, d->load_rows - w->rows);
                vlist_work_unlock(l);
                rows_done(l, w);
                held = 0;
                *cut = end_us && os_mono_us() >= end_us;
                vlist_work_lock(l);
                if (*cut)
                    break;
            }
        }
        vlist_work_unlock(l);
        if (rc == SQLITE_DONE || *cut)
            rc = SQLITE_OK;
    }
    int ret = 0;
    if (failed) {
        vlist_work_fail(w, "out of memory after %llu rows", (unsigned long long)w->rows);
        ret = -1;
    } else if (rc == SQLITE_ABORT) {
        /* a stop request or a marked row: the read ends as asked */
        log_dbg(TAG, "read stopped after %llu rows\n", (unsigned long long)w->rows);
    } else if (rc != SQLITE_OK && sql_fail(l, w, rc)) {
        ret = -1;
    }
    sqlite3_finalize(st);
    return ret;
}

} // namespace

const vlist_drv *vlist_sqlite_drv(void)
{
    static const vlist_drv drv = {
        .id = VLIST_KIND_SQLITE,
        .open = vlist_sqlite_open,
        .close = vlist_sqlite_exit,
        .init = vlist_sqlite_reg_vars,
        .match = vlist_sqlite_item_match,
        .get_item = vlist_sqlite_get_item,
        .free_item = vlist_sqlite_free_item,
        .load = vlist_sqlite_load_sqlite_file,
        .tail = vlist_sqlite_tail,
        .report = vlist_sqlite_report,
    };
    return &drv;
}

namespace {

/* The lowest and the highest row id, each found from its end of the table. */
const char g_sql_span[] = "SELECT (SELECT min(rowid) FROM net_log_table), "
                          "(SELECT max(rowid) FROM net_log_table)";

/* The rows between the lowest and the highest row id of a g_sql_span row
 * (the row count of a table no row was deleted from); 0 without rows. */
int64_t span_rows(sqlite3_stmt *st)
{
    if (sqlite3_column_type(st, 0) == SQLITE_NULL)
        return 0;
    return sqlite3_column_int64(st, 1) - sqlite3_column_int64(st, 0) + 1;
}

} // namespace

int vlist_sqlite_load_sqlite_init(vlist_fctx *f, verr_info *err)
{
    char path[URL_PART_SIZE];
    char why[256];
    vdb_handle *h;
    sqlite3 *db;
    sqlite3_stmt *st = NULL;
    if (url_get_path(f->url, path) != 0)
        str_safecopy_trunc(path, sizeof(path), f->path);
    /* Checked without opening it: closing a descriptor of the file would
     * drop every lock this process holds on it, the writer's among them,
     * and another program could then take the store's write-ahead log for
     * unused and delete it under the writer. */
    if (access(path, R_OK) != 0) {
        int eno = errno;
        verr_set(err, __FILE__, __LINE__, __func__, os_verr_get(eno), "%s", os_errno_str(eno));
        return -1;
    }
    /* read only: a file that vanished meanwhile is not created. The
     * connection is used by one thread at a time (the list's reading runs
     * under its own lock; vlist_sqlite_interrupt, from any thread, only
     * interrupts it). A key the store does not take fails here. */
    h = vdb_open_read(f->url, path, why, sizeof(why));
    if (!h) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "Can't open [%s] database: %s", path, why);
        return -1;
    }
    db = h->db;
    /* the table's span of row ids: what the store knows at once, where a
     * count reads the whole table (the load counts what it needs later) */
    if (sqlite3_prepare_v2(db, g_sql_span, -1, &st, NULL) != SQLITE_OK) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "sqlite3_prepare_v2 [%s] error: %s",
                 path, sqlite3_errmsg(db));
        vdb_close(h);
        return -1;
    }
    if (sqlite3_step(st) != SQLITE_ROW) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "sqlite3_step [%s] error: %s", path,
                 sqlite3_errmsg(db));
        sqlite3_finalize(st);
        vdb_close(h);
        return -1;
    }
    f->row_count = span_rows(st);
    /* a list reads each row once, in order: a small page cache serves it
     * as well as a large one, and every open list has its own */
    sqlite3_exec(db, "PRAGMA cache_size=-256", NULL, NULL, NULL);
    f->db = h;
    log_dbg(TAG, "column_count=%lld\n", (long long)f->row_count);
    sqlite3_finalize(st);
    return 0;
}

int vlist_sqlite_open(vlist *l, const char *url, verr_info *err)
{
    if (!l->fctx || l->fctx->kind != VLIST_FKIND_SQLITE) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "not a database [%s]", url);
        return -1;
    }
    if (vlist_sqlite_load_sqlite_init(l->fctx, err) != 0)
        return -1;
    l->item_size = sizeof(vlist_sqlite_rec);
    l->col_names = (const char **)g_col_names.data();
    l->col_types = g_col_types.data();
    l->col_widths = g_col_widths.data();
    l->report_names = (const char **)g_report_names.data();
    sqlite_data *d = (sqlite_data *)os_zalloc(sizeof(sqlite_data));
    if (!d) {
        vdb_close((vdb_handle *)l->fctx->db);
        l->fctx->db = NULL;
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        return -1;
    }
    new (d) sqlite_data();
    d->id_col = -1;
    d->last_id = INT64_MIN;
    d->l = l;
    l->drv_data = d;
    return 0;
}

void vlist_sqlite_exit(vlist *l)
{
    log_dbg(TAG, "==>\n");
    sqlite_data *d = data_of(l);
    if (d) {
        d->reading.lock(); /* a statement still running has ended */
        d->reading.unlock();
        /* the items still kept go with the list's store; their shared
         * parts go here (the pool goes whole) */
        for (uint64_t i = 0; i < l->all.n; i++) {
            vlist_sqlite_ctx *x = ((vlist_sqlite_rec *)l->all.p[i])->ctx;
            if (x && x->key_len == UINT32_MAX)
                os_free(x);
        }
        for (uint64_t i = 0; i < d->ctx_size; i++)
            os_free(d->ctx_slots[i]);
        os_free(d->ctx_slots);
        d->~sqlite_data();
        os_free(d);
        l->drv_data = NULL;
    }
    if (l->fctx && l->fctx->db) {
        vdb_close((vdb_handle *)l->fctx->db);
        l->fctx->db = NULL;
    }
}

int vlist_sqlite_reg_vars(vlist *l)
{
    sqlite_data *d = data_of(l);
    d->vars[0].type = VAL_TYPE_U64;
    d->vars[0].value.num = 0;
    snprintf(d->index_text, sizeof(d->index_text), "0");
    d->vars[0].text = d->index_text;
    for (int k = 1; k < VLIST_SQLITE_COLS; k++) {
        d->vars[k].type = VAL_TYPE_STR;
        d->vars[k].value.str = "";
        d->vars[k].text = NULL;
    }
    for (int k = 0; k < VLIST_SQLITE_COLS; k++) {
        qscript_set_var(l->filter, g_col_names[k], &d->vars[k]);
        qscript_set_var(l->mark_filter, g_col_names[k], &d->vars[k]);
    }
    qscript_set_var(l->filter, NULL, NULL);
    qscript_set_var(l->mark_filter, NULL, NULL);
    return 0;
}

namespace {

/* The common start of a load or tail. */
void work_begin(vlist *l, vlist_work *w)
{
    l->work = w;
    w->rows = 0;
    w->failed = 0;
    w->error[0] = 0;
    w->progress_ms = (int64_t)os_mono_ms();
}

} // namespace

namespace {

/* The log length at which readers step aside (vlist_sqlite_set_wal_bound). */
std::atomic<uint64_t> g_wal_bound{VLIST_SQLITE_WAL_BOUND};

/* The length of the store's write-ahead log file; 0 without one. */
uint64_t wal_bytes(vlist *l)
{
    const char *path = sqlite3_filename_wal(sqlite3_db_filename(db_of(l), "main"));
    struct stat sb;
    return path && path[0] && stat(path, &sb) == 0 ? (uint64_t)sb.st_size : 0;
}

/* Before a statement, with none open: while the store's write-ahead log
 * is longer than its bound, waits (at most VLIST_SQLITE_WAL_WAIT_MS, in
 * 1 ms steps; a stop request ends it) for it to shrink. A writer can start
 * the log from its beginning, and keep its file short, only at a moment
 * when no reader reads a state older than its last copy into the store;
 * readers that follow each other without a pause never leave it one, and
 * the log then grows for as long as they read. Every list of the store
 * steps aside here; one wait that saw no shrink (a writer that keeps its
 * log long, another program reading) is not repeated for
 * VLIST_SQLITE_WAL_RETRY_MS. */
void wal_step_aside(vlist *l, vlist_work *w)
{
    sqlite_data *d = data_of(l);
    uint64_t now = os_mono_ms();
    uint64_t bound = g_wal_bound.load();
    if (now < d->wal_retry_ms || wal_bytes(l) <= bound)
        return;
    for (uint64_t end = now + VLIST_SQLITE_WAL_WAIT_MS; !w->req_stop.load();) {
        if (os_mono_ms() >= end) {
            d->wal_retry_ms = os_mono_ms() + VLIST_SQLITE_WAL_RETRY_MS;
            log_dbg(TAG, "the store's log stayed longer than %llu bytes\n", (unsigned long long)bound);
            return;
        }
        os_msleep(1);
        if (wal_bytes(l) <= bound)
            return;
    }
}

/* For tests: runs on the loading thread at the steps of a load. */
std::atomic<void (*)(vlist *, int)> g_load_hook{NULL};

void load_hook(vlist *l, int step)
{
    if (void (*hook)(vlist *, int) = g_load_hook.load())
        hook(l, step);
}

/* The pace around one statement of a read: w->pace before it, with no
 * statement open, and w->pace_end once it has ended. */
struct paced_stmt {
    vlist_work *w;
    explicit paced_stmt(vlist_work *work) : w(work)
    {
        if (w->pace)
            w->pace(w->pace_arg);
    }
    ~paced_stmt()
    {
        if (w->pace_end)
            w->pace_end(w->pace_arg);
    }
    paced_stmt(const paced_stmt &) = delete;
    paced_stmt &operator=(const paced_stmt &) = delete;
};

/* Reads up to n rows behind the last row read and up to row id `to`, in
 * row id order, in one statement (a read transaction that lasts only as
 * long as these rows: the writer, and the copy of its log back into the
 * store, get in between batches), for at most slice_ms (0: no bound).
 * Before it, with no statement open: the pace, the step aside for a long
 * log, and the deletion the maximum asks for. The rows read in *got;
 * *more set when rows up to `to` may be left (n rows read, or the time
 * ended the statement). */
int read_batch(vlist *l, vlist_work *w, uint64_t n, int64_t to, uint32_t slice_ms, uint64_t *got,
               bool *more)
{
    sqlite_data *d = data_of(l);
    char sql[224];
    bool stopped = w->req_stop.load() != 0;
    paced_stmt paced(w);
    *got = 0;
    *more = false;
    if (!stopped && w->req_stop.load())
        return 0; /* stopped while the pace held it: no statement */
    wal_step_aside(l, w);
    vlist_make_room(l);
    load_hook(l, VLIST_SQLITE_HOOK_ROWS);
    snprintf(sql, sizeof(sql),
             "SELECT rowid AS row_id, * from net_log_table WHERE rowid > %lld AND rowid <= %lld "
             "ORDER BY rowid Limit %llu",
             (long long)d->last_id, (long long)to, (unsigned long long)n);
    log_verb(TAG, "sql=%s\n", sql);
    uint64_t before = w->rows;
    bool cut = false;
    int r = run_sql(l, w, sql, slice_ms, &cut);
    *got = w->rows - before;
    *more = cut || *got == n;
    return r;
}

/* The first n columns of the one row of sql as integers into out; false
 * when the statement fails (the error in w) or the load's stop
 * interrupted it (w not failed). */
bool query_ints(vlist *l, vlist_work *w, const char *sql, int64_t *out, int n)
{
    sqlite_data *d = data_of(l);
    std::lock_guard<std::mutex> g(d->reading);
    sqlite3_stmt *st = NULL;
    log_dbg(TAG, "sql=%s\n", sql);
    int rc = sqlite3_prepare_v2(db_of(l), sql, -1, &st, NULL);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    for (int i = 0; rc == SQLITE_ROW && i < n; i++)
        out[i] = sqlite3_column_int64(st, i);
    if (rc != SQLITE_ROW)
        sql_fail(l, w, rc);
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

/* The rows with row ids from `from` up to below `to` into *n, counted in
 * statements of at most COUNT_SLICE_ROWS rows each (a count of the whole
 * table in one statement would be one read transaction as long as the
 * table), each from the row after the last one counted; between two, with
 * none open, the stop request is looked at and a long log is stepped
 * aside for. false when a statement fails (the error in w) or the load was
 * stopped (w not failed). */
#define COUNT_SLICE_ROWS 65536
bool count_rows(vlist *l, vlist_work *w, int64_t from, int64_t to, int64_t *n)
{
    *n = 0;
    while (from < to) {
        if (w->req_stop.load())
            return false;
        paced_stmt paced(w);
        wal_step_aside(l, w);
        char sql[256];
        int64_t v[2];
        snprintf(sql, sizeof(sql),
                 "SELECT count(*), ifnull(max(r), 0) FROM (SELECT rowid AS r FROM net_log_table "
                 "WHERE rowid >= %lld AND rowid < %lld ORDER BY rowid Limit %d)",
                 (long long)from, (long long)to, COUNT_SLICE_ROWS);
        if (!query_ints(l, w, sql, v, 2))
            return false;
        *n += v[0];
        if (v[0] < COUNT_SLICE_ROWS)
            return true;
        from = v[1] + 1;
    }
    return true;
}

/* A count of a store's rows below a row id, shared by the lists of that
 * store that load at about the same time (64 viewers opening one store at
 * once count it once, not 64 times): the first counts the whole table, the
 * others only the rows between that bound and their own first row. A
 * count serves the loads that begin within COUNT_KEEP_MS of it; rows
 * deleted below its bound meanwhile are not seen by them. One list counts
 * at a time; the others wait for its count and look at their stop request
 * every COUNT_WAIT_MS meanwhile (the count of a large store whose pages
 * are not cached takes minutes: a stopped load does not wait for it). */
#define COUNT_KEEP_MS 10000
#define COUNT_WAIT_MS 20
struct store_count {
    std::mutex lock;               /* guards the fields below */
    std::condition_variable done;  /* a count has ended */
    bool counting = false;         /* a list is counting the table */
    int64_t below = 0; /* the bound: the highest row id then, + 1 */
    int64_t rows = 0;  /* the rows below it */
    int64_t made_ms = 0; /* os_mono_ms when counted, 0: never */
};
std::mutex g_counts_lock;
std::map<std::string, std::shared_ptr<store_count>> g_counts;

/* The shared count of the list's store (made when it is not there). */
std::shared_ptr<store_count> count_of(vlist *l)
{
    const char *file = sqlite3_db_filename(db_of(l), "main");
    std::lock_guard<std::mutex> g(g_counts_lock);
    std::shared_ptr<store_count> &c = g_counts[file ? file : ""];
    if (!c)
        c = std::make_shared<store_count>();
    return c;
}

/* The store's shared count c into *below (its bound) and *rows: waits
 * for a list counting it, and counts the table when there is no count
 * fresh enough then. false when the count fails (the error in w) or the
 * load was stopped meanwhile (w not failed; nothing is kept: the next
 * load counts). */
bool shared_count(vlist *l, vlist_work *w, store_count *c, int64_t *below, int64_t *rows)
{
    std::unique_lock<std::mutex> g(c->lock);
    while (c->counting && !w->req_stop.load())
        c->done.wait_for(g, std::chrono::milliseconds(COUNT_WAIT_MS));
    if (w->req_stop.load())
        return false;
    int64_t now = (int64_t)os_mono_ms();
    if (c->made_ms == 0 || now - c->made_ms > COUNT_KEEP_MS) {
        /* counted without the lock, so that the others can give up */
        c->counting = true;
        g.unlock();
        /* the rows below the highest row id of now, in slices (a store's
         * rows are only added and deleted from its oldest end meanwhile:
         * rows added above the bound are not counted) */
        int64_t v[2], rows = 0;
        bool ok = query_ints(l, w,
                             "SELECT (SELECT ifnull(min(rowid), 0) from net_log_table), "
                             "(SELECT ifnull(max(rowid), 0) from net_log_table)",
                             v, 2) &&
                  count_rows(l, w, v[0], v[1] + 1, &rows);
        g.lock();
        c->counting = false;
        if (ok) {
            c->rows = rows;
            c->below = v[1] + 1;
            c->made_ms = now;
        }
        c->done.notify_all();
        if (!ok)
            return false;
    }
    *below = c->below;
    *rows = c->rows;
    return true;
}

/* The rows below row id first into *before, from the store's shared count
 * and the rows between its bound and first. false when a statement fails
 * (the error in w) or the load was stopped (w not failed). */
bool rows_below(vlist *l, vlist_work *w, int64_t first, int64_t *before)
{
    std::shared_ptr<store_count> c = count_of(l);
    int64_t below, rows;
    if (!shared_count(l, w, c.get(), &below, &rows))
        return false;
    int64_t between = 0;
    if (!count_rows(l, w, std::min(first, below), std::max(first, below), &between))
        return false;
    *before = first <= below ? rows - between : rows + between;
    return true;
}

void shift_index(void *arg, void *item)
{
    ((vlist_sqlite_rec *)item)->index += *(int64_t *)arg;
}

/* The rows before row id first, counted, make the indexes exact: the
 * load gave its rows indexes from `from` (the rows before first as the row
 * ids tell, which differs when rows were deleted). 0, or -1 when the count
 * fails (w failed). A load stopped before its count ends (0) leaves the
 * indexes as the row ids tell. */
int count_before(vlist *l, vlist_work *w, int64_t first, uint64_t from)
{
    int64_t before = 0;
    load_hook(l, VLIST_SQLITE_HOOK_COUNT);
    if (!rows_below(l, w, first, &before))
        return w->failed ? -1 : 0;
    int64_t delta = before - (int64_t)from;
    if (delta != 0) {
        vlist_each_item(l, shift_index, &delta);
        vlist_work_lock(l);
        l->rows_read += (uint64_t)delta;
        vlist_work_unlock(l);
    }
    return 0;
}

/* The row id of the n-th newest row (0 the newest), or INT64_MIN when the
 * table has fewer rows or the walk to it ended early (the load's stop
 * interrupted it). */
/* Under a maximum lowered since the load began (*max; another list took
 * its share of the budget), the rows that the maximum would delete again
 * are not read: the load goes on from the newest max - 1 rows, which then
 * begin at *first, index *from (as the row ids tell; the count at the end
 * makes it exact). The items read before them go at once: they lie before
 * the rows skipped, and a maximum raised again meanwhile (a list closed)
 * would otherwise keep them, the list then holding the store's first rows
 * beside its newest. */
int64_t newest_rowid(vlist *l, uint64_t n);

void skip_ahead(vlist *l, int64_t lo, uint64_t *max, int64_t *first, uint64_t *from)
{
    sqlite_data *d = data_of(l);
    uint64_t m = l->max_items;
    if (m <= 1 || (*max > 1 && m >= *max))
        return;
    *max = m;
    int64_t f = newest_rowid(l, m - 2);
    int64_t read_to = std::max(d->last_id, lo - 1);
    if (f == INT64_MIN || f - 1 <= read_to)
        return;
    vlist_work_lock(l);
    l->rows_read += (uint64_t)(f - 1 - read_to);
    *from = l->rows_read;
    vlist_work_unlock(l);
    d->last_id = f - 1;
    *first = f;
    vlist_del_oldest(l, UINT64_MAX);
}

/* The lowest and the highest row id into *lo and *hi (left as they are
 * for an empty table); false when the statement fails (the error in w) or
 * the load's stop interrupted it (w not failed). */
bool span(vlist *l, vlist_work *w, int64_t *lo, int64_t *hi)
{
    sqlite_data *d = data_of(l);
    std::lock_guard<std::mutex> g(d->reading);
    sqlite3_stmt *st = NULL;
    int rc = sqlite3_prepare_v2(db_of(l), g_sql_span, -1, &st, NULL);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(st);
    if (rc == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
        *lo = sqlite3_column_int64(st, 0);
        *hi = sqlite3_column_int64(st, 1);
    }
    if (rc != SQLITE_ROW)
        sql_fail(l, w, rc);
    sqlite3_finalize(st);
    return rc == SQLITE_ROW;
}

/* Walked back from the table's end in statements of at most
 * COUNT_SLICE_ROWS rows, each below the lowest row id the one before
 * reached (one statement stepping over every row kept would be one read
 * transaction as long as the list). */
int64_t newest_rowid(vlist *l, uint64_t n)
{
    sqlite_data *d = data_of(l);
    int64_t below = INT64_MAX;
    uint64_t left = n + 1;
    while (left > 0) {
        std::lock_guard<std::mutex> g(d->reading);
        char sql[256];
        sqlite3_stmt *st = NULL;
        uint64_t k = std::min<uint64_t>(left, COUNT_SLICE_ROWS), got = 0;
        snprintf(sql, sizeof(sql),
                 "SELECT count(*), min(r) FROM (SELECT rowid AS r FROM net_log_table WHERE rowid < "
                 "%lld ORDER BY rowid DESC Limit %llu)",
                 (long long)below, (unsigned long long)k);
        log_dbg(TAG, "sql=%s\n", sql);
        if (sqlite3_prepare_v2(db_of(l), sql, -1, &st, NULL) == SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW) {
            got = (uint64_t)sqlite3_column_int64(st, 0);
            below = sqlite3_column_int64(st, 1);
        }
        sqlite3_finalize(st);
        if (got < k)
            return INT64_MIN;
        left -= got;
    }
    return below;
}

} // namespace

int vlist_sqlite_load_sqlite_file(vlist *l, vlist_work *w)
{
    if (!l->fctx || l->fctx->kind != VLIST_FKIND_SQLITE)
        return -1;
    if (!db_of(l))
        return -1;
    work_begin(l, w);
    sqlite_data *d = data_of(l);
    /* under a maximum only the rows the list can keep are read: the newest
     * max - 1, found from the table's end (a cost of the rows kept, where
     * an offset from the front steps through every row left out) */
    uint64_t max = l->max_items, from = 0;
    int64_t first = INT64_MIN, lo = 0, hi = -1;
    d->last_id = INT64_MIN;
    if (!span(l, w, &lo, &hi))
        return w->failed ? -1 : 0;
    /* no row count passes the span of row ids: a table that fits by its
     * span is not stepped through for a row it cannot have */
    if (max > 1 && lo <= hi && (uint64_t)(hi - lo) >= max - 2)
        first = newest_rowid(l, max - 2);
    if (first != INT64_MIN && first > lo) {
        /* the first rows come at once: their indexes start from the rows
         * before them as the row ids tell, and the rows are counted once
         * they are read (a count reads the whole table) */
        from = (uint64_t)(first - lo);
        d->last_id = first - 1;
    }
    l->rows_read = from;
    d->load_rows = lo <= hi ? (uint64_t)(hi - lo + 1) - from : 0;
    /* in batches, each its own statement, up to the newest row of the
     * start: a load ends even while rows come faster than it reads them */
    int r;
    uint64_t got;
    bool more;
    do {
        load_hook(l, VLIST_SQLITE_HOOK_BATCH);
        skip_ahead(l, lo, &max, &first, &from);
        r = read_batch(l, w, VLIST_SQLITE_LOAD_ROWS, hi, VLIST_SQLITE_SLICE_MS, &got, &more);
    } while (r == 0 && more && !w->req_stop && !l->mark_flag);
    if (r == 0 && from > 0 && !w->req_stop)
        r = count_before(l, w, first, from);
    w->progress = 100;
    return r;
}

void vlist_sqlite_set_load_hook(void (*hook)(vlist *l, int step))
{
    g_load_hook = hook;
}

void vlist_sqlite_set_wal_bound(uint64_t bytes)
{
    g_wal_bound = bytes ? bytes : VLIST_SQLITE_WAL_BOUND;
}

void vlist_sqlite_interrupt(vlist *l)
{
    if (!l || !l->fctx || l->fctx->kind != VLIST_FKIND_SQLITE)
        return;
    sqlite3 *db = db_of(l);
    if (!db)
        return;
    /* what the caller stored before, its stop request, is seen by the
     * reader that sees the interrupt (sql_fail) */
    std::atomic_thread_fence(std::memory_order_release);
    sqlite3_interrupt(db);
}

int vlist_sqlite_load_sqlite_tail(vlist *l, vlist_work *w)
{
    if (!db_of(l))
        return -1;
    data_of(l)->load_rows = 0;
    work_begin(l, w);
    w->progress_cb = NULL;
    /* behind the last row read by its id: a seek, where an offset would
     * step through every row read before (and miss rows once older ones
     * are deleted) */
    uint64_t got;
    bool more;
    int r = read_batch(l, w, VLIST_SQLITE_TAIL_ROWS, INT64_MAX, 0, &got, &more);
    w->tail_ok = r == 0 && !l->mark_flag && !w->req_stop;
    return w->tail_ok ? 0 : -1;
}

int vlist_sqlite_tail(vlist *l, vlist_work *w)
{
    if (!l->fctx || l->fctx->kind != VLIST_FKIND_SQLITE)
        return -1;
    return vlist_sqlite_load_sqlite_tail(l, w);
}

int vlist_sqlite_get_item(void *item, int col, char *out, int size)
{
    vlist_sqlite_rec *r = (vlist_sqlite_rec *)item;
    if (col < 0 || col >= VLIST_SQLITE_COLS || !out || size <= 0)
        return -1;
    const vlist_pool *pool = r->ctx->d->l->pool;
    if (col == 0) {
        snprintf(out, (size_t)size, "%lu", (unsigned long)r->index);
        return 0;
    }
    if (col == COL_TIME) {
        char t[64];
        item_time(r, pool, t);
        str_safecopy(out, (size_t)size, t);
        return 0;
    }
    str_safecopy(out, (size_t)size, vlist_pool_text(pool, item_ref(r, col)));
    return 0;
}

int vlist_sqlite_item_match(vlist *l, void *rec, int is_new)
{
    if (!vlist_match_active(l, is_new))
        return 0;
    sqlite_data *d = data_of(l);
    vlist_sqlite_rec *r = (vlist_sqlite_rec *)rec;
    uint64_t index = is_new ? 0 : r->index;
    d->vars[0].value.num = index;
    char digits[24];
    int nd = 0;
    do {
        digits[nd++] = (char)('0' + index % 10);
        index /= 10;
    } while (index);
    for (int i = 0; i < nd; i++)
        d->index_text[i] = digits[nd - 1 - i];
    d->index_text[nd] = 0;
    item_time(r, l->pool, d->time_text);
    d->vars[COL_TIME].value.str = d->time_text;
    for (int k = 2; k < VLIST_SQLITE_COLS; k++)
        d->vars[k].value.str = vlist_pool_text(l->pool, item_ref(r, k));
    return vlist_item_match(l, is_new) ? 1 : 0;
}

void vlist_sqlite_free_item(vlist *l, void *item)
{
    release_rec(l, (vlist_sqlite_rec *)item);
}

vlist_report_item *vlist_sqlite_report(vlist *l, int col)
{
    if (col < 1 || col >= VLIST_SQLITE_COLS || !g_cols[col].report)
        return NULL;
    /* count by ref (time: by its text and, when that has no blank to end
     * the date, the sub-second part the date then takes in) */
    std::unordered_map<uint64_t, uint64_t> counts;
    for (uint64_t i = 0; i < l->visible.n; i++) {
        const vlist_sqlite_rec *r = (const vlist_sqlite_rec *)l->visible.p[i];
        uint64_t key;
        if (col == COL_TIME) {
            const char *t = vlist_pool_text(l->pool, r->time);
            size_t n = vlist_pool_len(l->pool, r->time);
            bool dated = memchr(t, ' ', n < 63 ? n : 63) != NULL;
            key = (uint64_t)r->time << 32 | (dated ? 0 : r->nsec);
        } else {
            key = item_ref(r, col);
        }
        counts[key]++;
    }
    std::vector<std::pair<std::string, uint64_t>> values;
    values.reserve(counts.size());
    for (const auto &[key, n] : counts) {
        if (col == COL_TIME) {
            vlist_sqlite_rec r = {};
            r.time = (uint32_t)(key >> 32);
            r.nsec = (uint32_t)key;
            char t[64];
            item_time(&r, l->pool, t);
            size_t len = strcspn(t, " ");
            values.emplace_back(std::string(t, len < 255 ? len : 255), n);
        } else {
            values.emplace_back(vlist_pool_text(l->pool, (uint32_t)key), n);
        }
    }
    std::sort(values.begin(), values.end());
    /* equal dates of different times are one value */
    size_t m = 0;
    for (size_t i = 0; i < values.size(); i++) {
        if (m > 0 && values[m - 1].first == values[i].first)
            values[m - 1].second += values[i].second;
        else if (m++ != i)
            values[m - 1] = std::move(values[i]);
    }
    values.resize(m);
    size_t head = (m + 1) * sizeof(vlist_report_item), bytes = 0;
    for (const auto &v : values)
        bytes += v.first.size() + 1;
    vlist_report_item *out = (vlist_report_item *)os_malloc(head + bytes);
    if (!out)
        return NULL;
    char *text = (char *)out + head;
    for (size_t k = 0; k < m; k++) {
        memcpy(text, values[k].first.c_str(), values[k].first.size() + 1);
        out[k].value = text;
        out[k].count = values[k].second;
        text += values[k].first.size() + 1;
    }
    out[m].value = NULL;
    out[m].count = 0;
    return out;
}

namespace {

/* Progress and its callback after a batch of rows, outside the work lock. */
void rows_done(vlist *l, vlist_work *w)
{
    if (!w)
        return;
    int64_t now = (int64_t)os_mono_ms();
    if (now - w->progress_ms > 1000) {
        if (w->progress_cb)
            w->progress_cb(w->progress_arg);
        w->progress_ms = now;
    }
    uint64_t rows = w->rows.load(std::memory_order_relaxed);
    uint64_t total = data_of(l)->load_rows;
    w->progress.store(total > 0 ? (uint32_t)(std::min(rows, total) * 100 / total) : 0,
                      std::memory_order_relaxed);
}

/* Makes an item of one row, under the work lock; 4 asks the caller to stop
 * (stop request, mark, no memory: *failed then set), else 0. */
int add_row(vlist *l, sqlite_data *d, const row_view *r, int *failed)
{
    vlist_work *w = l->work;
    size_t time_len, msg_len;
    const char *time = row_text(r, db_col_index("log_time"), &time_len);
    const char *msg = row_text(r, g_cols[COL_MSG].src, &msg_len);
    int nc = r->col[SRC_NSEC];
    uint32_t nsec;
    if (r->st && nc >= 0 && sqlite3_column_type(r->st, nc) == SQLITE_INTEGER) {
        nsec = (uint32_t)sqlite3_column_int64(r->st, nc);
    } else {
        size_t n;
        nsec = (uint32_t)strtoul(row_text(r, SRC_NSEC, &n), NULL, 10);
    }

    /* the message's index slot is far away in a large pool: ask for it
     * now, use it after the shared part's look-up */
    uint32_t msg_hash = vlist_hash(msg, msg_len);
    vlist_sqlite_rec rec = {};
    rec.index = l->rows_read;
    rec.nsec = nsec;
    vlist_pool_prefetch(l->pool, msg_hash);
    int refused = vlist_test_row_refused(l);
    if (!refused) {
        /* rows of one second share their time text */
        const char *last = d->last_time ? vlist_pool_text(l->pool, d->last_time) : NULL;
        if (last && vlist_pool_len(l->pool, d->last_time) == time_len &&
            memcmp(last, time, time_len) == 0) {
            rec.time = d->last_time;
            vlist_pool_hold(l->pool, rec.time);
        } else {
            rec.time = vlist_pool_ref(l->pool, time, time_len);
        }
        rec.ctx = ctx_take(l, d, r);
        rec.msg = vlist_pool_ref_hashed(l->pool, msg, msg_len, msg_hash);
    }
    void *item = NULL;
    int hidden = 0;
    if (!refused && rec.time && rec.msg && rec.ctx) {
        item = vlist_new_item(l, &rec, &hidden);
        if (item || !l->add_failed) {
            l->rows_read++;
            if (r->st && d->id_col >= 0)
                d->last_id = sqlite3_column_int64(r->st, d->id_col);
            if (w) /* this thread alone counts them */
                w->rows.store(w->rows.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
        }
    }
    if (!item) {
        release_rec(l, &rec);
    } else if (rec.time != d->last_time) {
        /* the driver's own hold: the text outlives the item's deletion */
        vlist_pool_hold(l->pool, rec.time);
        vlist_pool_unref(l->pool, d->last_time);
        d->last_time = rec.time;
    }
    int no_mem = refused || !rec.time || !rec.msg || !rec.ctx || (!item && l->add_failed);
    if (no_mem) {
        *failed = 1;
        return 4;
    }
    if (w && w->req_stop.load(std::memory_order_relaxed))
        return 4;
    return l->mark_flag ? 4 : 0;
}

} // namespace

int vlist_sqlite_row_cb(void *arg, int ncol, char **vals, char **names)
{
    vlist *l = (vlist *)arg;
    sqlite_data *d = data_of(l);
    map_stmt(d, ncol, vals_name, names);
    row_view r = {NULL, vals, d->stmt_col};
    int failed = 0;
    vlist_work_lock(l);
    int rc = add_row(l, d, &r, &failed);
    vlist_work_unlock(l);
    rows_done(l, l->work);
    if (failed && l->work)
        vlist_work_fail(l->work, "out of memory after %llu rows",
                        (unsigned long long)l->work->rows);
    return rc;
}
