/* vlist_sqlite.cpp -- the record-list driver over the collector's SQLite
 * databases: opening, the full load and the tails, rows into items with
 * pooled texts, the filter variables and the report counts.
 *
 * Everything that touches the list's pool, reports or variables runs under
 * the list's work lock (the row callback takes it per row; filter passes
 * and deletions hold it while they call in).
 */
#include "libvlist/vlist_sqlite.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <array>
#include <mutex>

#include "sqlite3.h"

#include "liblog/log2.h"
#include "libpal/basic/avl_set.h"
#include "libpal/env/malloc.h"
#include "libpal/env/os_time.h"
#include "libpal/qexpr/qscript.h"
#include "libpal/string/str_safe.h"
#include "libpal/string/str_url.h"
#include "libzlx/zlx_net.h"

#define TAG "vlist"

namespace {

/* The list's columns, in order: name (also of its filter variable), type
 * letter, display width, and whether it is a report column (report sets
 * 0..15 in column order). */
struct col_desc {
    const char *name;
    char type;
    uint32_t width;
    bool report;
};
constexpr col_desc g_cols[VLIST_SQLITE_COLS] = {
    {"index",      'I',    60, false},
    {"time",       'T',   212, true},
    {"level",      'S',    52, true},
    {"ip",         'S',   132, true},
    {"addr",       'S',   132, true},
    {"uid",        'I',   132, true},
    {"name",       'S',   132, true},
    {"os",         'S',    68, true},
    {"arch",       'S',    44, true},
    {"btime",      'T',   156, false},
    {"app_name",   'S',    92, true},
    {"app_ver",    'S',    68, true},
    {"app_stime",  'T',   156, false},
    {"pid",        'I',    52, true},
    {"tid",        'I',    52, true},
    {"tid_name",   'S',   132, true},
    {"tag",        'S',    44, true},
    {"func",       'S',    84, true},
    {"msg",        'M',  1292, true},
};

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
/* The columns behind report sets 0..15. */
constexpr auto g_report_cols = [] {
    std::array<int, VLIST_SQLITE_REPORTS> a{};
    int n = 0;
    for (int k = 0; k < VLIST_SQLITE_COLS; k++)
        if (g_cols[k].report)
            a[n++] = k;
    return a;
}();
constexpr auto g_report_names = [] {
    std::array<const char *, VLIST_SQLITE_REPORTS + 1> a{};
    for (int s = 0; s < VLIST_SQLITE_REPORTS; s++)
        a[s] = g_cols[g_report_cols[s]].name;
    return a;
}();
static_assert(g_report_cols[0] == 1 && g_report_cols[VLIST_SQLITE_REPORTS - 1] == 18,
              "report sets 0..15: time to msg");

/* Table columns read, by their place in the row. */
enum {
    T_LOG_TIME, T_NSEC, T_LEVEL, T_WIP, T_SYS_ID, T_HOST, T_OS, T_ARCH, T_BOOT,
    T_APP, T_APP_VER, T_APP_STIME, T_PID, T_TID, T_TID_NAME, T_TAG, T_FUNC, T_MSG, T_COUNT
};
const char *const g_table_cols[T_COUNT] = {
    "log_time", "log_time_nsec", "level", "wip", "sys_id", "hostname", "app_os_id",
    "app_arch_id", "boot_time", "app_id", "app_ver_id", "app_stime", "pid", "tid",
    "tid_name", "tag", "func", "msg"};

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

/* Recent values of one report set and their nodes, so that counting a
 * value that is already there skips the walk down the tree. Valid for the
 * set and generation of report sets it was made for. */
#define RCACHE_SLOTS 256
struct rcache_slot {
    const char *key;
    avl_set_node *node;
};
struct rcache {
    avl_set *set;
    uint64_t gen;
    rcache_slot slot[RCACHE_SLOTS];
};

/* The last few answers of a name look-up by id text (os, arch, application,
 * level), whose answers depend on the text alone. The answers are copied:
 * a look-up that misses its table answers from a buffer of the calling
 * thread, which another thread's later hit must never point into. */
#define MEMO_WAYS 4
struct name_memo {
    struct {
        char in[24];
        size_t n;
        char out[64];
        size_t out_len;
    } way[MEMO_WAYS];
    unsigned next;
};

/* The name for id text (n bytes) through fn, with its length in *len. */
const char *memo_name(name_memo *m, const char *text, size_t n, const char *(*fn)(const char *),
                      size_t *len)
{
    for (auto &w : m->way)
        if (w.out_len && w.n == n && memcmp(w.in, text, n) == 0) {
            *len = w.out_len;
            return w.out;
        }
    const char *out = fn(text);
    *len = out ? strlen(out) : 0;
    if (out && *len > 0 && n < sizeof(m->way[0].in) && *len < sizeof(m->way[0].out)) {
        auto &w = m->way[m->next++ % MEMO_WAYS];
        memcpy(w.in, text, n);
        w.n = n;
        memcpy(w.out, out, *len + 1);
        w.out_len = *len;
        return w.out;
    }
    return out;
}

const char *level_name(const char *text)
{
    return log_level_2_prefix(atoi(text));
}

/* The driver's data of one list. */
struct sqlite_data {
    name_memo level_names, os_names, arch_names, app_names;
    rcache reports[VLIST_SQLITE_REPORTS]; /* recent report values */
    const char *last_date;    /* the date of the last "time" counted (kept in dates) */
    size_t last_date_len;
    qexpr_value vars[VLIST_SQLITE_COLS];
    char index_text[32];
    avl_set *dates;           /* report values of "time": the dates, kept until close */
    int map[T_COUNT];         /* table column -> row place; -1 unknown */
    int map_ncol;             /* the row width the map was made for; 0 none */
    std::mutex reading;       /* one statement run at a time on the connection */
    region_slot regions[REGION_SLOTS]; /* recent region lookups */
};

sqlite_data *data_of(vlist *l)
{
    return (sqlite_data *)l->drv_data;
}

sqlite3 *db_of(vlist *l)
{
    return l->fctx ? (sqlite3 *)l->fctx->db : NULL;
}

void map_columns(sqlite_data *d, int ncol, char **names)
{
    for (int t = 0; t < T_COUNT; t++) {
        d->map[t] = -1;
        for (int c = 0; c < ncol; c++)
            if (names[c] && strcmp(names[c], g_table_cols[t]) == 0) {
                d->map[t] = c;
                break;
            }
    }
    d->map_ncol = ncol;
}

/* One row's table columns: texts (never NULL) and their lengths. */
struct row_view {
    const char *v[T_COUNT];
    size_t n[T_COUNT];
};

int add_row(vlist *l, sqlite_data *d, const row_view *r);

/* Runs sql over the list, one row at a time; SQLite's result, with the
 * texts sqlite3_exec would give (SQLITE_ABORT when a row asked to stop). */
int run_sql(vlist *l, const char *sql)
{
    sqlite3 *db = db_of(l);
    sqlite_data *d = data_of(l);
    std::lock_guard<std::mutex> g(d->reading);
    sqlite3_stmt *st = NULL;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, NULL);
    const char *msg = NULL;
    if (rc != SQLITE_OK) {
        msg = sqlite3_errmsg(db);
    } else if (st) {
        int ncol = sqlite3_column_count(st);
        for (int t = 0; t < T_COUNT; t++) {
            d->map[t] = -1;
            for (int c = 0; c < ncol && d->map[t] < 0; c++) {
                const char *name = sqlite3_column_name(st, c);
                if (name && strcmp(name, g_table_cols[t]) == 0)
                    d->map[t] = c;
            }
        }
        d->map_ncol = 0; /* the row callback maps by its own names */
        row_view r;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            for (int t = 0; t < T_COUNT; t++) {
                int c = d->map[t];
                const char *v = c >= 0 ? (const char *)sqlite3_column_text(st, c) : NULL;
                if (v) {
                    /* a text ends at its first NUL, as the row callback sees it */
                    r.v[t] = v;
                    r.n[t] = strlen(v);
                } else {
                    r.v[t] = "";
                    r.n[t] = 0;
                }
            }
            if (add_row(l, d, &r) != 0) {
                rc = SQLITE_ABORT;
                break;
            }
        }
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        else if (rc == SQLITE_ABORT)
            msg = sqlite3_errstr(SQLITE_ABORT);
        else
            msg = sqlite3_errmsg(db);
    }
    if (rc != SQLITE_OK)
        log_err(TAG, "sqlite3_exec error: %s\n", msg ? msg : sqlite3_errstr(rc));
    sqlite3_finalize(st);
    return rc;
}

void release_texts(vlist *l, vlist_sqlite_rec *r)
{
    for (int k = 0; k < VLIST_SQLITE_COLS - 1; k++)
        if (r->text[k])
            vlist_pool_release(l->pool, r->text[k]);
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
        .report_count = vlist_sqlite_report_count,
    };
    return &drv;
}

int vlist_sqlite_load_sqlite_init(vlist_fctx *f, verr_info *err)
{
    char path[URL_PART_SIZE];
    char key[512];
    sqlite3 *db = NULL;
    sqlite3_stmt *st = NULL;
    if (url_get_path(f->url, path) != 0)
        str_safecopy_trunc(path, sizeof(path), f->path);
    FILE *fp = fopen(path, "r");
    if (!fp) {
        int eno = errno;
        verr_set(err, __FILE__, __LINE__, __func__, os_verr_get(eno), "%s", os_errno_str(eno));
        return -1;
    }
    fclose(fp);
    /* read only: a file that vanished meanwhile is not created. The
     * connection is used by one thread at a time (the list's reading runs
     * under its own lock), so SQLite's per-call locking is left out. */
    if (sqlite3_open_v2(path, &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, NULL) !=
        SQLITE_OK) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "Can't open [%s] database: %s", path,
                 db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 1000);
    key[0] = 0;
    url_get_arg(f->url, "key", "", key, sizeof(key));
    if (key[0])
        sqlite3_key(db, key, (int)strlen(key));
    explicit_bzero(key, sizeof(key));
    if (sqlite3_prepare_v2(db, "select count(*) from net_log_table", -1, &st, NULL) !=
        SQLITE_OK) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "sqlite3_prepare_v2 [%s] error: %s",
                 path, sqlite3_errmsg(db));
        sqlite3_close(db);
        return -1;
    }
    if (sqlite3_step(st) != SQLITE_ROW) {
        verr_set(err, __FILE__, __LINE__, __func__, -1, "sqlite3_step [%s] error: %s", path,
                 sqlite3_errmsg(db));
        sqlite3_finalize(st);
        sqlite3_close(db);
        return -1;
    }
    f->row_count = sqlite3_column_int64(st, 0);
    f->db = db;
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
    avl_cfg c = {};
    c.mode = AVL_KEY_STR_DUP;
    if (d) {
        new (d) sqlite_data();
        d->dates = avl_set_new(&c);
    }
    if (!d || !d->dates) {
        if (d)
            d->~sqlite_data();
        os_free(d);
        sqlite3_close((sqlite3 *)l->fctx->db);
        l->fctx->db = NULL;
        verr_set(err, __FILE__, __LINE__, __func__, -1, "out of memory");
        return -1;
    }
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
        avl_set_free(d->dates);
        d->~sqlite_data();
        os_free(d);
        l->drv_data = NULL;
    }
    if (l->fctx && l->fctx->db) {
        sqlite3_close((sqlite3 *)l->fctx->db);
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

int vlist_sqlite_load_sqlite_file(vlist *l, vlist_work *w)
{
    if (!l->fctx || l->fctx->kind != VLIST_FKIND_SQLITE)
        return -1;
    if (!db_of(l))
        return -1;
    l->rows_read = 0;
    l->work = w;
    w->rows = 0;
    w->progress_ms = os_get_ms();
    run_sql(l, "SELECT * from net_log_table");
    w->progress = 100;
    return 0;
}

int vlist_sqlite_load_sqlite_tail(vlist *l, vlist_work *w)
{
    if (!db_of(l))
        return -1;
    char sql[8192];
    l->work = w;
    w->progress_cb = NULL;
    w->progress_ms = os_get_ms();
    snprintf(sql, sizeof(sql), "SELECT * from net_log_table Limit %lu, %d",
             (unsigned long)l->rows_read, VLIST_SQLITE_TAIL_ROWS);
    log_verb(TAG, "sql=%s\n", sql);
    if (run_sql(l, sql) != SQLITE_OK) {
        w->tail_ok = 0;
        return -1;
    }
    w->tail_ok = 1;
    return 0;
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
    if (col == 0) {
        snprintf(out, (size_t)size, "%lu", (unsigned long)r->index);
        return 0;
    }
    const char *t = r->text[col - 1];
    if (!t) {
        out[0] = 0;
        return 0;
    }
    str_safecopy(out, (size_t)size, t);
    return 0;
}

int vlist_sqlite_item_match(vlist *l, void *rec, int is_new)
{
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
    for (int k = 1; k < VLIST_SQLITE_COLS; k++)
        d->vars[k].value.str = r->text[k - 1] ? r->text[k - 1] : "";
    if (vlist_item_match(l, is_new))
        return 1;
    if (!is_new)
        vlist_sqlite_report_count(l, rec, 1);
    return 0;
}

namespace {

/* Counts value t of one report set up (add) or down, as vlist_report_count
 * does, through the set's cache of recent values. */
void report_cached(vlist *l, rcache *c, avl_set *set, const char *t, int add)
{
    if (c->set != set || c->gen != l->reports_gen) {
        memset(c->slot, 0, sizeof(c->slot));
        c->set = set;
        c->gen = l->reports_gen;
    }
    rcache_slot *s = &c->slot[(((uintptr_t)t >> 3) * 0x9E3779B97F4A7C15ull) >> 56];
    if (s->key == t) {
        if (add) {
            s->node->count++;
            set->adds++;
            return;
        }
        if (s->node->count > 1) {
            s->node->count--;
            return;
        }
        s->key = NULL; /* the node goes with its last hold */
        vlist_report_del(set, t);
        return;
    }
    if (!add) {
        vlist_report_del(set, t);
        return;
    }
    vlist_report_add(set, t);
    /* sets of few values are worth remembering; a set of near-unique ones
     * (messages) would only pay a second walk for each */
    if (set->keys <= RCACHE_SLOTS) {
        avl_set_node *n = avl_set_find(set, t);
        if (n) {
            s->key = t;
            s->node = n;
        }
    }
}

/* The date of a "time" text, kept in the dates set; NULL when absent and
 * not added. */
const char *date_of(sqlite_data *d, const char *time, int add)
{
    size_t n = d->last_date_len;
    if (d->last_date && strncmp(time, d->last_date, n) == 0 && (time[n] == ' ' || !time[n]))
        return d->last_date;
    char date[256];
    n = strcspn(time, " ");
    if (n >= sizeof(date))
        n = sizeof(date) - 1;
    memcpy(date, time, n);
    date[n] = 0;
    const char *pooled = (const char *)avl_set_get(d->dates, date);
    if (!pooled && add)
        pooled = (const char *)avl_set_add(d->dates, date);
    if (pooled && n < sizeof(date) - 1) {
        d->last_date = pooled;
        d->last_date_len = n;
    }
    return pooled;
}

} // namespace

void vlist_sqlite_report_count(vlist *l, void *item, int add)
{
    sqlite_data *d = data_of(l);
    vlist_sqlite_rec *r = (vlist_sqlite_rec *)item;
    avl_set **sets = vlist_report_target(l);
    if (!sets)
        return;
    const char *pooled = date_of(d, r->text[0] ? r->text[0] : "", add);
    if (pooled)
        report_cached(l, &d->reports[0], sets[0], pooled, add);
    for (int s = 1; s < VLIST_SQLITE_REPORTS; s++) {
        const char *t = r->text[g_report_cols[s] - 1];
        if (t)
            report_cached(l, &d->reports[s], sets[s], t, add);
    }
}

void vlist_sqlite_free_item(vlist *l, void *item)
{
    if (vlist_item_is_visible(l, item))
        vlist_sqlite_report_count(l, item, 0);
    release_texts(l, (vlist_sqlite_rec *)item);
}

namespace {

/* "log_time.nsec" as "%s.%06u" would print it into 64 bytes. Its length. */
size_t time_text(char out[64], const char *log_time, size_t len, unsigned long nsec_l)
{
    char digits[24];
    unsigned nsec = (unsigned)nsec_l;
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

/* Makes an item of one row; 4 asks the caller to stop, else 0. */
int add_row(vlist *l, sqlite_data *d, const row_view *r)
{
    vlist_work *w = l->work;
    char time[64];
    const char *raw[VLIST_SQLITE_COLS - 1];
    size_t len[VLIST_SQLITE_COLS - 1];
    static const int direct[][2] = {
        {2, T_WIP}, {4, T_SYS_ID}, {8, T_BOOT}, {10, T_APP_VER}, {11, T_APP_STIME},
        {12, T_PID}, {13, T_TID}, {14, T_TID_NAME}, {15, T_TAG}, {16, T_FUNC}, {17, T_MSG}};

    for (const auto &k : direct) {
        raw[k[0]] = r->v[k[1]];
        len[k[0]] = r->n[k[1]];
    }
    raw[0] = time;
    len[0] = time_text(time, r->v[T_LOG_TIME], r->n[T_LOG_TIME],
                       strtoul(r->v[T_NSEC], NULL, 10));
    raw[1] = memo_name(&d->level_names, r->v[T_LEVEL], r->n[T_LEVEL], level_name, &len[1]);
    raw[3] = region_of(d->regions, r->v[T_WIP]);
    len[3] = strlen(raw[3]);
    raw[5] = r->n[T_HOST] ? r->v[T_HOST] : "none";
    len[5] = r->n[T_HOST] ? r->n[T_HOST] : 4;
    raw[6] = memo_name(&d->os_names, r->v[T_OS], r->n[T_OS], zlx_os_id_2_name, &len[6]);
    raw[7] = memo_name(&d->arch_names, r->v[T_ARCH], r->n[T_ARCH], zlx_arch_id_2_name, &len[7]);
    raw[9] = memo_name(&d->app_names, r->v[T_APP], r->n[T_APP], zlx_app_id_2_name, &len[9]);

    l->rows_read++;
    if (w)
        w->rows++;

    vlist_sqlite_rec rec = {};
    rec.index = l->rows_read - 1;
    vlist_work_lock(l);
    if ((l->rows_read & (l->rows_read - 1)) == 0 && l->rows_read >= 4096 && w &&
        l->fctx->row_count > (int64_t)l->rows_read) {
        /* a long load: room at once for the distinct texts the rows read so
         * far promise, rather than growing the index step by step */
        uint64_t held = vlist_pool_texts(l->pool);
        uint64_t left = (uint64_t)l->fctx->row_count - l->rows_read;
        double per_row = (double)held / (double)l->rows_read;
        vlist_pool_reserve(l->pool, (uint64_t)((per_row < 4 ? per_row : 4) * (double)left));
    }
    /* the item is made complete (texts pooled) before it is published */
    int ok = vlist_pool_add_many(l->pool, raw, len, VLIST_SQLITE_COLS - 1, rec.text) ==
             VLIST_SQLITE_COLS - 1;
    int hidden = 0;
    if (!ok || !vlist_new_item(l, &rec, &hidden))
        release_texts(l, &rec);
    uint8_t mark = l->mark_flag;
    vlist_work_unlock(l);

    if (w) {
        /* the clock is read every 64 rows: callbacks stay a second apart */
        int64_t now = (w->rows & 63) == 0 ? os_get_ms() : w->progress_ms;
        if (now - w->progress_ms > 1000) {
            if (w->progress_cb)
                w->progress_cb(w->progress_arg);
            w->progress_ms = now;
        }
        int64_t total = l->fctx->row_count;
        w->progress = total > 0 ? (uint32_t)(w->rows * 100 / (uint64_t)total) : 0;
        if (w->req_stop)
            return 4;
    }
    return mark ? 4 : 0;
}

} // namespace

int vlist_sqlite_row_cb(void *arg, int ncol, char **vals, char **names)
{
    vlist *l = (vlist *)arg;
    sqlite_data *d = data_of(l);
    row_view r;
    if (d->map_ncol != ncol)
        map_columns(d, ncol, names);
    for (int t = 0; t < T_COUNT; t++) {
        int c = d->map[t];
        r.v[t] = c >= 0 && vals[c] ? vals[c] : "";
        r.n[t] = strlen(r.v[t]);
    }
    return add_row(l, d, &r);
}
